// qrl-pac-check: will logins accepted on this host reach the directory agent?
//
// The module is silent by design: a login succeeds whether or not its PAC
// reached the agent. This command looks at the host the way the Kerberos
// library and the agent's client library will, and prints one line per
// check (ok, FAIL or skip) with what it found and, on failure, what to do:
//
//  1. plug-in directory: the authorization-data plug-in directory compiled
//     into the Kerberos library this process uses holds qrl_pac.so, readable
//     (and writable by root alone);
//  2. module: qrl_pac.so loads as the library loads it (dlopen, RTLD_NOW |
//     RTLD_LOCAL, in a process that links libkrb5), its table
//     authdata_client_0 is named qrl_pac and claims type 128;
//  3. agent session: a session with the agent opens and closes, with the
//     functions of the libkvex.so.0 that the module loaded and the module's
//     own arguments, as the invoking user and as each --as USER (in a forked
//     child with that user's uid, gid and groups). Nothing is delivered.
//
// A check that needs what an earlier one failed to find is skipped; a skip
// therefore always comes with a FAIL. Exit status: 0 when every check
// passed, 1 when one failed, 2 on a usage error.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <krb5/krb5.h>

#include "authdata_client_table.h"

#ifndef QRL_KVEX_RUNPATH
#error "QRL_KVEX_RUNPATH (the module's run path) must be defined by the build"
#endif

namespace {

constexpr const char *kUsage =
    "usage: qrl-pac-check [--as USER]...\n"
    "Checks whether logins accepted on this host reach the directory agent,\n"
    "one line per check (ok, FAIL or skip):\n"
    "  plug-in directory  the Kerberos library's authorization-data plug-in\n"
    "                     directory (compiled into the libkrb5 this command\n"
    "                     runs with) holds qrl_pac.so, readable\n"
    "  module             qrl_pac.so loads as the library loads it, with the\n"
    "                     agent's client library libkvex.so.0, and its table\n"
    "                     is named qrl_pac and claims PAC data (type 128)\n"
    "  agent session      a session with the agent opens and closes (nothing\n"
    "                     is delivered), as the user running this command\n"
    "                     and as each USER given with --as\n"
    "Options:\n"
    "  --as USER   also check the session as USER, with USER's groups as a\n"
    "              service running as USER has them (root only; repeat it\n"
    "              for each service user, e.g. --as www-data --as postgres)\n"
    "  --help      print this help\n"
    "Exit status: 0 when every check passed, 1 when one failed, 2 on a\n"
    "usage error. A skip means a check could not apply because an earlier\n"
    "one failed.\n";

// What the module passes to qrlSessionOpen (pac_plugin/qrl_pac.cpp).
constexpr int32_t kProtocol = 1;
constexpr int32_t kChannel = 21;
constexpr const char *kModuleFile = "qrl_pac.so";
constexpr const char *kModuleName = "qrl_pac";
constexpr const char *kKvexFile = "libkvex.so.0";
constexpr std::string_view kDirSuffix = "/krb5/plugins/authdata";
constexpr krb5_authdatatype kPacType = KRB5_AUTHDATA_WIN2K_PAC;
// How long a session check may take before it counts as hung.
constexpr int kSessionLimitMs = 30000;

// The library's authorization-data client table; the check reads only its
// name and type list.
using AuthdataTable = krb5plugin_authdata_client_ftable_v0;

struct qrl_session;
using SessionOpenFn = int (*)(int32_t, int32_t, qrl_session **);
using SessionCloseFn = int (*)(qrl_session *);

enum class Status { ok, fail, skip };

int failures = 0;

void report(Status status, const std::string &check, const std::string &text) {
  const char *word = "ok  ";
  if (status == Status::fail) {
    word = "FAIL";
    ++failures;
  } else if (status == Status::skip) {
    word = "skip";
  }
  (void)std::printf("%s %s: %s\n", word, check.c_str(), text.c_str());
  (void)std::fflush(stdout);
}

std::string errno_text(int e) { return std::strerror(e); }

std::string octal_mode(mode_t mode) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o",
                      static_cast<unsigned>(mode & 07777));
  return buf;
}

// --- Check 1: the plug-in directory -----------------------------------------

struct PluginDir {
  std::string library; // the libkrb5 file this process uses
  std::string dir;     // empty when not found
  std::string module;  // dir + "/qrl_pac.so", when it is there and readable
};

