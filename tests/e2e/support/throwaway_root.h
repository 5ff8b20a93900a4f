// A throwaway copy of the whole system: an overlay of the root file system
// entered with chroot (throwaway_root.cpp).
#ifndef QRL_E2E_THROWAWAY_ROOT_H
#define QRL_E2E_THROWAWAY_ROOT_H

#include <string>

namespace qrl_e2e {

// Moves this process into a private mount namespace and a loopback-only
// network, and chroot()s it into an overlay of the host's root file system
// whose upper layer is a tmpfs: whatever runs there afterwards (dpkg -i, apt,
// services) changes only the overlay, and all of it is gone when the last
// process of the namespace ends. Inside, /dev and /proc are the host's, /tmp
// and /run are empty tmpfs, TMPDIR is /tmp, and this build's tree is bound
// read-only at its own path, so that the support's programs and the build's
// artefacts stay reachable. Call it before starting any thread; a later call
// starts afresh with a new overlay of the host's root (stop the children
// started in the old one first). Returns "" on success, otherwise why it cannot
// be done (not root, no overlayfs), for GTEST_SKIP.
//
// lower: the tree the overlay shows instead of the host's root, e.g. a
// Debian 13 root (see debian13.h): its programs and libraries then run
// there, this build's tree and the support's script directory are bound
// read-only at their paths, and the programs of this build (the stand-in
// agent, libkvex.so.0), built for an older glibc, run there too.
std::string enter_throwaway_root(const std::string &lower = "/");

// After enter_throwaway_root: the overlay's upper layer (read-only), where
// every change to the root file system shows, as overlayfs records it: a
// file or directory added or changed is there, a deleted one is a character
// device 0/0.
std::string throwaway_changes_dir();

} // namespace qrl_e2e

#endif
