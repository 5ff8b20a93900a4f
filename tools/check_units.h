// Which system service a running process belongs to, told only from what
// root controls: the process's cgroup under system.slice (a systemd unit),
// or, where no systemd manages the process, a tree of root-owned
// executables whose top is a master that init started. A process in a
// user's slice, or one a user started anywhere else, belongs to none,
// whatever its name or command line says. Also a unit's file (ExecStart=,
// User=) and configuration files read only when the trust rule holds for
// them. check_units.cpp.
#ifndef QRL_CHECK_UNITS_H
#define QRL_CHECK_UNITS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qrl_check {

// A process that belongs to a system service.
struct SystemProcess {
  pid_t pid = 0;
  uid_t uid = 0;         // effective
  bool all_root = false; // real, effective, saved and file-system uid are 0
  std::string exe;       // the file it runs, as /proc/PID/exe names it
  std::string exe_name;  // its last component
  // The service: a systemd unit ("NAME.service"), or, without systemd,
  // "EXE (pid N)" naming the tree's master.
  std::string group;
  std::string unit; // the systemd unit, or ""
  pid_t master = 0; // without systemd: the tree's master, else 0
  std::vector<std::string> argv;
};

// The systemd service ("NAME.service") of a cgroup path directly under
// /system.slice/, which only the service manager creates (a unit with
// Delegate= may make cgroups below its own; a user's units live under
// user.slice); "" for any other path.
std::string unit_of_cgroup(const std::string &path);
// The systemd service process pid runs in, from /proc/PID/cgroup; "" when
// it runs in none.
std::string service_unit(pid_t pid);

// Every running process that belongs to a system service, by pid.
std::vector<SystemProcess> system_processes();

// A unit's file as systemd reads it (/etc/systemd/system, /run/systemd/system,
// /lib/systemd/system, /usr/lib/systemd/system; a template's for
// NAME@INSTANCE.service, %i and %I replaced; drop-ins NAME.service.d/*.conf),
// each file only when the trust rule holds for it.
struct UnitFile {
  std::string file;                    // the unit file read, or ""
  std::vector<std::string> exec_start; // the command's words
  std::string user;                    // User=, or ""
  std::vector<std::string> distrusted; // "FILE: why", files not believed
};
UnitFile unit_file(const std::string &unit);

// A regular file's text, read to its end, at most 1 MiB; nullopt when it
// cannot be read (a missing file among them).
std::optional<std::string> read_config(const std::string &path);

// The text of path when the trust rule holds for it (root's, and no one
// else can change it or a directory on the way); nullopt when it is not
// there, or when it is not trusted, which then adds "PATH: why" to
// distrusted.
std::optional<std::string> trusted_config(const std::string &path,
                                          std::vector<std::string> *distrusted);

// Why a path the trust rule refused is not believed (walk_path's finding).
struct Walk;
std::string untrusted_because(const Walk &w);

// The value of option (e.g. "-c", or "--config" taking "--config=V" too) in
// a command's words, or "".
std::string option_value(const std::vector<std::string> &argv,
                         const std::string &option);

std::string base_name(const std::string &path);

} // namespace qrl_check

#endif
