// A throwaway copy of the whole system: an overlay of the host's root file
// system (or of another root tree, such as a Debian 13 one) in a private
// mount namespace, with the process chroot()ed into it. Package installs and
// removals run there for real and the host sees none of it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_namespace.h"
#include "process.h"
#include "throwaway_root.h"

namespace qrl_e2e {

namespace {

// Where the upper layer shows after the chroot.
constexpr const char *kChanges = "/run/qrl-throwaway/changes";

// The host's root, kept open on the first entry so that a later one can go
// back to it and lay a fresh overlay over it.
int host_root = -1;

std::string failed(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

std::string make_dir(const std::string &path, mode_t mode = 0755) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return failed("cannot create " + path);
  return "";
}

std::string mount_tmpfs(const std::string &at, const char *options) {
  if (mount("qrl-throwaway", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            options) != 0)
    return failed("cannot mount a tmpfs on " + at);
  return "";
}

std::string bind(const std::string &from, const std::string &to,
                 bool read_only) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failed("cannot bind " + from + " to " + to);
  if (read_only &&
      mount(nullptr, to.c_str(), nullptr,
            MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0)
    return failed("cannot make " + to + " read-only");
  return "";
}

// Creates the directories of path (absolute) under root that do not exist.
std::string make_dirs_under(const std::string &root, const std::string &path) {
  std::string at = root;
  size_t from = 1;
  while (from <= path.size()) {
    const size_t slash = path.find('/', from);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    at += "/" + path.substr(from, end - from);
    std::string why = make_dir(at);
    if (!why.empty())
      return why;
    from = end + 1;
  }
  return "";
}

// Where the layers live before the chroot: an existing directory of the
// host, hidden in this namespace under a tmpfs of its own (so nothing is
// created on the host), that holds neither the checkout nor this build
// (which must stay reachable for the bind mounts).
std::string layers_dir() {
  for (const char *d : {"/tmp", "/mnt", "/media", "/srv"}) {
    struct stat st {};
    if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) && tree_dirs_under(d).empty())
      return d;
  }
  return "";
}

// lower: the file system the overlay shows (the host's "/", or a root tree
// such as the Debian 13 one).
std::string set_up(const std::string &lower) {
  const std::string layers = layers_dir();
  if (layers.empty())
    return "no directory to hold the overlay's layers: /tmp, /mnt, /media "
           "and /srv all hold the checkout or the build tree, or do not exist";
  const std::string upper = layers + "/upper";
  const std::string work = layers + "/work";
  const std::string root = layers + "/root";
  std::string why = mount_tmpfs(layers, "mode=0700");
  for (const std::string &d : {upper, work, root})
    if (why.empty())
      why = make_dir(d);
  if (!why.empty())
    return why;
  const std::string options =
      "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0)
    return failed("cannot mount an overlay of " + lower +
                  " (the kernel needs overlayfs)");

  // The host's devices and processes; empty /tmp and /run.
  for (const char *d : {"/dev", "/proc"})
    if (why.empty())
      why = bind(d, root + d, false);
  if (why.empty())
    why = mount_tmpfs(root + "/tmp", "mode=1777");
  if (why.empty())
    why = mount_tmpfs(root + "/run", "mode=0755");
  // The checkout and this build, where the support finds its programs and
  // scripts and the tests their artefacts; read-only, so nothing done inside
  // reaches the host's tree. At their own paths, also under /tmp or /run.
  for (const std::string &tree : tree_dirs_under("/")) {
    if (why.empty())
      why = make_dirs_under(root, tree);
    if (why.empty())
      why = bind(tree, root + tree, true);
  }
  // The upper layer, to be read after the chroot.
  if (why.empty())
    why = make_dirs_under(root, kChanges);
  if (why.empty())
    why = bind(upper, root + kChanges, true);
  if (!why.empty())
    return why;

  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
    return failed("cannot chroot into the overlay at " + root);
  (void)setenv("TMPDIR", "/tmp", 1);
  return "";
}

} // namespace

std::string enter_throwaway_root(const std::string &lower) {
  if (lower.empty() || lower[0] != '/')
    return "the root to lay the overlay over must be an absolute path, not '" +
           lower + "'";
  if (host_root >= 0) {
    // Back to the host's root first (the earlier overlay stays mounted,
    // unused, until the namespace ends).
    if (fchdir(host_root) != 0 || chroot(".") != 0 || chdir("/") != 0)
      return failed("cannot go back to the host's root");
    return set_up(lower);
  }
  if (geteuid() != 0)
    return "not root: an overlay of the root file system needs a private "
           "mount namespace, which needs root";
  if (unshare(CLONE_NEWNS) != 0)
    return failed("unshare(CLONE_NEWNS) failed; mount namespaces are needed");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("cannot make / private in the new mount namespace");
  std::string why = enter_private_loopback_network();
  if (!why.empty())
    return why;
  host_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (host_root < 0)
    return failed("cannot open /");
  return set_up(lower);
}

std::string throwaway_changes_dir() { return kChanges; }

} // namespace qrl_e2e
