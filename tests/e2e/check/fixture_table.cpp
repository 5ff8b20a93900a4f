// A module file that is not qrl_pac: it exports an authorization-data client
// table whose name and claimed type come from the build
// (QRL_FIXTURE_NAME, QRL_FIXTURE_TYPE), every function slot null. For the
// check command's tests, which put it where qrl_pac.so belongs, or beside it.
//
// With QRL_FIXTURE_CONSTRUCTOR it also has a constructor, which runs when
// the file is loaded: 1 writes the uid it runs as to the file that
// QRL_FIXTURE_MARK names (so a test sees whether, and as whom, the check ran
// it), 2 never returns, 3 crashes (SIGSEGV).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
#elif defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 3
#include <signal.h>
__attribute__((constructor)) static void crash() { (void)raise(SIGSEGV); }
#endif
