// The Debian 13 host of the tests: its root tree, entered as an overlay.
#include "debian13.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "e2e_support.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace {
bool entered = false; // by enter_debian13
} // namespace

// Turns the test process into a Debian 13 host and handles packages there. enter_debian13() checks
// that the built tree is complete and enters an overlay of it. install_package() and
// debian13_versions() run apt-get and dpkg-query in whichever root the process is in, so they
// belong after a successful entry.
std::string debian13_root() { return QRL_E2E_DEBIAN13_ROOT; }

std::string enter_debian13() {
  const std::string root = debian13_root();
  // root.sh writes the stamp only once the root is whole.
  if (!fs::is_regular_file(root + ".stamp") ||
      !fs::exists(root + "/usr/bin/apt-get"))
    return "no Debian 13 root in " + root + ": tests/e2e/debian13/root.sh " +
           root +
           " builds it (the debian13.root test runs it; it needs the Debian "
           "mirror)";
  if (geteuid() != 0)
    return "not root: the Debian 13 root is entered through a private mount "
           "namespace and chroot, which need root";
  std::string why = enter_throwaway_root(root);
  entered = why.empty();
  return why;
}

bool in_debian13() { return entered; }

void install_package(const std::string &deb) {
  if (!fs::is_regular_file(deb))
    throw std::runtime_error(deb +
                             " not found: the package.build test makes it");
  // apt-get takes an argument as a file only if it contains a slash; a bare x.deb would be looked
  // up as a package name.
  const std::vector<std::string> argv = {
      "apt-get", "install", "-y", "-q", "--no-install-recommends", deb};
  const CommandResult r = run_command(
      argv, "", 120000, {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"});
  if (!r.ok())
    throw std::runtime_error("installing the package failed: " +
                             r.describe(argv));
}

std::string debian13_versions() {
  const std::vector<std::string> argv = {"dpkg-query",
                                         "-W",
                                         "-f",
                                         "${Package} ${Version}  ",
                                         "libkrb5-3",
                                         "krb5-kdc",
                                         "openssh-server",
                                         "apache2",
                                         "postgresql",
                                         "samba",
                                         "qrl-pac"};
  std::string out = run_command(argv).output;
  // The format ends each entry with two spaces, so the last one leaves two to strip; the empty
  // check guards back() when nothing was printed.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

} // namespace qrl_e2e