// Every NUL-terminated string in bytes that is a path ending in
// /krb5/plugins/authdata, in file order, without repeats.
std::vector<std::string> plugin_dir_strings(const std::string &bytes) {
  std::vector<std::string> found;
  const std::string needle = std::string(kDirSuffix) + '\0';
  for (size_t at = bytes.find(needle); at != std::string::npos;
       at = bytes.find(needle, at + 1)) {
    size_t start = at;
    while (start > 0 && bytes[start - 1] != '\0' &&
           std::isprint(static_cast<unsigned char>(bytes[start - 1])) != 0)
      --start;
    std::string dir = bytes.substr(start, at + kDirSuffix.size() - start);
    if (dir.size() > kDirSuffix.size() && dir[0] == '/' &&
        std::find(found.begin(), found.end(), dir) == found.end())
      found.push_back(dir);
  }
  return found;
}

// "writable by group or others" or "owned by uid N" when someone other than
// root could change st's file; empty when only root can.
std::string who_else_writes(const struct stat &st) {
  if (st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others (mode " + octal_mode(st.st_mode) + ")";
  return "";
}

PluginDir check_plugin_dir() {
  const std::string check = "plug-in directory";
  PluginDir result;
  Dl_info info{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (dladdr(reinterpret_cast<void *>(&krb5_init_context), &info) == 0 ||
      info.dli_fname == nullptr || *info.dli_fname == '\0') {
    report(Status::fail, check,
           "cannot tell which file the Kerberos library was loaded from "
           "(dladdr found none for krb5_init_context); the check cannot "
           "tell where modules are loaded from");
    return result;
  }
  result.library = info.dli_fname;

  std::ifstream in(result.library, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    report(Status::fail, check,
           "cannot read the Kerberos library " + result.library +
               " to find its plug-in directory");
    return result;
  }
  const std::vector<std::string> dirs = plugin_dir_strings(bytes);
  if (dirs.empty()) {
    report(Status::fail, check,
           "no authorization-data plug-in directory (a path ending in " +
               std::string(kDirSuffix) + ") is compiled into " +
               result.library +
               ": is it MIT Kerberos? The check cannot tell where modules "
               "are loaded from");
    return result;
  }
  if (dirs.size() > 1) {
    std::string all;
    for (const auto &d : dirs)
      all += (all.empty() ? "" : ", ") + d;
    report(Status::fail, check,
           result.library +
               " holds several authorization-data plug-in "
               "directories (" +
               all + "); the check cannot tell which one the library reads");
    return result;
  }
  result.dir = dirs[0];
  const std::string where =
      result.dir + " (compiled into " + result.library + ")";
  const std::string path = result.dir + "/" + kModuleFile;

  struct stat dir_st {};
  if (stat(result.dir.c_str(), &dir_st) != 0) {
    report(Status::fail, check,
           where + " does not exist (" + errno_text(errno) +
               "), so no qrl_pac.so is loaded: install the module there");
    return result;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    report(Status::fail, check,
           where + " holds no " + kModuleFile + " (" + errno_text(errno) +
               "): the library loads no module of ours, nothing is "
               "delivered; install the module there");
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    report(Status::fail, check,
           path + " is not a regular file: install the module file there");
    return result;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(Status::fail, check,
           "cannot read " + path + " (" + errno_text(errno) +
               "): the library cannot load it; make it readable (mode 0644)");
    return result;
  }
  close(fd);
  const std::string dir_writers = who_else_writes(dir_st);
  const std::string file_writers = who_else_writes(st);
  if (!dir_writers.empty() || !file_writers.empty()) {
    report(Status::fail, check,
           (dir_writers.empty() ? path + " is " + file_writers
                                : result.dir + " is " + dir_writers) +
               ": whoever can change it runs code in every service that "
               "accepts tickets; make it root's, mode 0644 (directory 0755)");
    return result;
  }
  result.module = path;
  report(Status::ok, check,
         where + " holds " + kModuleFile + ", readable (mode " +
             octal_mode(st.st_mode) + ", " + std::to_string(st.st_size) +
             " bytes)");
  return result;
}

// --- Check 2: loading the module --------------------------------------------

struct Loaded {
  SessionOpenFn open = nullptr;
  SessionCloseFn close = nullptr;
  std::string kvex; // the libkvex.so.0 file the loader took
};

std::string loader_failure_advice(const std::string &message,
                                  const std::string &module) {
  const bool kvex_missing =
      message.find(kKvexFile) != std::string::npos &&
      message.find("cannot open shared object file") != std::string::npos;
  if (kvex_missing)
    return std::string("the agent's client library ") + kKvexFile +
           " is missing (the module looks for it in " QRL_KVEX_RUNPATH
           "). The Kerberos library then fails to load the module at every "
           "accept: logins go on and nothing is delivered; and a "
           "multi-threaded service that forks while another thread loads "
           "it can hit a loader assertion in the child (seen with glibc "
           "2.36). The module belongs only on hosts that have the agent: "
           "install the agent, or remove " +
           module;
  if (message.find("undefined symbol") != std::string::npos)
    return "a function the module calls is missing: a qrl... function means "
           "the libkvex.so.0 found is not the agent's (or not the version "
           "the module needs), a krb5_... one that this libkrb5 is too old. "
           "The library fails the same way at every accept and nothing is "
           "delivered; install the agent's library, or remove " +
           module;
  return "the Kerberos library fails the same way at every accept and "
         "nothing is delivered; fix what the loader names, or remove " +
         module;
}

// The other files of the plug-in directory that the library would take for
// a second qrl_pac: it opens every file there (RTLD_NOW | RTLD_LOCAL) and
// reads its table, so this does the same. A symlink to qrl_pac.so counts:
// the library gets the table twice through it.
std::vector<std::string> other_files_named_qrl_pac(const PluginDir &dir) {
  std::vector<std::string> found;
  DIR *d = opendir(dir.dir.c_str());
  if (d == nullptr)
    return found;
  std::vector<std::string> names;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != kModuleFile)
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    const std::string path = dir.dir + "/" + name;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      (void)dlerror();
      continue;
    }
    const auto *table = static_cast<const AuthdataTable *>(
        dlsym(handle, "authdata_client_0"));
    if (table != nullptr && table->name != nullptr &&
        std::strcmp(table->name, kModuleName) == 0)
      found.push_back(name);
  }
  return found;
}

