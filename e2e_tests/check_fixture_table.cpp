// A module file that is not qrl_pac: it exports an authorization-data client
// table whose name and claimed type come from the build
// (QRL_FIXTURE_NAME, QRL_FIXTURE_TYPE), every function slot null. For the
// check command's tests, which put it where qrl_pac.so belongs, or beside it.
//
// With QRL_FIXTURE_CONSTRUCTOR it also has a constructor, which runs when
// the file is loaded: 1 writes the uid it runs as to the file that
// QRL_FIXTURE_MARK names (so a test sees whether, and as whom, the check ran
// it), 2 never returns.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

#if defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 1
__attribute__((constructor)) static void mark_loaded() {
  const char *mark = getenv("QRL_FIXTURE_MARK");
  if (mark == nullptr)
    return;
  const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%u\n", getuid());
  if (n > 0)
    (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}
#elif defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 2
__attribute__((constructor)) static void never_return() {
  for (;;)
    pause();
}
#endif
