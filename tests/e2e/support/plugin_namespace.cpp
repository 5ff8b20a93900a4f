// A private mount namespace in which the Kerberos library loads qrl_pac.so
// from its own plug-in directory and the module finds the stand-in client
// library in its run path. Nothing on the host changes.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "pid_namespace.h"
#include "plugin_namespace.h"
#include "process.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

namespace {

// What the current plug-in set mounted, undone before a new set and at exit.
struct NamespaceState {
  bool entered = false;
  bool private_network = false;
  bool private_pids = false;
  std::unique_ptr<TempDir> dir;
  std::vector<std::string> mounts; // in mount order
};

NamespaceState &state() {
  static NamespaceState s;
  return s;
}

void undo_mounts() {
  NamespaceState &s = state();
  for (auto it = s.mounts.rbegin(); it != s.mounts.rend(); ++it)
    umount2(it->c_str(), MNT_DETACH);
  s.mounts.clear();
  s.dir.reset();
}

std::string failed(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// Copies a file to dir/name, readable by everyone, as the library and the
// loader expect of installed modules.
void install_file(const std::string &from, const fs::path &to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write |
                          fs::perms::group_read | fs::perms::others_read);
}

// Makes dir (a directory that may not exist on the host) hold
// dir/file_name = from, inside this namespace. An existing directory gets a
// bind mount of a copy; otherwise its nearest existing ancestor gets an
// overlay whose upper layer adds the missing directories.
std::string provide_file_in(const fs::path &dir, const std::string &file_name,
                            const std::string &from, const fs::path &work) {
  NamespaceState &s = state();
  fs::path existing = dir;
  while (!fs::is_directory(existing) && existing.has_parent_path() &&
         existing != existing.root_path())
    existing = existing.parent_path();

  if (existing == dir) {
    const fs::path copy = work / "runpath";
    fs::create_directories(copy);
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().filename() != file_name)
        fs::copy(entry.path(), copy / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    install_file(from, copy / file_name);
    if (mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failed("cannot bind-mount a copy over " + dir.string());
    s.mounts.push_back(dir.string());
    return "";
  }

  const fs::path upper = work / "overlay-upper";
  const fs::path scratch = work / "overlay-work";
  const fs::path added = upper / fs::relative(dir, existing);
  fs::create_directories(added);
  fs::create_directories(scratch);
  install_file(from, added / file_name);
  const std::string options = "lowerdir=" + existing.string() +
                              ",upperdir=" + upper.string() +
                              ",workdir=" + scratch.string();
  if (mount("overlay", existing.c_str(), "overlay", 0, options.c_str()) != 0)
    return failed("cannot mount an overlay on " + existing.string() +
                  " to provide " + dir.string() +
                  " (the kernel needs overlayfs)");
  s.mounts.push_back(existing.string());
  return "";
}

std::string provide_kvex(const PluginSetup &setup, const fs::path &work) {
  if (!fs::is_regular_file(setup.kvex))
    return "client library " + setup.kvex + " not found: build it first";
  return provide_file_in(setup.root + kvex_runpath_dir(), "libkvex.so.0",
                         setup.kvex, work);
}

std::string set_up_plugins(const PluginSetup &setup) {
  NamespaceState &s = state();
  s.dir = std::make_unique<TempDir>("qrl-plugins");
  const fs::path work = s.dir->path();

  if (setup.module.empty() && setup.extra_modules.empty())
    return provide_kvex(setup, work);

  const fs::path host =
      setup.root +
      (setup.plugin_dir.empty() ? host_plugin_dir() : setup.plugin_dir);
  if (!fs::is_directory(host))
    return "the Kerberos library's plug-in directory " + host.string() +
           " does not exist: is libkrb5 installed?";
  const fs::path tree = work / "plugins";
  fs::copy(host, tree,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(tree / "authdata");

  std::vector<std::string> modules;
  if (!setup.module.empty())
    modules.push_back(setup.module);
  modules.insert(modules.end(), setup.extra_modules.begin(),
                 setup.extra_modules.end());
  std::set<std::string> names;
  for (const auto &m : modules) {
    if (!fs::is_regular_file(m))
      return "module " + m + " not found: build it first";
    const std::string name = fs::path(m).filename();
    if (!names.insert(name).second)
      return "two modules named " + name + " in one plug-in set";
    install_file(m, tree / "authdata" / name);
  }
  if (mount(tree.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return failed("cannot bind-mount the plug-in tree over " + host.string());
  s.mounts.push_back(host.string());
  return provide_kvex(setup, work);
}

// A network namespace of its own, whose loopback interface is brought up
// (the kernel gives it 127.0.0.1 then).
std::string enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0)
    return failed("unshare(CLONE_NEWNET) failed; network namespaces are "
                  "needed for a private loopback");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return failed("socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
    why = failed("cannot read the flags of lo in the new network namespace");
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
      why = failed("cannot bring lo up in the new network namespace");
  }
  close(fd);
  return why;
}

// The init of the private PID namespace: it reaps whatever is reparented to
// it and exits when this process ends (the pipe's write end, held only here,
// closes then), and the kernel then kills everything left in the namespace.
// A pipe rather than PR_SET_PDEATHSIG, which fires when the calling thread
// ends, not the process.
[[noreturn]] void run_namespace_init(int alive_fd) {
  (void)prctl(PR_SET_NAME, "qrl-pid-init");
  (void)dup2(alive_fd, 3);
  close_range(4, ~0U, 0);
  pollfd p{};
  p.fd = 3;
  p.events = POLLIN;
  for (;;) {
    const int r = poll(&p, 1, 200);
    if (r > 0 && (p.revents & (POLLHUP | POLLIN | POLLERR)) != 0)
      _exit(0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// The private PID namespace and this process's own, as descriptors for
// setns; -1 without one. Set once, before any thread starts.
struct PidNamespaces {
  int children = -1;
  int own = -1;
  pid_t init = -1;
  int alive = -1; // the write end of the init's pipe
};

PidNamespaces &pid_namespaces() {
  static PidNamespaces p;
  return p;
}

void end_private_pids() {
  PidNamespaces &p = pid_namespaces();
  if (p.init <= 0)
    return;
  close(p.alive);
  while (waitpid(p.init, nullptr, 0) < 0 && errno == EINTR) {
  }
  p.init = -1;
}

std::string enter_private_pids() {
  PidNamespaces &p = pid_namespaces();
  const int own = open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own < 0)
    return failed("cannot open /proc/thread-self/ns/pid");
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    close(own);
    return failed("pipe2");
  }
  // The IPC namespace is this process's too (and so every child's): SysV
  // segments that a killed PostgreSQL leaves stay in it.
  if (unshare(CLONE_NEWPID | CLONE_NEWIPC) != 0) {
    close(own);
    close(alive[0]);
    close(alive[1]);
    return failed("unshare(CLONE_NEWPID | CLONE_NEWIPC) failed; PID and IPC "
                  "namespaces are needed");
  }
  // The first child forked now is the namespace's init (pid 1).
  const pid_t init = fork();
  if (init == 0) {
    close(alive[1]);
    run_namespace_init(alive[0]);
  }
  const int fork_errno = errno;
  const int children =
      open("/proc/thread-self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
  const int children_errno = errno;
  // Back to this process's own namespace for children and threads; only
  // fork_child goes in, one fork at a time.
  const bool back = setns(own, CLONE_NEWPID) == 0;
  close(alive[0]);
  std::string why;
  if (init < 0) {
    errno = fork_errno;
    why = failed("cannot start the init of the new PID namespace");
  } else if (children < 0) {
    errno = children_errno;
    why = failed("cannot open the new PID namespace");
  } else if (!back) {
    why = failed("cannot return to this process's PID namespace");
  }
  if (!why.empty()) {
    close(alive[1]); // the init, if any, exits
    if (children >= 0)
      close(children);
    close(own);
    return why;
  }
  // alive[1] stays open (close-on-exec) until this process ends.
  p.children = children;
  p.own = own;
  p.init = init;
  p.alive = alive[1];
  // At a normal exit the init is ended and reaped here, not left to the
  // host's init.
  (void)std::atexit(end_private_pids);
  return "";
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as \ooo.
std::string unescape_mount_point(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount points strictly below where in this mount namespace, those not
// below another of them: what a mount on where hides.
std::vector<std::string> mounts_below(const std::string &where) {
  std::vector<std::string> found;
  std::istringstream in(read_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    point = unescape_mount_point(point);
    if (point.compare(0, where.size() + 1, where + "/") == 0)
      found.push_back(point);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::string> top;
  for (const auto &p : found)
    if (top.empty() || p.compare(0, top.back().size() + 1, top.back() + "/"))
      top.push_back(p);
  return top;
}

// Puts a mount (a directory's or a file's) that an overlay on its parent
// hides back at its path: the plug-in tree and files as they are, any other
// directory under an overlay that also shows the files merge_root has
// there (bound as it is when merge_root has none).
// from: the hidden mount, as /proc/self/fd/N of a descriptor opened
// before.
bool put_back(const std::string &point, const std::string &from,
              const std::string &merge_root) {
  if (merge_root.empty() || point == host_plugin_dir() ||
      !fs::is_directory(merge_root + point))
    return mount(from.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC,
                 nullptr) == 0;
  const std::string options = "lowerdir=" + merge_root + point + ":" + from;
  return mount("overlay", point.c_str(), "overlay", 0, options.c_str()) == 0;
}

} // namespace

std::vector<std::string> tree_dirs_under(const std::string &where) {
  std::error_code ec;
  const fs::path top = fs::weakly_canonical(where, ec);
  std::vector<std::string> out;
  for (const std::string &d : {source_dir(), build_dir()}) {
    const fs::path dir = fs::weakly_canonical(d, ec);
    const std::string text = dir.string();
    if (ec || top.empty())
      continue;
    const std::string prefix =
        top.string() == "/" ? std::string("/") : top.string() + "/";
    if (text.compare(0, prefix.size(), prefix) != 0 || text == top.string())
      continue;
    out.push_back(text);
  }
  // A tree inside the other (the usual build/ in the checkout) comes with it.
  if (out.size() == 2) {
    const auto inside = [](const std::string &a, const std::string &b) {
      return a == b || a.compare(0, b.size() + 1, b + "/") == 0;
    };
    if (inside(out[1], out[0]))
      out.pop_back();
    else if (inside(out[0], out[1]))
      out.erase(out.begin());
  }
  return out;
}

std::string mount_tmpfs_keeping_tree(const std::string &where,
                                     const char *options) {
  // The trees are held open before the tmpfs covers them, and bound back
  // from those descriptors.
  std::vector<std::pair<std::string, int>> kept;
  const auto close_kept = [&kept] {
    for (const auto &k : kept)
      close(k.second);
  };
  for (const std::string &dir : tree_dirs_under(where)) {
    const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      std::string why = failed("cannot open " + dir);
      close_kept();
      return why;
    }
    kept.emplace_back(dir, fd);
  }
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) !=
      0) {
    std::string why = failed("cannot mount a tmpfs on " + where);
    close_kept();
    return why;
  }
  std::string why;
  for (const auto &[dir, fd] : kept) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (ec) {
      why = "cannot recreate ";
      why += dir;
      why += " under the tmpfs on ";
      why += where;
      why += ": ";
      why += ec.message();
    } else if (mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC,
                     nullptr) != 0) {
      std::string what = "cannot bind ";
      what += dir;
      what += " back under the tmpfs on ";
      what += where;
      why = failed(what);
    }
    if (!why.empty())
      break;
  }
  close_kept();
  if (!why.empty())
    (void)umount2(where.c_str(), MNT_DETACH);
  return why;
}

std::string mount_overlay_keeping_mounts(const std::string &where,
                                         const std::string &options,
                                         std::vector<std::string> *mounts,
                                         const std::string &merge_root) {
  std::vector<std::pair<std::string, int>> kept;
  for (const auto &point : mounts_below(where)) {
    const int fd = open(point.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0)
      kept.emplace_back(point, fd);
  }
  std::string why;
  if (mount("overlay", where.c_str(), "overlay", 0, options.c_str()) != 0)
    why = failed("cannot mount an overlay on " + where +
                 " (the kernel needs overlayfs)");
  else
    mounts->push_back(where);
  for (const auto &[point, fd] : kept) {
    if (why.empty()) {
      if (put_back(point, "/proc/self/fd/" + std::to_string(fd), merge_root))
        mounts->push_back(point);
      else
        why = failed("cannot put " + point + " back over the overlay on " +
                     where);
    }
    close(fd);
  }
  return why;
}

bool in_plugin_namespace() { return state().entered; }
bool in_private_network() { return state().private_network; }

namespace detail {

pid_t fork_child() {
  const PidNamespaces &p = pid_namespaces();
  if (p.children < 0)
    return fork();
  if (setns(p.children, CLONE_NEWPID) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    const int fork_errno = errno;
    (void)setns(p.own, CLONE_NEWPID);
    errno = fork_errno;
  }
  return pid;
}

bool give_child_its_proc() {
  if (pid_namespaces().children < 0)
    return true;
  return unshare(CLONE_NEWNS) == 0 &&
         mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
               nullptr) == 0;
}

} // namespace detail

std::string enter_plugin_namespace(const PluginSetup &setup) {
  NamespaceState &s = state();
  if (!s.entered) {
    if (geteuid() != 0)
      return "not root: putting qrl_pac.so into the Kerberos library's "
             "plug-in directory needs a private mount namespace, which "
             "needs root";
    if (unshare(CLONE_NEWNS) != 0)
      return failed("unshare(CLONE_NEWNS) failed; mount namespaces are "
                    "needed");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("cannot make / private in the new mount namespace");
    s.entered = true;
    (void)std::atexit(undo_mounts);
  }
  if (setup.private_network && !s.private_network) {
    std::string why = enter_private_network();
    if (!why.empty())
      return why;
    s.private_network = true;
  }
  if (setup.private_pids && !s.private_pids) {
    std::string why = enter_private_pids();
    if (!why.empty())
      return why;
    s.private_pids = true;
  }
  undo_mounts();
  try {
    std::string why = set_up_plugins(setup);
    if (!why.empty())
      undo_mounts();
    return why;
  } catch (const std::exception &e) {
    undo_mounts();
    return std::string("cannot prepare the plug-in directory: ") + e.what();
  }
}

std::string enter_private_loopback_network() {
  NamespaceState &s = state();
  if (s.private_network)
    return "";
  if (geteuid() != 0)
    return "not root: a private network namespace needs root";
  std::string why = enter_private_network();
  if (why.empty())
    s.private_network = true;
  return why;
}

} // namespace qrl_e2e
