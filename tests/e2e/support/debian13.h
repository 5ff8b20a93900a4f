// A Debian 13 (trixie) host inside the tests: a root tree built from the
// Debian mirror by tests/e2e/debian13/root.sh (mmdebstrap; kept in the build
// tree, rebuilt only when its package list changes), entered as a throwaway
// overlay (enter_throwaway_root) in a private mount namespace and a
// loopback-only network. Everything a test starts afterwards (kinit,
// krb5kdc, samba, sshd, apache2, postgres, gss-server, apt, python3-samba)
// is Debian 13's, with Debian 13's libkrb5 1.21.3 loading the module the
// package installed there. The stand-in agent and libkvex.so.0 of this
// build (glibc 2.36) run there as they are.
#ifndef QRL_E2E_DEBIAN13_H
#define QRL_E2E_DEBIAN13_H

#include <string>

namespace qrl_e2e {

// The root tree's path in the build tree.
std::string debian13_root();

// Enters a throwaway overlay of the Debian 13 root. Returns "" on success,
// otherwise why it cannot be done, for GTEST_SKIP: no root has been built
// (the mirror could not be reached), not root, no namespaces. Call it
// before starting any thread.
std::string enter_debian13();

// Whether enter_debian13 has moved this process into the Debian 13 root.
bool in_debian13();

// Installs the Debian package file deb with apt in the root this process is
// in (its Depends resolved from that root's packages), as a deployer would;
// throws with apt's output when it fails.
void install_package(const std::string &deb);

// The versions of the root's Kerberos library, services, DC and of the
// installed package, as its dpkg database says, on one line (for the
// tests' output): "libkrb5-3 1.21.3-5 openssh-server 1:10.0p1-7 ...".
std::string debian13_versions();

} // namespace qrl_e2e

#endif