Loaded check_module(const PluginDir &dir) {
  const std::string check = "module";
  Loaded loaded;
  if (dir.module.empty()) {
    report(Status::skip, check,
           "there is no module file to load (see the plug-in directory line)");
    return loaded;
  }
  (void)dlerror();
  void *handle = dlopen(dir.module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *e = dlerror();
    const std::string message = e != nullptr ? e : "no message";
    report(Status::fail, check,
           "the loader cannot load " + dir.module + ": " + message + "; " +
               loader_failure_advice(message, dir.module));
    return loaded;
  }
  // The handle is never closed: the library keeps its modules mapped too
  // (RTLD_NODELETE), and the session check calls into its libkvex.so.0.

  // Through the module's handle dlsym searches the module and then its
  // dependencies: these are the functions the module itself calls.
  void *open_fn = dlsym(handle, "qrlSessionOpen");
  void *close_fn = dlsym(handle, "qrlSessionClose");
  Dl_info info{};
  if (open_fn != nullptr && close_fn != nullptr &&
      dladdr(open_fn, &info) != 0 && info.dli_fname != nullptr) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    loaded.open = reinterpret_cast<SessionOpenFn>(open_fn);
    loaded.close = reinterpret_cast<SessionCloseFn>(close_fn);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    loaded.kvex = info.dli_fname;
  }

  const auto *table = static_cast<const AuthdataTable *>(
      dlsym(handle, "authdata_client_0"));
  if (table == nullptr) {
    report(Status::fail, check,
           dir.module + " loads but has no table authdata_client_0: the "
                        "library ignores it; it is not a qrl_pac module, "
                        "install the module's own file");
    return loaded;
  }
  if (table->name == nullptr || std::strcmp(table->name, kModuleName) != 0) {
    report(Status::fail, check,
           dir.module + "'s table is named " +
               (table->name == nullptr ? std::string("(null)")
                                       : "'" + std::string(table->name) + "'") +
               ", not qrl_pac: it is another module under our file name; "
               "install the module's own file");
    return loaded;
  }
  bool claims_pac = false;
  std::string types;
  for (const krb5_authdatatype *t = table->ad_type_list;
       t != nullptr && *t != 0; ++t) {
    claims_pac = claims_pac || *t == kPacType;
    types += (types.empty() ? "" : ", ") + std::to_string(*t);
  }
  if (!claims_pac) {
    report(Status::fail, check,
           dir.module + "'s table claims types [" + types +
               "], not 128 (PAC): the library never hands it a PAC; install "
               "the module's own file");
    return loaded;
  }
  const std::vector<std::string> copies = other_files_named_qrl_pac(dir);
  if (!copies.empty()) {
    std::string names;
    for (const auto &c : copies)
      names += (names.empty() ? "" : ", ") + c;
    report(Status::fail, check,
           dir.dir + " also holds " + names +
               ", whose table is named qrl_pac too: the library loads "
               "every file in that directory, so it runs the module twice "
               "and each PAC is delivered twice; remove " +
               names);
    return loaded;
  }
  if (loaded.open == nullptr) {
    report(Status::fail, check,
           dir.module + " loads but the agent's session functions "
                        "(qrlSessionOpen, qrlSessionClose) are not among its "
                        "libraries: install the agent's libkvex.so.0");
    return loaded;
  }
  report(Status::ok, check,
         std::string(kModuleFile) + " loads (RTLD_NOW | RTLD_LOCAL) with " +
             kKvexFile + " from " + loaded.kvex +
             "; table authdata_client_0 is named qrl_pac and claims type "
             "128");
  return loaded;
}

