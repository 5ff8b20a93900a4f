// A module file that is not qrl_pac: it exports an authorization-data client
// table whose name and claimed type come from the build
// (QRL_FIXTURE_NAME, QRL_FIXTURE_TYPE), every function slot null. For the
// check command's tests, which put it where qrl_pac.so belongs.
#include "authdata_client_table.h"

extern "C" {
static const krb5_authdatatype fixture_types[] = {QRL_FIXTURE_TYPE, 0};

__attribute__((
    visibility("default"))) extern const krb5plugin_authdata_client_ftable_v0
    authdata_client_0;
// Every function slot null.
const krb5plugin_authdata_client_ftable_v0 authdata_client_0 = {
    QRL_FIXTURE_NAME, fixture_types, nullptr, nullptr, nullptr,
    nullptr,          nullptr,       nullptr, nullptr, nullptr,
    nullptr,          nullptr,       nullptr, nullptr, nullptr,
    nullptr,          nullptr,       nullptr, nullptr, nullptr};
}
