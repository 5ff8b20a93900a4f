// The checks of qrl-pac-check, one file each, and what they hand on to one
// another. main (qrl-pac-check.cpp) runs them in the order of kChecks there;
// each reads what the checks before it found in Host and adds its own.
//
// To add a check: write tools/check_NAME.cpp defining
// `void check_NAME(Host &host)` in namespace qrl_check, which prints its
// finding(s) with report() (check_report.h), runs anything it loads or
// waits for through run_in_child() (check_child.h), and skips when what it
// needs from an earlier check is not there (ready_or_skip(), check_load.h);
// declare it below, add the file to qrl-pac-check's sources in
// tools/CMakeLists.txt, and put it in kChecks in qrl-pac-check.cpp. Its
// tests go in tests/e2e/check/e2e_check_NAME_test.cpp, on the fixture of
// check_run.h, listed in the foreach of tests/e2e/check/CMakeLists.txt.
#ifndef QRL_CHECKS_H
#define QRL_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "check_login.h"

namespace qrl_check {

constexpr const char *kModuleFile = "qrl_pac.so";
constexpr const char *kModuleName = "qrl_pac";
constexpr const char *kKvexFile = "libkvex.so.0";
// How long loading a module may take before it counts as hung.
constexpr int kLoadLimitMs = 10000;

// A path followed the way the kernel follows it, every directory and link on
// the way looked at (lstat, never opened): the trust rule, check_trust.cpp.
struct Walk {
  // Someone other than root can change what the path names: the statement
  // (what is wrong and what another user could do with it) and what to do.
  std::string problem;
  std::string advice;
  std::string resolved; // the file it names, every link followed
  struct stat st {};    // of resolved, when it exists
  bool exists = false;
  // When it does not exist: the first component that is missing, and who
  // other than root could create it (empty: only root).
  std::string missing;
  std::string others_could_create;
  std::string unreadable; // the first place that keeps other users out
};
Walk walk_path(const std::string &path);
// "PATH" or "PATH (-> RESOLVED)" when links were followed.
std::string shown(const std::string &path, const Walk &w);
// Who other than root may add or rename entries in the root-owned directory
// d ("any local user", "the members of group G"): empty when no one.
std::string writers_besides_root(const struct stat &d);

struct PluginDir {
  std::string library; // the libkrb5 file this process uses
  std::string dir;     // empty when not found
  std::string module;  // dir + "/qrl_pac.so", when it is there and trusted
  Walk module_walk;
  std::vector<std::string> others; // the other entries, checked, sorted
  std::string kvex;                // the libkvex.so.0 the module will load
  Walk kvex_walk;
  bool trusted = false; // everything the library would load is root's
};

struct Loaded {
  bool ok = false;  // loads, the table is ours, the functions are there
  std::string kvex; // the libkvex.so.0 file the loader took
};

// A user a session (and --login's acceptance) is checked as.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_to = false; // --as: take on the user's ids in the child
  bool has_entry = true;  // in the user database (initgroups applies)
  std::string unknown;    // why there is no such user, for a FAIL line
};

// One setting of the client library, its value and where it came from.
struct Setting {
  const char *variable;
  const char *what;
  const char *fallback;
  std::string value;
  std::string source;
  bool from_environment = false;
};
struct Settings {
  std::vector<Setting> all;
  std::string socket;
  long timeout_ms = 250;
};

// What the command line asked for, and what the checks found so far.
struct Host {
  std::vector<User> users; // the invoking user first, then each --as USER
  bool login = false;
  LoginOptions login_options;

  // No loader variable names a file or directory others could change.
  bool loader_trusted = true;
  PluginDir dir;
  Loaded loaded;
  // The processes that map qrl_pac.so and libkrb5 both (check_processes.cpp),
  // for the acceptors check.
  std::vector<pid_t> krb5_module_pids;
  Settings settings;
};

// Whether dpkg's qrl-pac package owns path (the way to remove it is then
// apt remove qrl-pac). check_load.cpp.
bool owned_by_package(const std::string &path);

// Each in the file of its name (check_NAME.cpp).
void check_loader_environment(Host &host);
void check_plugin_dir(Host &host);
void check_access(Host &host);
void check_module(Host &host);
void check_private_load(Host &host);
void check_first_accept(Host &host);
void check_processes(Host &host);
void check_acceptors(Host &host);
void check_settings(Host &host);
void check_sessions(Host &host);
void check_login(Host &host);

} // namespace qrl_check

#endif
