// qrl-pac-load-private LIBKRB5 MODULE: loads MODULE the way a host that
// opened the Kerberos library privately has the library load it. Linux-PAM
// opens pam_krb5 (and with it libkrb5) RTLD_LOCAL, as Python and Perl open
// their extensions and Cyrus SASL its GSSAPI mechanism; libkrb5 then opens
// its plug-ins RTLD_NOW | RTLD_LOCAL. Nothing of libkrb5 is in the global
// scope then, so a module that does not name libkrb5.so.3 among its needed
// libraries cannot resolve its krb5_* functions there.
//
// This program must not link libkrb5 itself: qrl-pac-check runs it (in a
// child, with a time limit, after it has checked both files) because a
// process that links libkrb5 has it in the global scope. It writes one
// line, "ok" or "error MESSAGE", to descriptor 3 when the check opened it
// (its standard output otherwise, when run by hand), so that what the
// libraries it loads print is never taken for its answer; it exits 0 or 1,
// 2 on a usage error.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdio>

namespace {

FILE *answer() {
  static FILE *to = fcntl(3, F_GETFD) >= 0 ? fdopen(3, "w") : nullptr;
  return to != nullptr ? to : stdout;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    (void)std::fputs("usage: qrl-pac-load-private LIBKRB5 MODULE\n"
                     "(run by qrl-pac-check)\n",
                     stderr);
    return 2;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char *e = dlerror();
    (void)std::fprintf(answer(),
                       "error the Kerberos library %s does not load: %s\n",
                       argv[1], e != nullptr ? e : "no message");
    return 1;
  }
  if (dlopen(argv[2], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) {
    const char *e = dlerror();
    (void)std::fprintf(answer(), "error %s\n", e != nullptr ? e : "no message");
    return 1;
  }
  (void)std::fputs("ok\n", answer());
  return 0;
}
