// Which system service each running process belongs to (check_units.h).
//
// With systemd, every process is in a cgroup that only root can move it
// into: a service's processes are under /system.slice/NAME.service, a
// user's under /user.slice. Without systemd (the cgroup is the root one),
// a service is a tree: a master that init started (parent pid 1) and its
// descendants, every one running a root-owned executable that no one else
// can write. A user who runs a service's own binary, under any name, is in
// her slice, or her process's master is one whose uid the acceptors check
// does not take (a user's own process that init adopted).
#include "check_units.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <sstream>
#include <string_view>

#include "check_report.h"
#include "checks.h"

namespace qrl_check {
namespace {

constexpr size_t kMaxConfig = 1 << 20;

struct Raw {
  pid_t ppid = -1;
  uid_t uid = 0;
  bool all_root = false;
  std::string exe;
  bool exe_root = false; // root's, and only root can write it
  std::string cgroup;    // the systemd hierarchy's path, or ""
};

// A process's command line (read only for the processes of system
// services: a user's may be long).
std::vector<std::string> argv_of(const std::string &base) {
  std::vector<std::string> argv;
  std::string arg;
  for (const char c : read_config(base + "/cmdline").value_or("")) {
    if (c == '\0') {
      argv.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return argv;
}

// The path of the process's cgroup that systemd manages: the unified
// hierarchy's (0::PATH), or on a v1 host name=systemd's.
std::string systemd_cgroup(const std::string &text) {
  std::string unified;
  std::string v1;
  for (const auto &l : lines_of(text)) {
    const size_t a = l.find(':');
    const size_t b = a == std::string::npos ? a : l.find(':', a + 1);
    if (b == std::string::npos)
      continue;
    const std::string controllers = l.substr(a + 1, b - a - 1);
    if (l.compare(0, a, "0") == 0 && controllers.empty())
      unified = l.substr(b + 1);
    else if (controllers == "name=systemd")
      v1 = l.substr(b + 1);
  }
  return !unified.empty() && unified != "/" ? unified
         : !v1.empty()                      ? v1
                                            : unified;
}

std::optional<Raw> read_raw(const std::string &base) {
  const auto status = read_config(base + "/status");
  const auto cgroup = read_config(base + "/cgroup");
  if (!status)
    return std::nullopt;
  Raw r;
  for (const auto &l : lines_of(*status)) {
    if (l.rfind("PPid:", 0) == 0)
      r.ppid = static_cast<pid_t>(std::stol(l.substr(5)));
    if (l.rfind("Uid:", 0) == 0) {
      std::istringstream ids(l.substr(4));
      unsigned long id[4] = {1, 1, 1, 1};
      ids >> id[0] >> id[1] >> id[2] >> id[3];
      r.uid = static_cast<uid_t>(id[1]);
      r.all_root = id[0] == 0 && id[1] == 0 && id[2] == 0 && id[3] == 0;
    }
  }
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = readlink((base + "/exe").c_str(), exe.data(), exe.size());
  if (n > 0) {
    exe.resize(static_cast<size_t>(n));
    // A binary replaced since it started (an upgrade before a restart) is
    // still the service's.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) ==
            0)
      exe.resize(exe.size() - kDeleted.size());
    r.exe = exe;
    struct stat st {};
    r.exe_root = stat((base + "/exe").c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode) && st.st_uid == 0 &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  r.cgroup = cgroup ? systemd_cgroup(*cgroup) : "";
  return r;
}

// The [Service] settings of a unit file's text into unit.
void read_unit_text(const std::string &text, const std::string &instance,
                    UnitFile *unit) {
  std::string section;
  for (std::string l : lines_of(text)) {
    const size_t start = l.find_first_not_of(" \t");
    if (start == std::string::npos || l[start] == '#' || l[start] == ';')
      continue;
    l = l.substr(start);
    if (l.front() == '[') {
      section = l;
      continue;
    }
    if (section != "[Service]")
      continue;
    for (const char *placeholder : {"%i", "%I"})
      for (size_t at; (at = l.find(placeholder)) != std::string::npos;)
        l.replace(at, 2, instance);
    const size_t eq = l.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = l.substr(0, eq);
    std::string value = l.substr(eq + 1);
    if (key == "User") {
      unit->user = value;
    } else if (key == "ExecStart") {
      // The prefixes that change how the command runs, not what it is.
      const size_t cmd = value.find_first_not_of("@-:+!");
      std::istringstream words(cmd == std::string::npos ? ""
                                                        : value.substr(cmd));
      unit->exec_start.clear();
      for (std::string w; words >> w;)
        unit->exec_start.push_back(w);
    }
  }
}

} // namespace

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_config(const std::string &path) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[8192];
    ssize_t got = 0;
    while ((got = read(fd, buf, sizeof buf)) > 0 && data.size() <= kMaxConfig)
      data.append(buf, static_cast<size_t>(got));
    if (got == 0)
      text = std::move(data);
  }
  close(fd);
  return text;
}

std::optional<std::string>
trusted_config(const std::string &path, std::vector<std::string> *distrusted) {
  const Walk w = walk_path(path);
  if (!w.exists && w.problem.empty())
    return std::nullopt;
  if (!w.problem.empty()) {
    distrusted->push_back(untrusted_because(w));
    return std::nullopt;
  }
  return read_config(w.resolved);
}

std::string untrusted_because(const Walk &w) {
  // The trust rule's finding, without what it says a module there would
  // do: what is read here is configuration, not code.
  return w.problem.substr(0, w.problem.find(": ")) +
         ", so someone other than root can change what it says";
}

std::string option_value(const std::vector<std::string> &argv,
                         const std::string &option) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string &a = argv[i];
    if (a == option && i + 1 < argv.size())
      return argv[i + 1];
    if (option.size() == 2 && a.size() > 2 && a.compare(0, 2, option) == 0)
      return a.substr(2);
    if (option.size() > 2 && a.rfind(option + "=", 0) == 0)
      return a.substr(option.size() + 1);
  }
  return "";
}

