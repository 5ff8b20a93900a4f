// The check "module where libkrb5 is private": qrl_pac.so also loads in a
// process that opened libkrb5 RTLD_LOCAL itself (as PAM's pam_krb5, Cyrus
// SASL, Python and Perl do), through the check's helper
// qrl-pac-load-private, in a child with a time limit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "check_load.h"
#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

using qrl_posix::errno_text;

constexpr const char *kPrivateLoader = "qrl-pac-load-private";
// Where the helper writes its answer (qrl-pac-load-private.cpp).
constexpr int kAnswerFd = 3;

// The private loader beside this program (the build tree), or where the
// package installs it (PREFIX/libexec/qrl-pac beside PREFIX/sbin).
std::string private_loader() {
  std::string self(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0)
    return "";
  self.resize(static_cast<size_t>(n));
  const std::string dir = self.substr(0, self.find_last_of('/'));
  const std::string prefix = dir.substr(0, dir.find_last_of('/'));
  for (const std::string &candidate :
       {dir + "/" + kPrivateLoader,
        prefix + "/libexec/qrl-pac/" + kPrivateLoader}) {
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

} // namespace

void check_private_load(Host &host) {
  const std::string check = "module where libkrb5 is private";
  const PluginDir &dir = host.dir;
  if (!ready_or_skip(
          host.loaded.ok, check,
          "the module did not load in the ordinary way (see the module "
          "line)"))
    return;
  const std::string loader = private_loader();
  if (loader.empty()) {
    report(Status::fail, check,
           std::string("the check's own helper ") + kPrivateLoader +
               " is missing (beside qrl-pac-check or in "
               "PREFIX/libexec/qrl-pac)",
           "reinstall the package (apt install --reinstall qrl-pac)");
    return;
  }
  const auto end =
      run_in_child({kLoadLimitMs, false, nullptr, check}, [&](int out) {
        // The helper answers on descriptor 3; what the libraries it loads
        // print goes where the child's output goes.
        if (out == kAnswerFd)
          (void)fcntl(out, F_SETFD, 0);
        else
          (void)dup2(out, kAnswerFd);
        execl(loader.c_str(), kPrivateLoader, dir.library.c_str(),
              dir.module.c_str(), static_cast<char *>(nullptr));
        (void)write_all(out,
                        "exec " + loader + ": " + errno_text(errno) + "\n");
        _exit(127);
      });
  if (!end) {
    no_child(check, "load the module");
    return;
  }
  const std::vector<std::string> lines = lines_of(end->output);
  const std::string first = lines.empty() ? "" : lines[0];
  if (end->kind == ChildEnd::Kind::exited && first == "ok") {
    report(Status::ok, check,
           std::string(kModuleFile) +
               " also loads where libkrb5 was opened RTLD_LOCAL (as PAM's "
               "pam_krb5, Cyrus SASL, Python and Perl open it)");
    return;
  }
  if (end->kind == ChildEnd::Kind::exited && first.rfind("error ", 0) == 0) {
    const std::string message = first.substr(6);
    std::string text =
        dir.module +
        " does not load in a process that opened libkrb5 itself RTLD_LOCAL, "
        "as PAM's pam_krb5 (su, login, sudo, display managers), Cyrus SASL "
        "(slapd, Postfix, Cyrus IMAP), Python and Perl do: " +
        message + "; logins through those hosts go on and deliver nothing";
    if (message.find("undefined symbol: krb5_") != std::string::npos)
      report(Status::fail, check,
             text + ". This file takes its Kerberos functions from the "
                    "process's global scope instead of naming libkrb5.so.3 "
                    "among its needed libraries, as modules built before "
                    "that change did",
             "install the current module");
    else
      report(Status::fail, check, text, "fix what the loader names");
    return;
  }
  if (end->kind == ChildEnd::Kind::exited) {
    report(Status::fail, check,
           "the check's helper " + loader + " failed (exit status " +
               std::to_string(end->code) +
               "): " + (first.empty() ? "no output" : first),
           "reinstall the package (apt install --reinstall qrl-pac)");
    return;
  }
  report(Status::fail, check, unfinished_load(*end, dir.module),
         unfinished_advice(*end));
}

} // namespace qrl_check