// --- Check 3: a session with the agent ---------------------------------------

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_to = false; // --as: take on the user's ids in the child
};

std::string user_label(const User &u) { return "agent session as " + u.name; }

// "uid U, gid G, groups a,b" of the calling process.
std::string identity() {
  std::string text = "uid " + std::to_string(getuid()) + ", gid " +
                     std::to_string(getgid()) + ", groups ";
  std::vector<gid_t> groups(
      static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (std::find(groups.begin(), groups.end(), getgid()) == groups.end())
    groups.insert(groups.begin(), getgid());
  std::string names;
  for (const gid_t g : groups) {
    const group *gr = getgrgid(g);
    names += (names.empty() ? "" : ",") +
             (gr != nullptr ? std::string(gr->gr_name) : std::to_string(g));
  }
  return text + names;
}

// What a failed qrlSessionOpen means (as the stand-in library means its
// results) and what to do about it.
std::string meaning(int rc, const std::string &user) {
  switch (-rc) {
  case ENOENT:
    return "the agent's socket is absent: the agent is not running here; "
           "start it (and install it, if it is not)";
  case EACCES:
    return user +
           " may not use the agent's socket (permission on the socket "
           "or its directory): give " +
           user +
           " or one of its groups access to it, then restart the services "
           "running as " +
           user + " so they have the group";
  case EPERM:
    return "the socket there is not the agent's (wrong owner, not a socket, "
           "or the listening process does not run as the agent's user): "
           "see what listens there and restart the agent";
  case ETIMEDOUT:
    return "the agent did not answer within the client library's deadline: "
           "it is hung or overloaded, and every login waits this long; look "
           "at the agent's log and restart it";
  case ECONNREFUSED:
    return "a socket with no agent behind it (left by an agent that "
           "stopped): start the agent";
  case ECONNABORTED:
    return "the agent refused " + user +
           ": it is not on the agent's allow list; allow " + user +
           " (or one of its groups) in the agent's configuration and "
           "restart the agent";
  case ECONNRESET:
    return "the agent closed the connection before it answered: look at "
           "the agent's log";
  case EPROTO:
    return "what answered on the socket does not speak the agent's "
           "protocol: see what listens there and restart the agent";
  case ESRCH:
    return "the client library does not know the agent's user: check the "
           "agent's installation";
  default:
    return "see the agent's documentation for this result";
  }
}

std::string result_name(int rc) {
  if (rc >= 0)
    return std::to_string(rc);
  const char *name = strerrorname_np(-rc);
  return std::to_string(rc) + " (" +
         (name != nullptr ? std::string("-") + name + ": " : "") +
         errno_text(-rc) + ")";
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<double>(ts.tv_sec) * 1000.0) +
         (static_cast<double>(ts.tv_nsec) / 1e6);
}

std::string millis(double ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  return buf;
}