std::string unit_of_cgroup(const std::string &path) {
  constexpr std::string_view kSystem = "/system.slice/";
  constexpr std::string_view kService = ".service";
  if (path.rfind(kSystem, 0) != 0)
    return "";
  const std::string unit = path.substr(
      kSystem.size(), path.find('/', kSystem.size()) - kSystem.size());
  return unit.size() > kService.size() &&
                 unit.compare(unit.size() - kService.size(), kService.size(),
                              kService) == 0
             ? unit
             : "";
}

std::string service_unit(pid_t pid) {
  const auto cgroup = read_config("/proc/" + std::to_string(pid) + "/cgroup");
  return cgroup ? unit_of_cgroup(systemd_cgroup(*cgroup)) : "";
}

std::vector<SystemProcess> system_processes() {
  std::map<pid_t, Raw> all;
  if (DIR *d = opendir("/proc")) {
    while (const dirent *e = readdir(d)) {
      if (!all_digits(e->d_name))
        continue;
      if (auto r = read_raw(std::string("/proc/") + e->d_name))
        all[static_cast<pid_t>(std::stol(e->d_name))] = std::move(*r);
    }
    closedir(d);
  }
  std::vector<SystemProcess> out;
  for (const auto &[pid, r] : all) {
    SystemProcess p;
    p.pid = pid;
    p.uid = r.uid;
    p.all_root = r.all_root;
    p.exe = r.exe;
    p.exe_name = base_name(r.exe);
    if (r.cgroup.rfind("/system.slice/", 0) == 0) {
      const std::string unit = unit_of_cgroup(r.cgroup);
      if (unit.empty())
        continue;
      p.unit = unit;
      p.group = unit;
    } else if (r.cgroup.empty() || r.cgroup == "/") {
      // No systemd: up the tree to the master init started, every process
      // on the way running a root-owned executable.
      pid_t at = pid;
      bool ok = true;
      for (int depth = 0; ok && depth < 64; ++depth) {
        const auto it = all.find(at);
        if (it == all.end() || !it->second.exe_root) {
          ok = false;
          break;
        }
        if (it->second.ppid == 1)
          break;
        at = it->second.ppid;
        if (at <= 1)
          ok = false;
      }
      if (!ok || pid == 1 || all.find(at) == all.end() || all[at].ppid != 1)
        continue;
      p.master = at;
      p.group = base_name(all[at].exe) + " (pid " + std::to_string(at) + ")";
    } else {
      continue; // a user's slice, init.scope, a machine's
    }
    p.argv = argv_of("/proc/" + std::to_string(pid));
    out.push_back(std::move(p));
  }
  return out;
}

UnitFile unit_file(const std::string &unit) {
  UnitFile u;
  std::string name = unit;
  std::string instance;
  const size_t at = unit.find('@');
  const size_t dot = unit.rfind('.');
  if (at != std::string::npos && dot != std::string::npos && dot > at) {
    instance = unit.substr(at + 1, dot - at - 1);
    name = unit.substr(0, at + 1) + unit.substr(dot);
  }
  const char *const dirs[] = {"/etc/systemd/system", "/run/systemd/system",
                              "/lib/systemd/system", "/usr/lib/systemd/system"};
  for (const char *dir : dirs) {
    std::vector<std::string> candidates = {unit};
    if (name != unit)
      candidates.push_back(name); // the template's
    for (const std::string &candidate : candidates) {
      const std::string path = std::string(dir) + "/" + candidate;
      std::vector<std::string> why;
      const auto text = trusted_config(path, &why);
      u.distrusted.insert(u.distrusted.end(), why.begin(), why.end());
      if (text && u.file.empty()) {
        u.file = path;
        read_unit_text(*text, instance, &u);
      }
    }
  }
  for (const char *dir : dirs) {
    const std::string drop = std::string(dir) + "/" + unit + ".d";
    if (DIR *d = opendir(drop.c_str())) {
      std::vector<std::string> names;
      while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0)
          names.push_back(n);
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      for (const auto &n : names) {
        std::string path = drop;
        path += "/";
        path += n;
        if (const auto text = trusted_config(path, &u.distrusted))
          read_unit_text(*text, instance, &u);
      }
    }
  }
  return u;
}

} // namespace qrl_check
