// The running-processes check: no process maps a copy of qrl_pac.so other
// than the file now at its path, as the process sees the file system
// (/proc/PID/maps against /proc/PID/root, device and inode). A running
// service keeps the module it loaded until it restarts: it still delivers,
// with the old module, so such a process is a warning, not a failure.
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

#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

using qrl_posix::errno_text;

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

// The systemd service a process runs in, from its cgroup: the unit
// directly under /system.slice/, which only root (the service manager)
// creates; a service with Delegate= may make cgroups below its own, and a
// user's own units live under user.slice, so neither names a system unit.
// Empty when it runs in none.
std::string service_unit(const std::string &base) {
  std::ifstream in(base + "/cgroup");
  for (std::string l; std::getline(in, l);) {
    // "0::/system.slice/ssh.service" (the unified hierarchy).
    if (l.rfind("0::", 0) != 0)
      continue;
    constexpr std::string_view kSlice = "/system.slice/";
    const std::string path = l.substr(3);
    if (path.rfind(kSlice, 0) != 0)
      return "";
    const std::string unit = path.substr(
        kSlice.size(), path.find('/', kSlice.size()) - kSlice.size());
    constexpr std::string_view kService = ".service";
    return unit.size() > kService.size() &&
                   unit.compare(unit.size() - kService.size(), kService.size(),
                                kService) == 0
               ? unit
               : "";
  }
  return "";
}

} // namespace

void check_processes(Host & /*host*/) {
  const std::string check = "running processes";
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    report(Status::fail, check,
           "cannot list /proc (" + errno_text(errno) +
               "): the check cannot see which processes map the module",
           "run the check where /proc is mounted");
    return;
  }
  std::vector<pid_t> pids;
  for (const dirent *e = readdir(proc); e != nullptr; e = readdir(proc)) {
    const std::string name = e->d_name;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());

  std::map<std::string, std::string> current; // path under a root -> id
  std::vector<std::string> stale;
  Subjects subjects; // the stale processes, their units and old files
  size_t mapping = 0;
  size_t unreadable = 0;
  const pid_t self = getpid();
  for (const pid_t pid : pids) {
    if (pid == self)
      continue;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream maps(base + "/maps");
    if (!maps) {
      ++unreadable;
      continue;
    }
    std::set<std::string> seen;
    std::vector<std::string> old;
    bool maps_module = false;
    for (std::string l; std::getline(maps, l);) {
      char dev[32];
      unsigned long inode = 0;
      int at = 0;
      // NOLINTNEXTLINE(cert-err34-c): as in own_mapping_id
      if (std::sscanf(l.c_str(), "%*s %*s %*s %31s %lu %n", dev, &inode, &at) !=
              2 ||
          at <= 0 || static_cast<size_t>(at) >= l.size())
        continue;
      std::string file = l.substr(static_cast<size_t>(at));
      constexpr std::string_view kDeleted = " (deleted)";
      bool deleted = false;
      if (file.size() > kDeleted.size() &&
          file.compare(file.size() - kDeleted.size(), kDeleted.size(),
                       kDeleted) == 0) {
        deleted = true;
        file.resize(file.size() - kDeleted.size());
      }
      const size_t slash = file.find_last_of('/');
      if (slash == std::string::npos || file.substr(slash + 1) != kModuleFile)
        continue;
      maps_module = true;
      const std::string id = std::string(dev) + " " + std::to_string(inode);
      std::string key = file;
      key += "|";
      key += id;
      if (!seen.insert(key).second)
        continue;
      // What the process would load from that path now, in its own view of
      // the file system (a service may have a mount namespace of its own).
      std::string now_path = base;
      now_path += "/root";
      now_path += file;
      std::string now_id;
      if (deleted) {
        now_id = "";
      } else {
        const auto it = current.find(now_path);
        now_id = it != current.end()
                     ? it->second
                     : (current[now_path] = current_file_id(now_path));
      }
      // Replaced only on evidence: a file at that path, in the process's
      // view, that is not the one it maps. A path that does not resolve
      // from the process's root (one chrooted after it was mounted, which
      // /proc shows in the mounter's terms) says nothing either way.
      if (deleted || (!now_id.empty() && now_id != id)) {
        old.push_back(file + (deleted ? " (deleted)" : " (replaced since)"));
        if (std::find(subjects.paths.begin(), subjects.paths.end(), file) ==
            subjects.paths.end())
          subjects.paths.push_back(file);
      }
    }
    if (maps_module)
      ++mapping;
    if (old.empty())
      continue;
    std::ifstream comm_in(base + "/comm");
    std::string comm;
    std::getline(comm_in, comm);
    stale.push_back("pid " + std::to_string(pid) + " (" + comm + ") maps " +
                    join(old));
    subjects.pids.push_back(pid);
    const std::string unit = service_unit(base);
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
  if (!stale.empty()) {
    report(Status::warn, check,
           join(stale, "; ") +
               ": each still runs the module it loaded before the file was "
               "replaced, and still delivers with that old module until it "
               "is restarted" +
               scope,
           "restart each (systemctl restart SERVICE) to load the new module",
           subjects);
    return;
  }
  report(Status::ok, check,
         "no process maps an older copy of " + std::string(kModuleFile) + " (" +
             (mapping == 1 ? std::string("1 process maps")
                           : std::to_string(mapping) + " processes map") +
             " the current one)" + scope);
}

} // namespace qrl_check