// In the child: becomes u (for --as), then runs the session; the line's
// status letter and text go to out.
std::string session_in_child(const User &u, const Loaded &loaded,
                             const PluginDir &dir) {
  if (u.switch_to) {
    if (initgroups(u.name.c_str(), u.gid) != 0)
      return "F cannot take on the groups of " + u.name +
             " (initgroups: " + errno_text(errno) + ")";
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0)
      return "F cannot become " + u.name + " (" + errno_text(errno) + ")";
  }
  const std::string who = identity();
  if (u.switch_to) {
    // The library loads the module afresh in each service's processes: the
    // files must be readable to the service's user.
    for (const std::string &file : {dir.module, loaded.kvex}) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::string text = "F " + u.name;
        text += " cannot read " + file + " (" + errno_text(errno) + ")";
        text += ": the Kerberos library cannot load the module in ";
        text += u.name + "'s processes, nothing of theirs is delivered; ";
        text += "make it readable by all (mode 0644, directories 0755) (";
        text += who + ")";
        return text;
      }
      close(fd);
    }
  }
  qrl_session *session = nullptr;
  const double start = now_ms();
  const int rc = loaded.open(kProtocol, kChannel, &session);
  const double took = now_ms() - start;
  if (session == nullptr)
    return "F qrlSessionOpen returned " + result_name(rc) + " after " +
           millis(took) + ": " + meaning(rc, u.name) + " (" + who + ")";
  const int closed = loaded.close(session);
  std::string text = "O opened in " + millis(took) +
                     " and closed, nothing delivered (" + who + ")";
  if (rc != 0)
    text += " (qrlSessionOpen returned " + result_name(rc) + " with a session)";
  if (closed != 0)
    text += " (qrlSessionClose returned " + result_name(closed) + ")";
  return text;
}

void check_session(const User &u, const Loaded &loaded, const PluginDir &dir) {
  const std::string check = user_label(u);
  if (loaded.open == nullptr) {
    report(Status::skip, check,
           "the agent's client library did not load with the module (see the "
           "module line)");
    return;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report(Status::fail, check, "cannot make a pipe: " + errno_text(errno));
    return;
  }
  (void)std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    report(Status::fail, check, "cannot fork: " + errno_text(errno));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string line = session_in_child(u, loaded, dir);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n =
          write(pipe_fds[1], line.data() + done, line.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string line;
  bool hung = false;
  const double deadline = now_ms() + kSessionLimitMs;
  for (;;) {
    const double left = deadline - now_ms();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    char buf[1024];
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (hung)
    (void)kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) {
    report(Status::fail, check,
           "the agent's client library did not return within " +
               std::to_string(kSessionLimitMs / 1000) +
               " s: logins wait as long; look at the agent's log and "
               "restart it");
    return;
  }
  if (line.size() < 2) {
    const std::string how =
        WIFSIGNALED(status)
            ? "was killed by signal " + std::to_string(WTERMSIG(status))
            : "ended without an answer";
    report(Status::fail, check,
           "the check's child process " + how +
               " in the agent's client library: services would crash the "
               "same way; report it to the agent's maker");
    return;
  }
  report(line[0] == 'O' ? Status::ok : Status::fail, check, line.substr(2));
}

[[noreturn]] void usage_error(const std::string &message) {
  (void)std::fprintf(stderr, "qrl-pac-check: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<User> users;
  {
    User me;
    me.uid = getuid();
    me.gid = getgid();
    const passwd *pw = getpwuid(me.uid);
    me.name = pw != nullptr ? pw->pw_name : "uid " + std::to_string(me.uid);
    users.push_back(me);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg != "--as")
      usage_error("unknown argument '" + std::string(arg) + "'");
    if (i + 1 >= argc)
      usage_error("--as needs a user name");
    const char *name = argv[++i];
    if (geteuid() != 0)
      usage_error("--as needs root: it checks the session in a child that "
                  "takes on the user's uid and groups; run it as root, or "
                  "without --as to check as yourself");
    const passwd *pw = getpwnam(name);
    if (pw == nullptr)
      usage_error(std::string("--as: no user named '") + name +
                  "' on this host");
    User u;
    u.name = pw->pw_name;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.switch_to = true;
    const bool seen =
        std::any_of(users.begin(), users.end(),
                    [&](const User &o) { return o.name == u.name; });
    if (!seen)
      users.push_back(u);
  }

  const PluginDir dir = check_plugin_dir();
  const Loaded loaded = check_module(dir);
  std::string names;
  for (const User &u : users) {
    check_session(u, loaded, dir);
    names += (names.empty() ? "" : ", ") + u.name;
  }
  if (failures == 0) {
    (void)std::printf("result: logins accepted here reach the agent "
                      "(checked as %s)\n",
                      names.c_str());
    return 0;
  }
  (void)std::printf("result: logins accepted here do not all reach the agent: "
                    "see the FAIL lines\n");
  return 1;
}
