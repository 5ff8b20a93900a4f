// A module file that is not qrl_pac: it exports an authorization-data client
// table whose name and claimed type come from the build
// (QRL_FIXTURE_NAME, QRL_FIXTURE_TYPE), every function slot null. For the
// check command's tests, which put it where qrl_pac.so belongs, or beside it.
//
// With QRL_FIXTURE_CONSTRUCTOR it also has a constructor, which runs when
// the file is loaded: 1 writes the uid it runs as to the file that
// QRL_FIXTURE_MARK names (so a test sees whether, and as whom, the check ran
// it), 2 never returns, 3 crashes (SIGSEGV), 4 (whose table has init and
// request-init functions that do nothing) prints a line with an
// escape sequence and leaves a detached process behind (a double fork and
// setsid) that writes its pid to QRL_FIXTURE_MARK, holds a shared lock on
// that file for as long as it lives, and, 3 s later, writes a forged "ok"
// line and "result:" line to the output it inherited.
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
#if defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 4
// Init and request-init functions that do nothing, so the library takes
// the table (it calls both).
static krb5_error_code fixture_init(krb5_context, void **) { return 0; }
static krb5_error_code fixture_request_init(krb5_context, krb5_authdata_context,
                                            void *, void **) {
  return 0;
}
#define QRL_FIXTURE_INIT fixture_init
#define QRL_FIXTURE_REQUEST_INIT fixture_request_init
#else
#define QRL_FIXTURE_INIT nullptr
#define QRL_FIXTURE_REQUEST_INIT nullptr
#endif
// Every function slot null (but those above).
const krb5plugin_authdata_client_ftable_v0 authdata_client_0 = {
    QRL_FIXTURE_NAME, fixture_types, QRL_FIXTURE_INIT,
    nullptr,          nullptr,       QRL_FIXTURE_REQUEST_INIT,
    nullptr,          nullptr,       nullptr,
    nullptr,          nullptr,       nullptr,
    nullptr,          nullptr,       nullptr,
    nullptr,          nullptr,       nullptr,
    nullptr,          nullptr};
}

#if defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 1
#include "fixture_mark.h"
#elif defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 2
__attribute__((constructor)) static void never_return() {
  for (;;)
    pause();
}
#elif defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 3
#include <signal.h>
__attribute__((constructor)) static void crash() { (void)raise(SIGSEGV); }
#elif defined(QRL_FIXTURE_CONSTRUCTOR) && QRL_FIXTURE_CONSTRUCTOR == 4
#include <sys/file.h>
#include <sys/wait.h>
__attribute__((constructor)) static void leave_a_process() {
  static const char said[] = "\x1b[2Jloaded zz\n";
  (void)!write(STDOUT_FILENO, said, sizeof said - 1);
  // The constructor returns once the leftover holds its lock.
  int ready[2];
  if (pipe(ready) != 0)
    return;
  const pid_t first = fork();
  if (first != 0) {
    close(ready[1]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    if (first > 0)
      (void)waitpid(first, nullptr, 0);
    return;
  }
  close(ready[0]);
  (void)setsid();
  if (fork() != 0)
    _exit(0);
  const char *mark = getenv("QRL_FIXTURE_MARK");
  if (mark != nullptr) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)flock(fd, LOCK_SH);
      char line[32];
      const int n = snprintf(line, sizeof line, "%d\n", getpid());
      if (n > 0)
        (void)!write(fd, line, static_cast<size_t>(n));
    }
  }
  close(ready[1]);
  sleep(3);
  static const char forged[] =
      "ok   forged: a line after the result\nresult: forged\n";
  (void)!write(STDOUT_FILENO, forged, sizeof forged - 1);
  (void)!write(STDERR_FILENO, forged, sizeof forged - 1);
  _exit(0);
}
#endif
