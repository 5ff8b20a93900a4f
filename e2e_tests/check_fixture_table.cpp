// A module file that is not qrl_pac: it exports an authorization-data client
// table whose name and claimed type come from the build
// (QRL_FIXTURE_NAME, QRL_FIXTURE_TYPE), every function slot null. For the
// check command's tests, which put it where qrl_pac.so belongs.
#include <stdint.h>

extern "C" {
struct fixture_table {
  const char *name;
  const int32_t *ad_type_list;
  void *functions[18];
};

static const int32_t fixture_types[] = {QRL_FIXTURE_TYPE, 0};

__attribute__((
    visibility("default"))) extern const fixture_table authdata_client_0;
const fixture_table authdata_client_0 = {QRL_FIXTURE_NAME, fixture_types, {}};
}
