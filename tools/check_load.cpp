#include "check_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {

bool owned_by_package(const std::string &path) {
  // dpkg's own answer (its database is dpkg's to read), from the file the
  // system installs, never one found through PATH.
  constexpr const char *kDpkgQuery = "/usr/bin/dpkg-query";
  if (access(kDpkgQuery, X_OK) != 0)
    return false;
  const auto end = run_in_child({5000, false, nullptr}, [&](int out) {
    (void)dup2(out, STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      (void)dup2(null, STDIN_FILENO);
      (void)dup2(null, STDERR_FILENO);
    }
    execl(kDpkgQuery, "dpkg-query", "--search", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  });
  if (!end || end->kind != ChildEnd::Kind::exited || end->code != 0)
    return false;
  // "qrl-pac: PATH" or "qrl-pac:ARCH: PATH", one line per owner.
  for (const std::string &l : lines_of(end->output)) {
    const size_t colon = l.find(": ");
    if (colon == std::string::npos || l.substr(colon + 2) != path)
      continue;
    const std::string owner = l.substr(0, colon);
    if (owner == "qrl-pac" || owner.rfind("qrl-pac:", 0) == 0)
      return true;
  }
  return false;
}

// What a child that loaded a module and did not finish means.
std::string unfinished_load(const ChildEnd &end, const std::string &module) {
  switch (end.kind) {
  case ChildEnd::Kind::timed_out:
    return "loading " + module + " did not return within " +
           std::to_string(kLoadLimitMs / 1000) +
           " s (the check killed it): a constructor in it or in a library "
           "it needs never returns, and every service would hang the same "
           "way at its first login";
  case ChildEnd::Kind::stopped:
    return "the child loading " + module + " was stopped (" +
           signal_name(end.code) + ") by someone else, and the check killed it";
  case ChildEnd::Kind::signaled:
    return "the child loading " + module + " was killed by " +
           signal_name(end.code) +
           ": a constructor in it or in a library it needs crashes, and "
           "services would crash the same way at their first login";
  case ChildEnd::Kind::exited:
    break;
  }
  return "the child loading " + module + " ended without an answer";
}

std::string unfinished_advice(const ChildEnd &end) {
  return end.kind == ChildEnd::Kind::stopped ? "run the check again"
                                             : "install the module's own file";
}

bool ready_or_skip(bool ready, const std::string &check,
                   const std::string &why) {
  if (!ready)
    report(Status::skip, check, why);
  return ready;
}

void no_child(const std::string &check, const std::string &what) {
  report(Status::fail, check,
         "cannot start a child to " + what +
             " in: " + qrl_posix::errno_text(errno),
         "run the check again");
}

} // namespace qrl_check
