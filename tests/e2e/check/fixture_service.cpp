// A stand-in for a service's binary, for the acceptors tests: copied to a
// file named as the service's executable, it waits until killed, whatever
// its arguments. QRL_FIXTURE_DAEMON=FILE: it goes to the background first
// (init adopts it, as a daemon is), writing its pid to FILE.
// QRL_FIXTURE_WORKER_UID=UID: it forks a worker that runs as that uid (its
// gid too, no other group), as a server's master does.
// QRL_FIXTURE_LOAD=A:B: it opens those libraries (as a script service
// loading libkrb5 and the module does).
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  if (const char *file = std::getenv("QRL_FIXTURE_DAEMON")) {
    const pid_t child = fork();
    if (child < 0)
      return 1;
    if (child > 0) {
      FILE *f = std::fopen(file, "w");
      if (f == nullptr)
        return 1;
      std::fprintf(f, "%d\n", static_cast<int>(child));
      return std::fclose(f) == 0 ? 0 : 1;
    }
    // Nothing of the starter's held open (its output pipe among them).
    (void)setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
      (void)dup2(null, fd);
  }
  if (const char *libs = std::getenv("QRL_FIXTURE_LOAD")) {
    std::string rest = libs;
    for (size_t at = 0; at <= rest.size();) {
      const size_t colon = std::min(rest.find(':', at), rest.size());
      if (dlopen(rest.substr(at, colon - at).c_str(), RTLD_NOW) == nullptr)
        return 1;
      at = colon + 1;
    }
  }
  if (const char *uid = std::getenv("QRL_FIXTURE_WORKER_UID")) {
    const pid_t worker = fork();
    if (worker == 0) {
      const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        return 1;
    }
  }
  for (;;)
    pause();
}
