// The running-processes check: no process maps a copy of qrl_pac.so other
// than the file now at its path, as the process sees the file system
// (/proc/PID/maps against /proc/PID/root, device and inode). A running
// service keeps the module it loaded until it restarts: it still delivers,
// with the old module, so such a process is a warning, not a failure.
//
// Any user can make a process's maps huge, so the scan is bounded: each
// process's maps are read up to kMaxMapsBytes, the whole scan until
// kScanLimitMs, and what was not read whole is a warning that names it.
// The processes of root and the system's users (the services) are read
// first, so that a user's processes can only spend what is left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "check_clock.h"
#include "check_maps.h"
#include "check_report.h"
#include "check_units.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

using qrl_posix::errno_text;

// How much of one process's maps is read: far more than any service's (one
// with a thousand mappings of 100-byte lines has 100 KiB), far less than a
// user can make.
constexpr size_t kMaxMapsBytes = 8U << 20U;
// How long the whole scan may take.
constexpr int kScanLimitMs = 3000;
// The first uid of the users people log in as (Debian's UID_MIN): root and
// the system users below it run the services.
constexpr uid_t kFirstUserUid = 1000;

// process; empty if not found.
std::string own_mapping_id(uintptr_t addr) {
  std::ifstream maps("/proc/self/maps");
  for (std::string l; std::getline(maps, l);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dev[32];
    unsigned long inode = 0;
    // The kernel writes these fields; a line that does not parse is skipped.
    // NOLINTNEXTLINE(cert-err34-c)
    if (std::sscanf(l.c_str(), "%lx-%lx %*s %*s %31s %lu", &start, &end, dev,
                    &inode) == 4 &&
        addr >= start && addr < end)
      return std::string(dev) + " " + std::to_string(inode);
  }
  return "";
}

// The file at path as a mapping of it shows in /proc/PID/maps (device and
// inode, which on overlay and similar file systems differ from what stat
// says): mapped here for reading, never executed. Empty when there is no
// regular file there.
std::string current_file_id(const std::string &path) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return "";
  struct stat st {};
  std::string id;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void *map = mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      id = own_mapping_id(reinterpret_cast<uintptr_t>(map));
      munmap(map, 1);
    }
  }
  close(fd);
  return id;
}

} // namespace

void check_processes(Host &host) {
  const std::string check = "running processes";
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    report(Status::fail, check,
           "cannot list /proc (" + errno_text(errno) +
               "): the check cannot see which processes map the module",
           "run the check where /proc is mounted");
    return;
  }
  // (a user's process, pid): root's and the system users' first.
  std::vector<std::pair<bool, pid_t>> pids;
  for (const dirent *e = readdir(proc); e != nullptr; e = readdir(proc)) {
    const std::string name = e->d_name;
    if (!all_digits(name) || name.size() > 9)
      continue;
    struct stat st {};
    const bool users = fstatat(dirfd(proc), e->d_name, &st, 0) != 0 ||
                       st.st_uid >= kFirstUserUid;
    pids.emplace_back(users, static_cast<pid_t>(std::stol(name)));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());

  // MIT's library, for the acceptors check's processes that map both.
  constexpr const char *kKrb5File = "libkrb5.so.3";
  std::map<std::string, std::string> current; // path under a root -> id
  std::vector<std::string> stale;
  std::vector<std::string> cut;    // "pid N (COMM)": maps read in part
  std::vector<std::string> unread; // likewise, past the scan's time
  Subjects subjects; // the stale processes, their units and old files
  size_t mapping = 0;
  const pid_t self = getpid();
  MapsBound bound;
  bound.max_bytes = kMaxMapsBytes;
  bound.deadline_ms = now_ms() + kScanLimitMs;
  const auto named = [](pid_t pid) {
    std::ifstream comm_in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(comm_in, comm);
    return "pid " + std::to_string(pid) + " (" + comm + ")";
  };
  for (const auto &[users, pid] : pids) {
    if (pid == self)
      continue;
    if (now_ms() >= bound.deadline_ms) {
      unread.push_back(named(pid));
      continue;
    }
    const ProcessMaps maps = read_maps(pid, {kModuleFile, kKrb5File}, bound);
    if (!maps.readable)
      continue;
    if (!maps.complete)
      (now_ms() >= bound.deadline_ms ? unread : cut).push_back(named(pid));
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> old;
    for (const MappedFile &f : maps.files) {
      if (f.name != kModuleFile)
        continue;
      // What the process would load from that path now, in its own view of
      // the file system (a service may have a mount namespace of its own).
      const std::string now_path = base + "/root" + f.path;
      std::string now_id;
      if (!f.deleted) {
        const auto it = current.find(now_path);
        now_id = it != current.end()
                     ? it->second
                     : (current[now_path] = current_file_id(now_path));
      }
      // Replaced only on evidence: a file at that path, in the process's
      // view, that is not the one it maps. A path that does not resolve
      // from the process's root (one chrooted after it was mounted, which
      // /proc shows in the mounter's terms) says nothing either way.
      if (f.deleted || (!now_id.empty() && now_id != f.id)) {
        old.push_back(f.path +
                      (f.deleted ? " (deleted)" : " (replaced since)"));
        if (std::find(subjects.paths.begin(), subjects.paths.end(), f.path) ==
            subjects.paths.end())
          subjects.paths.push_back(f.path);
      }
    }
    if (maps.maps(kModuleFile))
      ++mapping;
    if (maps.maps(kModuleFile) && maps.maps(kKrb5File))
      host.krb5_module_pids.push_back(pid);
    if (old.empty())
      continue;
    stale.push_back(named(pid) + " maps " + join(old));
    subjects.pids.push_back(pid);
    const std::string unit = service_unit(pid);
    if (!unit.empty() && std::find(subjects.units.begin(), subjects.units.end(),
                                   unit) == subjects.units.end())
      subjects.units.push_back(unit);
  }
  const std::string scope =
      geteuid() == 0
          ? ""
          : " (as uid " + std::to_string(geteuid()) +
                " the check sees only its own processes' maps; run it as "
                "root to see every service's)";
  if (!stale.empty())
    report(Status::warn, check,
           join(stale, "; ") +
               ": each still runs the module it loaded before the file was "
               "replaced, and still delivers with that old module until it "
               "is restarted" +
               scope,
           "restart each (systemctl restart SERVICE) to load the new module",
           subjects);
  if (!cut.empty() || !unread.empty()) {
    std::vector<std::string> parts;
    if (!cut.empty())
      parts.push_back("the maps of " + join(cut) + " only up to " +
                      std::to_string(kMaxMapsBytes >> 20U) + " MiB each");
    if (!unread.empty())
      parts.push_back("not all of " + join(unread) + ", past the scan's " +
                      std::to_string(kScanLimitMs / 1000) + " s");
    report(Status::warn, check,
           "the scan of running processes read " + join(parts, ", and ") +
               ": whether they map an older copy of " + kModuleFile +
               " is not known",
           "look at them by hand (grep " + std::string(kModuleFile) +
               " /proc/PID/maps), or run the check again when they are gone");
  }
  if (!stale.empty())
    return;
  if (!cut.empty() || !unread.empty())
    return;
  report(Status::ok, check,
         "no process maps an older copy of " + std::string(kModuleFile) + " (" +
             (mapping == 1 ? std::string("1 process maps")
                           : std::to_string(mapping) + " processes map") +
             " the current one)" + scope);
}

} // namespace qrl_check
