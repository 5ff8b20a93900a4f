// qrl-pac-check: will logins accepted on this host reach the directory agent?
//
// The module is silent by design: a login succeeds whether or not its PAC
// reached the agent. This command looks at the host the way the Kerberos
// library and the agent's client library will, and prints one line per
// check (ok, FAIL, warn or skip) with what it found and, on failure, what to
// do:
//
//  1. plug-in directory: the authorization-data plug-in directory compiled
//     into the Kerberos library this process uses holds qrl_pac.so, and only
//     root can change anything the library would load from there: every
//     directory from / down to it, every file in it, and whatever a symlink
//     there leads to (every directory on the way too);
//  2. access for service users: every user can read the module and the
//     agent's client library (services run as www-data, postgres, ...);
//  3. module: qrl_pac.so loads as the library loads it (RTLD_NOW |
//     RTLD_LOCAL) in a process that links libkrb5, its table
//     authdata_client_0 is named qrl_pac and claims type 128, and no other
//     file in the directory has a table of that name (read from the files,
//     not loaded);
//  4. module where libkrb5 is private: it also loads in a process that
//     opened libkrb5 RTLD_LOCAL itself, as PAM, Cyrus SASL, Python and Perl
//     do;
//  5. running processes: no process maps a copy of the module other than the
//     file now at its path (an upgrade reaches a service when it restarts);
//  6. client library settings: the agent's socket and the other settings the
//     client library reads, and where each came from (a warn line when they
//     come from this command's own environment);
//  7. agent session: a session with the agent opens and closes, with the
//     functions of the libkvex.so.0 that the module loads and the module's
//     own arguments, as the invoking user and as each --as USER (in a forked
//     child with that user's uid, gid and groups). Nothing is delivered.
//
// It runs as root and trusts nothing it inspects: nothing is loaded before
// the path checks pass, the other files of the directory are only read, and
// every load happens in a child with a time limit. A check that needs what
// an earlier one failed to find is skipped; a skip therefore always comes
// with a FAIL. Exit status: 0 when no check failed (warn lines included), 1
// when one failed, 2 on a usage error.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <krb5/krb5.h>

#include "agent_client"
#include "authdata_client_table.h"
#include "check_clock.h"
#include "check_elf.h"
#include "check_login.h"
#include "qrl_posix.h"

#ifndef QRL_KVEX_RUNPATH
#error "QRL_KVEX_RUNPATH (the module's run path) must be defined by the build"
#endif
#ifndef QRL_VERSION
#error "QRL_VERSION (the project's version) must be defined by the build"
#endif

namespace {

using qrl_check::identity;
using qrl_check::millis;
using qrl_check::now_ms;

constexpr const char *kUsage =
    "usage: qrl-pac-check [--as USER]... [--login [--keytab KEYTAB]\n"
    "                     [--principal PRINCIPAL]]\n"
    "       qrl-pac-check --version | --help\n"
    "Checks whether logins accepted on this host reach the directory agent,\n"
    "one line per check (ok, FAIL, warn or skip):\n"
    "  plug-in directory  the Kerberos library's authorization-data plug-in\n"
    "                     directory (compiled into the libkrb5 this command\n"
    "                     runs with) holds qrl_pac.so, and only root can\n"
    "                     change the directories, files and links there\n"
    "  access for service users\n"
    "                     every user can read the module and libkvex.so.0\n"
    "  module             qrl_pac.so loads as the library loads it, with the\n"
    "                     agent's client library libkvex.so.0, its table is\n"
    "                     named qrl_pac and claims PAC data (type 128), and\n"
    "                     no other file there has a table of that name\n"
    "  module where libkrb5 is private\n"
    "                     it also loads where libkrb5 was opened privately\n"
    "                     (PAM's pam_krb5, Cyrus SASL, Python, Perl)\n"
    "  running processes  no process still maps an older copy of the module\n"
    "  client library settings\n"
    "                     the agent's socket and the client library's other\n"
    "                     settings, and where each came from\n"
    "  agent session      a session with the agent opens and closes (nothing\n"
    "                     is delivered), as the user running this command\n"
    "                     and as each USER given with --as\n"
    "  login              (with --login) a service ticket for PRINCIPAL from\n"
    "                     the realm's KDC, with the keytab's key, accepted\n"
    "                     through krb5_rd_req as root and as each USER: does\n"
    "                     it carry a PAC, does it verify, what it holds; the\n"
    "                     module then delivers that PAC like any login's\n"
    "Options:\n"
    "  --as USER   also check the session as USER (a name or a uid), with\n"
    "              USER's groups as a service running as USER has them\n"
    "              (root only; repeat it for each service user, e.g.\n"
    "              --as www-data --as postgres)\n"
    "  --version   print the version\n"
    "  --login     also log in for real (root only; needs the realm's KDC)\n"
    "  --keytab KEYTAB        the keytab for --login (default: the Kerberos\n"
    "              library's default keytab, usually /etc/krb5.keytab)\n"
    "  --principal PRINCIPAL  the service principal for --login (default:\n"
    "              the keytab's first host/... principal)\n"
    "  --help      print this help\n"
    "Exit status: 0 when no check failed, 1 when one failed, 2 on a usage\n"
    "error. A skip means a check could not apply because an earlier one\n"
    "failed; a warn line does not change the exit status.\n";

constexpr const char *kModuleFile = "qrl_pac.so";
constexpr const char *kModuleName = "qrl_pac";
constexpr const char *kKvexFile = "libkvex.so.0";
constexpr const char *kPrivateLoader = "qrl-pac-load-private";
constexpr std::string_view kDirSuffix = "/krb5/plugins/authdata";
constexpr krb5_authdatatype kPacType = KRB5_AUTHDATA_WIN2K_PAC;
// The flags the Kerberos library opens its plug-ins with.
constexpr int kPluginFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
// How long loading the module may take before it counts as hung.
constexpr int kLoadLimitMs = 10000;
// How long a session check may take, beyond the client library's own
// deadline, before it counts as hung.
constexpr int kSessionLimitMs = 30000;
// How many symlinks a path may go through.
constexpr int kMaxLinks = 40;

// The library's authorization-data client table; the check reads only its
// name and type list.
using AuthdataTable = krb5plugin_authdata_client_ftable_v0;

using SessionOpenFn = int (*)(int32_t, int32_t, qrl_session **);
using SessionCloseFn = int (*)(qrl_session *);

enum class Status { ok, fail, warn, skip };

int failures = 0;
int warnings = 0;

void report(Status status, const std::string &check, const std::string &text) {
  const char *word = "ok  ";
  if (status == Status::fail) {
    word = "FAIL";
    ++failures;
  } else if (status == Status::warn) {
    word = "warn";
    ++warnings;
  } else if (status == Status::skip) {
    word = "skip";
  }
  (void)std::printf("%s %s: %s\n", word, check.c_str(), text.c_str());
  (void)std::fflush(stdout);
}

using qrl_posix::errno_text;

std::string octal_mode(mode_t mode) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o",
                      static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string join(const std::vector<std::string> &parts,
                 const std::string &sep = ", ") {
  std::string all;
  for (const auto &p : parts)
    all += (all.empty() ? "" : sep) + p;
  return all;
}

std::string signal_name(int sig) {
  const char *abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev)
                           : "signal " + std::to_string(sig);
}

std::string user_name_of(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  return pw != nullptr ? std::string(pw->pw_name)
                       : "uid " + std::to_string(uid);
}

// --- Children with a time limit ---------------------------------------------

// How a child ended, and what it wrote to its pipe.
struct ChildEnd {
  enum class Kind { exited, signaled, stopped, timed_out } kind = Kind::exited;
  int code = 0; // exit status, or the signal that ended or stopped it
  std::string output;
};

// Reads the child's pipe (closing it) and reaps the child. A child that is
// stopped, or still running after limit_ms, is killed (SIGKILL) and reaped.
ChildEnd wait_child(pid_t pid, int fd, int limit_ms) {
  ChildEnd end;
  const double deadline = now_ms() + limit_ms;
  bool open_pipe = true;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid) {
      if (WIFSTOPPED(status)) {
        end.kind = ChildEnd::Kind::stopped;
        end.code = WSTOPSIG(status);
        (void)kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      end.kind = WIFSIGNALED(status) ? ChildEnd::Kind::signaled
                                     : ChildEnd::Kind::exited;
      end.code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (now_ms() >= deadline) {
      (void)kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      end.kind = ChildEnd::Kind::timed_out;
      break;
    }
    if (!open_pipe) {
      (void)poll(nullptr, 0, 20);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[1024];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0)
        end.output.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        open_pipe = false;
    }
  }
  // The child is gone: what it wrote is all in the pipe.
  if (open_pipe) {
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[1024];
    for (ssize_t n = read(fd, buf, sizeof buf); n > 0;
         n = read(fd, buf, sizeof buf))
      end.output.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return end;
}

void write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Forks; the child runs body(write end of a pipe) and exits 0. Returns the
// child's end, or nullopt (errno set) when no child could be started.
template <typename Body>
std::optional<ChildEnd> in_child(int limit_ms, const Body &body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  (void)std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return wait_child(pid, fds[0], limit_ms);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

// --- Who can change a path --------------------------------------------------

// "owned by uid N" or "writable by group or others" when someone other than
// root could change st's file; empty when only root can.
std::string who_else_writes(const struct stat &st) {
  if (st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + " (" +
           user_name_of(st.st_uid) + "), not root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others (mode " + octal_mode(st.st_mode) + ")";
  return "";
}

// A path followed the way the kernel follows it, with every directory and
// link on the way looked at (lstat, never opened).
struct Walk {
  std::string problem;  // someone other than root can change what it names
  std::string resolved; // the file it names, every link followed
  struct stat st {};    // of resolved, when it exists
  bool exists = false;
  std::string unreadable; // the first place that keeps other users out
};

// Follows path component by component from /. A directory on the way must
// be root's and writable by root alone, except that a root-owned sticky
// directory (such as /tmp) may be writable by others when what is in it is
// root's: the sticky bit keeps others from renaming or removing it. A
// symlink's target is followed from the directory the link is in, or from /,
// with every component looked at the same way.
Walk walk_path(const std::string &path) {
  Walk w;
  std::vector<std::string> todo; // components left, last first
  const auto push_components = [&](const std::string &p) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(p);
    while (std::getline(in, part, '/'))
      if (!part.empty() && part != ".")
        parts.push_back(part);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(path);
  std::string current = "/";
  bool sticky_parent = false; // the directory holding the next entry
  int links = 0;
  struct stat st {};
  if (lstat("/", &st) != 0) {
    w.problem = "/ cannot be looked at (" + errno_text(errno) + ")";
    return w;
  }
  const auto check_dir = [&](const std::string &dir,
                             const struct stat &d) -> bool {
    if (d.st_uid != 0) {
      w.problem = dir + " is " + who_else_writes(d);
      return false;
    }
    sticky_parent = false;
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if ((d.st_mode & S_ISVTX) == 0) {
        w.problem = dir + " is " + who_else_writes(d);
        return false;
      }
      sticky_parent = true;
    }
    if (w.unreadable.empty() && (d.st_mode & S_IXOTH) == 0)
      w.unreadable = "directory " + dir + " is mode " + octal_mode(d.st_mode) +
                     " (others cannot enter it)";
    return true;
  };
  if (!check_dir("/", st))
    return w;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == "..") {
      const size_t slash = current.find_last_of('/');
      current = slash == 0 ? "/" : current.substr(0, slash);
      if (lstat(current.c_str(), &st) != 0 || !check_dir(current, st))
        return w;
      continue;
    }
    std::string next = current == "/" ? "/" : current + "/";
    next += name;
    if (lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        w.resolved = next;
        for (auto it = todo.rbegin(); it != todo.rend(); ++it)
          w.resolved += "/" + *it;
        return w; // it is not there; the caller says so
      }
      w.problem = next + " cannot be looked at (" + errno_text(errno) + ")";
      return w;
    }
    if (sticky_parent && st.st_uid != 0) {
      w.problem = next + " is owned by uid " + std::to_string(st.st_uid) +
                  " (" + user_name_of(st.st_uid) + ") in " +
                  std::string(current) + ", which others may write to";
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        w.problem = path + " goes through too many symlinks";
        return w;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) {
        w.problem = next + " cannot be read (" + errno_text(errno) + ")";
        return w;
      }
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        current = "/";
        if (lstat("/", &st) != 0 || !check_dir("/", st))
          return w;
      }
      push_components(target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!check_dir(next, st))
        return w;
      current = next;
      continue;
    }
    if (!todo.empty()) {
      w.problem = next + " is not a directory";
      return w;
    }
    current = next;
  }
  // current is the file (or directory) the path names.
  w.resolved = current;
  if (lstat(current.c_str(), &st) != 0) {
    w.problem = current + " cannot be looked at (" + errno_text(errno) + ")";
    return w;
  }
  w.st = st;
  w.exists = true;
  if (!S_ISDIR(st.st_mode)) {
    const std::string others = who_else_writes(st);
    if (!others.empty()) {
      w.problem = current + " is " + others;
      return w;
    }
  }
  return w;
}

// "PATH" or "PATH (-> RESOLVED)" when links were followed.
std::string shown(const std::string &path, const Walk &w) {
  return w.resolved == path ? path : path + " (-> " + w.resolved + ")";
}

// --- Check 1: the plug-in directory -----------------------------------------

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

// The libkvex.so.0 the loader will take for the module: the first in
// LD_LIBRARY_PATH (the module's run path is a DT_RUNPATH, which comes
// after it), else the one in the run path; empty when neither has one (the
// loader then looks only in the system's library directories).
std::string kvex_the_loader_takes() {
  const char *ld_path = std::getenv("LD_LIBRARY_PATH");
  if (ld_path != nullptr) {
    std::string dirs = ld_path;
    size_t start = 0;
    for (;;) {
      const size_t colon = dirs.find_first_of(":;", start);
      std::string d =
          dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                        : colon - start);
      if (d.empty())
        d = ".";
      std::string candidate = d + "/" + kKvexFile;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0)
        return candidate;
      if (colon == std::string::npos)
        break;
      start = colon + 1;
    }
  }
  const std::string in_runpath =
      std::string(QRL_KVEX_RUNPATH) + "/" + kKvexFile;
  struct stat st {};
  return lstat(in_runpath.c_str(), &st) == 0 ? in_runpath : "";
}

// What the library does with a file there that is not a regular file: it
// dlopen()s every entry of the directory at every accept.
std::string non_regular_problem(const std::string &path,
                                const struct stat &st) {
  if (S_ISFIFO(st.st_mode))
    return path +
           " is a FIFO: the library opens every file there at each accept, "
           "and opening a FIFO waits for a writer, so every login hangs there";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return path +
           " is a device: the library opens every file there at each accept, "
           "and opening a device can block or act on the device";
  if (S_ISSOCK(st.st_mode))
    return path + " is a socket: the library tries to load it at each accept";
  if (S_ISDIR(st.st_mode))
    return path +
           " is a directory: the library tries to load it at each accept";
  return path + " is not a regular file: the library tries to load it at "
                "each accept";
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
    report(Status::fail, check,
           result.library +
               " holds several authorization-data plug-in directories (" +
               join(dirs) +
               "); the check cannot tell which one the library "
               "reads");
    return result;
  }
  result.dir = dirs[0];
  const std::string where =
      result.dir + " (compiled into " + result.library + ")";
  const std::string trust_advice =
      ": whoever can change it runs code in every service that accepts "
      "tickets (and in this check, as root); the check loads nothing from "
      "there. Make every directory from / down root's and writable by root "
      "alone (mode 0755), and every file there root's (mode 0644)";

  // The directory itself, and every directory above it.
  const Walk dir_walk = walk_path(result.dir);
  if (!dir_walk.problem.empty()) {
    report(Status::fail, check, dir_walk.problem + trust_advice);
    return result;
  }
  if (!dir_walk.exists) {
    report(Status::fail, check,
           where + " does not exist, so no qrl_pac.so is loaded: install the "
                   "module there");
    return result;
  }

  // Every entry, as the library will meet it.
  DIR *d = opendir(dir_walk.resolved.c_str());
  if (d == nullptr) {
    report(Status::fail, check,
           "cannot list " + result.dir + " (" + errno_text(errno) + ")");
    return result;
  }
  std::vector<std::string> names;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> owner_problems;
  std::vector<std::string> type_problems;
  bool have_module = false;
  for (const auto &name : names) {
    const std::string path = result.dir + "/" + name;
    const Walk w = walk_path(path);
    if (!w.problem.empty()) {
      owner_problems.push_back(
          w.problem.rfind(path, 0) == 0 ? w.problem : path + ": " + w.problem);
      continue;
    }
    if (!w.exists) {
      if (name == kModuleFile) {
        type_problems.push_back(path + " is a symlink to " + w.resolved +
                                ", which does not exist");
      }
      continue; // a dangling link: the library's dlopen fails at once
    }
    if (!S_ISREG(w.st.st_mode)) {
      type_problems.push_back(non_regular_problem(shown(path, w), w.st));
      continue;
    }
    if (name == kModuleFile) {
      have_module = true;
      result.module_walk = w;
    } else {
      result.others.push_back(name);
    }
  }
  if (!owner_problems.empty()) {
    report(Status::fail, check, join(owner_problems, "; ") + trust_advice);
    return result;
  }
  if (!type_problems.empty()) {
    report(Status::fail, check,
           join(type_problems, "; ") + ". Remove it; the check loads "
                                       "nothing from there until then");
    return result;
  }
  if (!have_module) {
    report(Status::fail, check,
           where + " holds no " + kModuleFile +
               ": the library loads no module of ours, nothing is "
               "delivered; install the module there");
    return result;
  }
  const std::string path = result.dir + "/" + kModuleFile;

  // The client library the module will load, checked the same way.
  result.kvex = kvex_the_loader_takes();
  if (!result.kvex.empty()) {
    result.kvex_walk = walk_path(result.kvex);
    if (!result.kvex_walk.problem.empty()) {
      report(Status::fail, check,
             "the agent's client library " +
                 shown(result.kvex, result.kvex_walk) +
                 ", which the module loads: " + result.kvex_walk.problem +
                 ": whoever can change it runs code in every service that "
                 "accepts tickets; the check loads nothing. Make it and "
                 "every directory above it root's and writable by root "
                 "alone");
      return result;
    }
    if (result.kvex_walk.exists && !S_ISREG(result.kvex_walk.st.st_mode)) {
      report(Status::fail, check,
             "the agent's client library " +
                 shown(result.kvex, result.kvex_walk) +
                 " is not a regular file; the check loads nothing");
      return result;
    }
  }
  result.module = path;
  result.trusted = true;
  const struct stat &st = result.module_walk.st;
  report(Status::ok, check,
         where + " holds " + kModuleFile +
             (result.module_walk.resolved != path
                  ? " (-> " + result.module_walk.resolved + ")"
                  : "") +
             " (mode " + octal_mode(st.st_mode) + ", " +
             std::to_string(st.st_size) + " bytes); only root can change it, " +
             (names.size() > 1
                  ? "the " + std::to_string(names.size() - 1) + " other file" +
                        (names.size() > 2 ? "s" : "") + " there, "
                  : "") +
             "and the directories above them");
  return result;
}

// --- Check 2: who can read the module ---------------------------------------

void check_access(const PluginDir &dir) {
  const std::string check = "access for service users";
  if (!dir.trusted) {
    report(Status::skip, check,
           "the module's files were not checked (see the plug-in directory "
           "line)");
    return;
  }
  std::vector<std::string> problems;
  const auto look = [&](const std::string &path, const Walk &w) {
    if (!w.unreadable.empty())
      problems.push_back(shown(path, w) + ": " + w.unreadable);
    else if ((w.st.st_mode & S_IROTH) == 0)
      problems.push_back(shown(path, w) + " is mode " +
                         octal_mode(w.st.st_mode) + " (others cannot read it)");
  };
  look(dir.module, dir.module_walk);
  if (dir.kvex_walk.exists)
    look(dir.kvex, dir.kvex_walk);
  if (!problems.empty()) {
    report(Status::fail, check,
           join(problems, "; ") +
               ": the library loads the module afresh in each service's "
               "processes, as the service's user, so services that do not "
               "run as root (Apache's www-data, PostgreSQL's postgres, ...) "
               "cannot load it and deliver nothing; make it readable by all "
               "(mode 0644, directories 0755)");
    return;
  }
  report(Status::ok, check,
         std::string(kModuleFile) +
             (dir.kvex_walk.exists ? " and " + std::string(kKvexFile) : "") +
             " are readable by every user");
}

// --- Checks 3 and 4: loading the module -------------------------------------

struct Loaded {
  bool ok = false;  // loads, the table is ours, the functions are there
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

// In a child: loads the module as the library does and writes what it
// found, one "key value" line each.
void load_in_child(const std::string &module, int out) {
  (void)dlerror();
  void *handle = dlopen(module.c_str(), kPluginFlags);
  if (handle == nullptr) {
    const char *e = dlerror();
    write_all(out,
              std::string("error ") + (e != nullptr ? e : "no message") + "\n");
    return;
  }
  std::string text = "loaded\n";
  // Through the module's handle dlsym searches the module and then its
  // dependencies: these are the functions the module itself calls.
  void *open_fn = dlsym(handle, "qrlSessionOpen");
  void *close_fn = dlsym(handle, "qrlSessionClose");
  Dl_info info{};
  if (open_fn != nullptr && close_fn != nullptr &&
      dladdr(open_fn, &info) != 0 && info.dli_fname != nullptr)
    text += std::string("kvex ") + info.dli_fname + "\n";
  const auto *table =
      static_cast<const AuthdataTable *>(dlsym(handle, "authdata_client_0"));
  if (table != nullptr) {
    text += "table\n";
    if (table->name != nullptr)
      text += std::string("name ") + table->name + "\n";
    std::string types;
    for (const krb5_authdatatype *t = table->ad_type_list;
         t != nullptr && *t != 0; ++t)
      types += (types.empty() ? "" : ",") + std::to_string(*t);
    text += "types " + types + "\n";
  }
  write_all(out, text);
}

// What a child that loaded a module and did not finish means.
std::string unfinished_load(const ChildEnd &end, const std::string &module) {
  switch (end.kind) {
  case ChildEnd::Kind::timed_out:
    return "loading " + module + " did not return within " +
           std::to_string(kLoadLimitMs / 1000) +
           " s (the check killed it): a constructor in it or in a library "
           "it needs never returns, and every service would hang the same "
           "way at its first login; install the module's own file";
  case ChildEnd::Kind::stopped:
    return "the child loading " + module + " was stopped (" +
           signal_name(end.code) +
           ") by someone else, and the check killed it; run the check again";
  case ChildEnd::Kind::signaled:
    return "the child loading " + module + " was killed by " +
           signal_name(end.code) +
           ": a constructor in it or in a library it needs crashes, and "
           "services would crash the same way at their first login";
  case ChildEnd::Kind::exited:
    break;
  }
  return "the child loading " + module + " ended without an answer";
}

std::map<std::string, std::string> key_values(const std::string &output) {
  std::map<std::string, std::string> kv;
  for (const auto &l : lines_of(output)) {
    const size_t space = l.find(' ');
    kv[l.substr(0, space)] =
        space == std::string::npos ? "" : l.substr(space + 1);
  }
  return kv;
}

// The other files of the plug-in directory that the library would take for
// a second qrl_pac: it opens every file there and reads its table. They are
// read, never loaded: their code is not run. A symlink to qrl_pac.so counts:
// the library gets the table twice through it.
std::vector<std::string> other_files_named_qrl_pac(const PluginDir &dir,
                                                   std::string &unreadable) {
  std::vector<std::string> found;
  for (const auto &name : dir.others) {
    const std::string path = dir.dir + "/" + name;
    const Walk w = walk_path(path);
    const int fd = open(w.resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                                O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      unreadable += (unreadable.empty() ? "" : ", ") + name;
      continue;
    }
    struct stat st {};
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_dev == w.st.st_dev && st.st_ino == w.st.st_ino;
    const qrl_check::ElfTable t =
        same ? qrl_check::read_authdata_table(fd) : qrl_check::ElfTable{};
    close(fd);
    if (!same) {
      unreadable += (unreadable.empty() ? "" : ", ") + name;
      continue;
    }
    if (t.has_table && (!t.name_known || t.name == kModuleName))
      found.push_back(name +
                      (t.name_known ? "" : " (its name cannot be read)"));
  }
  return found;
}

// " (qrl-pac VERSION, ARCH)" from the module file's package note, read from
// the file (not from what was loaded), or a word that it has none.
std::string module_version(const std::string &path) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return "";
  const qrl_check::ElfTable t = qrl_check::read_authdata_table(fd);
  close(fd);
  const std::string name =
      qrl_check::package_note_field(t.package_note, "name");
  const std::string version =
      qrl_check::package_note_field(t.package_note, "version");
  if (name.empty() || version.empty())
    return " (no package note: not a file of the qrl-pac package or of this "
           "project's build)";
  const std::string arch =
      qrl_check::package_note_field(t.package_note, "architecture");
  return " (" + name + " " + version + (arch.empty() ? "" : ", " + arch) + ")";
}

Loaded check_module(const PluginDir &dir) {
  const std::string check = "module";
  Loaded loaded;
  if (!dir.trusted) {
    report(Status::skip, check,
           "nothing is loaded from the plug-in directory until it passes "
           "(see the plug-in directory line)");
    return loaded;
  }
  const auto end =
      in_child(kLoadLimitMs, [&](int out) { load_in_child(dir.module, out); });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to load the module in: " + errno_text(errno));
    return loaded;
  }
  const auto kv = key_values(end->output);
  if (kv.count("error") != 0) {
    const std::string &message = kv.at("error");
    report(Status::fail, check,
           "the loader cannot load " + dir.module + ": " + message + "; " +
               loader_failure_advice(message, dir.module));
    return loaded;
  }
  if (end->kind != ChildEnd::Kind::exited || kv.count("loaded") == 0) {
    report(Status::fail, check, unfinished_load(*end, dir.module));
    return loaded;
  }
  if (kv.count("table") == 0) {
    report(Status::fail, check,
           dir.module + " loads but has no table authdata_client_0: the "
                        "library ignores it; it is not a qrl_pac module, "
                        "install the module's own file");
    return loaded;
  }
  const auto name = kv.find("name");
  if (name == kv.end() || name->second != kModuleName) {
    report(Status::fail, check,
           dir.module + "'s table is named " +
               (name == kv.end() ? std::string("(null)")
                                 : "'" + name->second + "'") +
               ", not qrl_pac: it is another module under our file name; "
               "install the module's own file");
    return loaded;
  }
  const std::string types = kv.count("types") != 0 ? kv.at("types") : "";
  bool claims_pac = false;
  std::istringstream type_list(types);
  for (std::string t; std::getline(type_list, t, ',');)
    claims_pac = claims_pac || t == std::to_string(kPacType);
  if (!claims_pac) {
    std::string shown_types = types;
    std::replace(shown_types.begin(), shown_types.end(), ',', ' ');
    report(Status::fail, check,
           dir.module + "'s table claims types [" + shown_types +
               "], not 128 (PAC): the library never hands it a PAC; install "
               "the module's own file");
    return loaded;
  }
  std::string unreadable;
  const std::vector<std::string> copies =
      other_files_named_qrl_pac(dir, unreadable);
  if (!copies.empty()) {
    const std::string names = join(copies);
    report(Status::fail, check,
           dir.dir + " also holds " + names +
               ", whose table is named qrl_pac too (read from the file, not "
               "loaded): the library loads every file in that directory, so "
               "it runs the module twice and each PAC is delivered twice; "
               "remove " +
               names);
    return loaded;
  }
  if (!unreadable.empty()) {
    report(Status::fail, check,
           "cannot read " + unreadable + " in " + dir.dir +
               " to see whose table it holds: the library loads it too");
    return loaded;
  }
  if (kv.count("kvex") == 0) {
    report(Status::fail, check,
           dir.module + " loads but the agent's session functions "
                        "(qrlSessionOpen, qrlSessionClose) are not among its "
                        "libraries: install the agent's libkvex.so.0");
    return loaded;
  }
  loaded.kvex = kv.at("kvex");
  if (!dir.kvex.empty() && loaded.kvex != dir.kvex &&
      loaded.kvex != dir.kvex_walk.resolved) {
    report(Status::fail, check,
           "the module loaded " + std::string(kKvexFile) + " from " +
               loaded.kvex + ", not the checked " + dir.kvex +
               ": something changed while the check ran; run it again");
    return loaded;
  }
  loaded.ok = true;
  report(Status::ok, check,
         std::string(kModuleFile) + module_version(dir.module_walk.resolved) +
             " loads (RTLD_NOW | RTLD_LOCAL, in a process that links "
             "libkrb5) with " +
             kKvexFile + " from " + loaded.kvex +
             "; table authdata_client_0 is named qrl_pac and claims type "
             "128; no other file there has a table named qrl_pac");
  return loaded;
}

// The private loader beside this program (the build tree), or where the
// package installs it (PREFIX/libexec/qrl-pac beside PREFIX/sbin).
std::string private_loader() {
  std::string self(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0)
    return "";
  self.resize(static_cast<size_t>(n));
  const std::string dir = self.substr(0, self.find_last_of('/'));
  const std::string prefix = dir.substr(0, dir.find_last_of('/'));
  for (const std::string &candidate :
       {dir + "/" + kPrivateLoader,
        prefix + "/libexec/qrl-pac/" + kPrivateLoader}) {
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

void check_private_load(const PluginDir &dir, const Loaded &loaded) {
  const std::string check = "module where libkrb5 is private";
  if (!loaded.ok) {
    report(Status::skip, check,
           "the module did not load in the ordinary way (see the module "
           "line)");
    return;
  }
  const std::string loader = private_loader();
  if (loader.empty()) {
    report(Status::fail, check,
           std::string("the check's own helper ") + kPrivateLoader +
               " is missing (beside qrl-pac-check or in "
               "PREFIX/libexec/qrl-pac): reinstall the package");
    return;
  }
  const auto end = in_child(kLoadLimitMs, [&](int out) {
    (void)dup2(out, STDOUT_FILENO);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0)
      (void)dup2(null, STDIN_FILENO);
    execl(loader.c_str(), kPrivateLoader, dir.library.c_str(),
          dir.module.c_str(), static_cast<char *>(nullptr));
    write_all(STDOUT_FILENO,
              "exec " + loader + ": " + errno_text(errno) + "\n");
    _exit(127);
  });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to load the module in: " + errno_text(errno));
    return;
  }
  const std::vector<std::string> lines = lines_of(end->output);
  const std::string first = lines.empty() ? "" : lines[0];
  if (end->kind == ChildEnd::Kind::exited && first == "ok") {
    report(Status::ok, check,
           std::string(kModuleFile) +
               " also loads where libkrb5 was opened RTLD_LOCAL (as PAM's "
               "pam_krb5, Cyrus SASL, Python and Perl open it)");
    return;
  }
  if (end->kind == ChildEnd::Kind::exited && first.rfind("error ", 0) == 0) {
    const std::string message = first.substr(6);
    std::string text =
        dir.module +
        " does not load in a process that opened libkrb5 itself RTLD_LOCAL, "
        "as PAM's pam_krb5 (su, login, sudo, display managers), Cyrus SASL "
        "(slapd, Postfix, Cyrus IMAP), Python and Perl do: " +
        message + "; logins through those hosts go on and deliver nothing";
    if (message.find("undefined symbol: krb5_") != std::string::npos)
      text += ". This file takes its Kerberos functions from the process's "
              "global scope instead of naming libkrb5.so.3 among its needed "
              "libraries, as modules built before that change did: install "
              "the current module";
    else
      text += "; fix what the loader names";
    report(Status::fail, check, text);
    return;
  }
  if (end->kind == ChildEnd::Kind::exited) {
    report(Status::fail, check,
           "the check's helper " + loader + " failed (exit status " +
               std::to_string(end->code) +
               "): " + (first.empty() ? "no output" : first));
    return;
  }
  report(Status::fail, check, unfinished_load(*end, dir.module));
}

// --- Check 5: running processes that map an older module ---------------------

// "MAJ:MIN INODE" as /proc/PID/maps shows the file mapped at addr in this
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

void check_processes(const PluginDir &dir) {
  const std::string check = "running processes";
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    report(Status::fail, check,
           "cannot list /proc (" + errno_text(errno) +
               "): the check cannot see which processes map the module");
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
      if (deleted || (!now_id.empty() && now_id != id))
        old.push_back(file + (deleted ? " (deleted)" : " (replaced since)"));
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
  }
  const std::string scope =
      geteuid() == 0
          ? ""
          : " (as uid " + std::to_string(geteuid()) +
                " the check sees only its own processes' maps; run it as "
                "root to see every service's)";
  if (!stale.empty()) {
    report(Status::fail, check,
           join(stale, "; ") +
               ": they still run the module they loaded before it was "
               "replaced; restart each to load the new module" +
               scope);
    return;
  }
  (void)dir;
  report(Status::ok, check,
         "no process maps an older copy of " + std::string(kModuleFile) + " (" +
             (mapping == 1 ? std::string("1 process maps")
                           : std::to_string(mapping) + " processes map") +
             " the current one)" + scope);
}

// --- Check 6: the client library's settings ---------------------------------

// The stand-in client library's settings (standins/kvex/README.md), read
// from this process's environment as the library reads them at each
// qrlSessionOpen.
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

bool all_digits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

Settings read_settings() {
  Settings s;
  s.all = {
      {"QRL_KVEX_SOCKET", "socket", "/run/quorral/kvex.sock", "", "", false},
      {"QRL_KVEX_TIMEOUT_MS", "deadline", "250", "", "", false},
      {"QRL_KVEX_AGENT_USER", "agent user", "root", "", "", false}};
  for (Setting &v : s.all) {
    const char *env = std::getenv(v.variable);
    v.value = v.fallback;
    v.source = "the client library's default";
    if (env == nullptr)
      continue;
    v.from_environment = true;
    const std::string text = env;
    bool valid = !text.empty();
    if (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS")
      valid = all_digits(text) && text.size() <= 6 && std::stol(text) >= 1 &&
              std::stol(text) <= 600000;
    if (valid) {
      v.value = text;
      v.source = std::string(v.variable) + " in this command's environment";
    } else {
      v.source = "the client library's default, since " +
                 std::string(v.variable) + "='" + text +
                 "' in this command's environment is not valid";
    }
  }
  s.socket = s.all[0].value;
  s.timeout_ms = std::stol(s.all[1].value);
  return s;
}

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_to = false; // --as: take on the user's ids in the child
  bool has_entry = true;  // in the user database (initgroups applies)
  std::string unknown;    // why there is no such user, for a FAIL line
};

void check_settings(const Settings &s, const std::vector<User> &users) {
  const std::string check = "client library settings";
  std::vector<std::string> parts;
  std::vector<std::string> from_env;
  for (const Setting &v : s.all) {
    std::string value = v.value;
    if (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS")
      value += " ms";
    parts.push_back(std::string(v.what) + " " + value + " (" + v.source + ")");
    // An agent that has root's own socket beside it: the library takes it
    // first for sessions as root or as the agent user.
    struct stat st {};
    if (std::string(v.variable) == "QRL_KVEX_SOCKET" &&
        lstat((value + ".root").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      parts.back() += ", root's socket " + value +
                      ".root beside it (sessions as root or as the agent "
                      "user go there first)";
    // Likewise a socket of the user's own, for each user checked that the
    // agent allows by name.
    if (std::string(v.variable) == "QRL_KVEX_SOCKET")
      for (const User &u : users) {
        const std::string own = value + ".uid." + std::to_string(u.uid);
        if (u.unknown.empty() && u.uid != 0 && lstat(own.c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode))
          parts.back() += ", " + u.name + "'s socket " + own +
                          " beside it (sessions as " + u.name +
                          " go there first)";
      }
    if (v.from_environment)
      from_env.push_back(std::string(v.variable) + "=" +
                         std::getenv(v.variable));
  }
  report(Status::ok, check, join(parts));
  if (from_env.empty())
    return;
  std::vector<std::string> defaults;
  for (const Setting &v : s.all)
    if (v.from_environment)
      defaults.push_back(
          std::string(v.what) + " " + v.fallback +
          (std::string(v.variable) == "QRL_KVEX_TIMEOUT_MS" ? " ms" : ""));
  const bool one = from_env.size() == 1;
  report(Status::warn, "environment",
         join(from_env) + (one ? " is" : " are") +
             " set in this command's environment: the sessions below use " +
             (one ? "it" : "them") +
             ", but services started by the init system do not have " +
             (one ? "it" : "them") + " unless their own configuration sets " +
             (one ? "it" : "them") +
             " (systemd: Environment= in the unit) and use " + join(defaults) +
             "; unset " + (one ? "it" : "them") +
             " to check what they get, or set " + (one ? "it" : "them") +
             " for every service that accepts tickets");
}

// --- Check 7: a session with the agent ---------------------------------------

std::string user_label(const User &u) { return "agent session as " + u.name; }

// What a failed qrlSessionOpen means (as the stand-in library means its
// results) and what to do about it.
std::string meaning(int rc, const std::string &user, const Settings &s) {
  const std::string socket = "the socket " + s.socket;
  switch (-rc) {
  case ENOENT:
    return "there is no socket " + s.socket +
           ": the agent is not running here, or listens elsewhere; start it "
           "(and install it, if it is not), or point the client library at "
           "its socket";
  case EACCES:
    return user + " may not use " + socket +
           " (permission on the socket or its directory): give " + user +
           " or one of its groups access to it, then restart the services "
           "running as " +
           user + " so they have the group";
  case EPERM:
    return socket +
           " is not the agent's (wrong owner, not a socket, or the listening "
           "process does not run as the agent's user): see what listens "
           "there and restart the agent";
  case ETIMEDOUT:
    return "the agent at " + s.socket +
           " did not answer within the client library's deadline: it is "
           "hung or overloaded, and every login waits this long; look at the "
           "agent's log and restart it";
  case ECONNREFUSED:
    return socket +
           " has no agent behind it (left by an agent that stopped): start "
           "the agent";
  case ECONNABORTED:
    return "the agent refused " + user +
           ": it is not on the agent's allow list; allow " + user +
           " (or one of its groups) in the agent's configuration and "
           "restart the agent";
  case EBUSY:
    return user +
           " already holds its share of the agent's connections (another "
           "process of " +
           user +
           " keeps many sessions open): each further login of its services "
           "delivers nothing while this lasts; find what holds them (the "
           "agent's log names the uid and pid), or raise the share in the "
           "agent's configuration (--user-share for the stand-in)";
  case ECONNRESET:
    return "the agent closed the connection before it answered: look at "
           "the agent's log";
  case EPROTO:
    return "what answered on " + socket +
           " does not speak the agent's protocol: see what listens there and "
           "restart the agent";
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

// The pipe the session child writes to, for its signal handler.
int note_fd = -1;

// In the session child: a signal sent by another process (kill, sigqueue,
// tgkill) is noted as "S signal pid uid" before the child ends by it, so the
// check can say who stopped the check rather than blame the agent. Signals
// the kernel raised for a fault, or the child raised itself (abort), are
// not noted.
void note_signal(int sig, siginfo_t *info, void * /*context*/) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != getpid()) {
    char buf[96];
    int n = 0;
    const auto put = [&](unsigned long v) {
      char digits[24];
      int k = 0;
      do {
        digits[k++] = static_cast<char>('0' + (v % 10));
        v /= 10;
      } while (v != 0 && k < 24);
      while (k > 0 && n < static_cast<int>(sizeof buf) - 1)
        buf[n++] = digits[--k];
    };
    buf[n++] = 'S';
    buf[n++] = ' ';
    put(static_cast<unsigned long>(sig));
    buf[n++] = ' ';
    put(static_cast<unsigned long>(info->si_pid));
    buf[n++] = ' ';
    put(static_cast<unsigned long>(info->si_uid));
    buf[n++] = '\n';
    (void)!write(note_fd, buf, static_cast<size_t>(n));
  }
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

void note_signals(int fd) {
  note_fd = fd;
  struct sigaction sa {};
  sa.sa_sigaction = note_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                        SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
                        SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
    (void)sigaction(sig, &sa, nullptr);
}

// In the child: becomes u (for --as), loads the module as the library loads
// it in u's services, then runs the session; the line's status letter and
// text go to out.
std::string session_in_child(const User &u, const PluginDir &dir,
                             const Loaded &loaded, const Settings &s, int out) {
  if (u.switch_to) {
    if (u.has_entry ? initgroups(u.name.c_str(), u.gid) != 0
                    : setgroups(0, nullptr) != 0)
      return "F cannot take on the groups of " + u.name + " (" +
             errno_text(errno) + ")";
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0)
      return "F cannot become " + u.name + " (" + errno_text(errno) + ")";
  }
  const std::string who = identity();
  if (u.switch_to) {
    // The library loads the module afresh in each service's processes: the
    // files must be readable to the service's user.
    for (const std::string &file : {dir.module, loaded.kvex}) {
      const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
  void *handle = dlopen(dir.module.c_str(), kPluginFlags);
  if (handle == nullptr) {
    const char *e = dlerror();
    return "F the module does not load as " + u.name + ": " +
           (e != nullptr ? e : "no message") + " (" + who + ")";
  }
  void *open_fn = dlsym(handle, "qrlSessionOpen");
  void *close_fn = dlsym(handle, "qrlSessionClose");
  if (open_fn == nullptr || close_fn == nullptr)
    return "F the agent's session functions are not among the module's "
           "libraries as " +
           u.name;
  write_all(out, "L\n");
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto open_session = reinterpret_cast<SessionOpenFn>(open_fn);
  const auto close_session = reinterpret_cast<SessionCloseFn>(close_fn);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  qrl_session *session = nullptr;
  const double start = now_ms();
  const int rc =
      open_session(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &session);
  const double took = now_ms() - start;
  if (session == nullptr)
    return "F qrlSessionOpen returned " + result_name(rc) + " after " +
           millis(took) + ": " + meaning(rc, u.name, s) + " (" + who + ")";
  const int closed = close_session(session);
  std::string text = "O opened in " + millis(took) +
                     " and closed, nothing delivered (" + who + ")";
  if (rc != 0)
    text += " (qrlSessionOpen returned " + result_name(rc) + " with a session)";
  if (closed != 0)
    text += " (qrlSessionClose returned " + result_name(closed) + ")";
  return text;
}

void check_session(const User &u, const PluginDir &dir, const Loaded &loaded,
                   const Settings &s) {
  const std::string check = user_label(u);
  if (!u.unknown.empty()) {
    report(Status::fail, check, u.unknown);
    return;
  }
  if (!loaded.ok) {
    report(Status::skip, check,
           "the module and the agent's client library did not load (see the "
           "module line)");
    return;
  }
  const int limit =
      kSessionLimitMs + kLoadLimitMs + static_cast<int>(s.timeout_ms);
  const auto end = in_child(limit, [&](int out) {
    note_signals(out);
    write_all(out, session_in_child(u, dir, loaded, s, out));
  });
  if (!end) {
    report(Status::fail, check, "cannot fork: " + errno_text(errno));
    return;
  }
  std::string answer;
  bool loaded_there = false;
  std::optional<std::vector<long>> sent; // signal, pid, uid
  for (const auto &l : lines_of(end->output)) {
    if (l == "L") {
      loaded_there = true;
    } else if (l.rfind("S ", 0) == 0) {
      std::istringstream in(l.substr(2));
      long sig = 0;
      long pid = 0;
      long uid = 0;
      if (in >> sig >> pid >> uid)
        sent = std::vector<long>{sig, pid, uid};
    } else if (l.size() >= 2 && (l[0] == 'O' || l[0] == 'F') && l[1] == ' ') {
      answer = l;
    }
  }
  const std::string as = u.switch_to ? " as " + u.name : "";
  const std::string not_agent =
      ": this says nothing about the agent; run the check again";
  if (!answer.empty() && end->kind == ChildEnd::Kind::exited) {
    report(answer[0] == 'O' ? Status::ok : Status::fail, check,
           answer.substr(2));
    return;
  }
  switch (end->kind) {
  case ChildEnd::Kind::stopped:
    report(Status::fail, check,
           "the check's child running" + as + " was stopped (" +
               signal_name(end->code) + ") by another process (one of " +
               u.name +
               "'s own, which may signal it, or root's), and the check "
               "killed it" +
               not_agent);
    return;
  case ChildEnd::Kind::timed_out:
    if (!loaded_there) {
      report(Status::fail, check,
             "loading the module" + as + " did not return within " +
                 std::to_string(limit / 1000) +
                 " s: a constructor in it or in a library it needs hangs");
      return;
    }
    report(Status::fail, check,
           "the agent's client library did not return within " +
               std::to_string(limit / 1000) +
               " s: logins wait as long; look at the agent's log and "
               "restart it");
    return;
  case ChildEnd::Kind::signaled:
    if (sent && (*sent)[0] == end->code) {
      report(Status::fail, check,
             "the check's child running" + as + " was killed by " +
                 signal_name(end->code) + " sent by " +
                 ((*sent)[1] > 0 ? "pid " + std::to_string((*sent)[1])
                                 : std::string("a process in another PID "
                                               "namespace")) +
                 " (" + user_name_of(static_cast<uid_t>((*sent)[2])) + ")" +
                 not_agent);
      return;
    }
    if (end->code == SIGKILL) {
      report(Status::fail, check,
             "the check's child running" + as +
                 " was killed (SIGKILL) from outside: by one of " + u.name +
                 "'s own processes, which may signal it, by root, or by the "
                 "kernel when memory ran out" +
                 not_agent);
      return;
    }
    report(Status::fail, check,
           "the check's child process was killed by " + signal_name(end->code) +
               " " +
               (loaded_there ? "in the agent's client library"
                             : "while it loaded the module") +
               ": services would crash the same way; report it to the "
               "agent's maker");
    return;
  case ChildEnd::Kind::exited:
    break;
  }
  report(Status::fail, check,
         "the check's child process ended without an answer (exit status " +
             std::to_string(end->code) + ")");
}

// --login (tools/check_login.cpp), as each user checked above.
void run_login_check(const qrl_check::LoginOptions &options,
                     const std::vector<User> &users, bool module_loads) {
  std::vector<qrl_check::LoginUser> as;
  as.reserve(users.size());
  for (const User &u : users)
    if (u.unknown.empty()) // an unknown --as user has its FAIL line already
      as.push_back({u.name, u.uid, u.gid, u.switch_to, u.has_entry});
  qrl_check::check_login(options, as, module_loads,
                         [](qrl_check::LoginStatus s, const std::string &check,
                            const std::string &text) {
                           report(s == qrl_check::LoginStatus::ok ? Status::ok
                                  : s == qrl_check::LoginStatus::fail
                                      ? Status::fail
                                      : Status::skip,
                                  check, text);
                         });
}

[[noreturn]] void usage_error(const std::string &message) {
  (void)std::fprintf(stderr, "qrl-pac-check: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// The user --as names: a name, or a uid (as the agent takes them). A uid
// without an entry in the user database is checked with that number as its
// gid too and no supplementary groups.
User as_user(const std::string &arg) {
  User u;
  u.switch_to = true;
  const passwd *pw = nullptr;
  const bool numeric = all_digits(arg) && arg.size() <= 10;
  if (numeric) {
    const unsigned long n = std::stoul(arg);
    if (n > 0xfffffffeUL) {
      u.name = arg;
      u.unknown = "'" + arg + "' is not a uid";
      return u;
    }
    pw = getpwuid(static_cast<uid_t>(n));
    if (pw == nullptr) {
      u.name = "uid " + arg;
      u.uid = static_cast<uid_t>(n);
      u.gid = static_cast<gid_t>(n);
      u.has_entry = false;
      return u;
    }
  } else {
    pw = getpwnam(arg.c_str());
  }
  if (pw == nullptr) {
    u.name = arg;
    u.unknown = "no user named '" + arg +
                "' on this host (the user database has none): check the "
                "name of the service's user (ps -o user= -p PID); the other "
                "checks ran";
    return u;
  }
  u.name = pw->pw_name;
  u.uid = pw->pw_uid;
  u.gid = pw->pw_gid;
  return u;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<User> users;
  {
    User me;
    me.uid = getuid();
    me.gid = getgid();
    me.name = user_name_of(me.uid);
    users.push_back(me);
  }
  bool login = false;
  qrl_check::LoginOptions login_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      (void)std::printf("qrl-pac-check (qrl-pac) %s\n", QRL_VERSION);
      return 0;
    }
    if (arg == "--login") {
      if (geteuid() != 0)
        usage_error("--login needs root: it reads the host's keytab and "
                    "accepts the ticket as each service user");
      login = true;
      continue;
    }
    if (arg == "--keytab" || arg == "--principal") {
      if (i + 1 >= argc || *argv[i + 1] == '\0')
        usage_error(std::string(arg) + " needs a value");
      (arg == "--keytab" ? login_options.keytab : login_options.principal) =
          argv[++i];
      continue;
    }
    if (arg != "--as")
      usage_error("unknown argument '" + std::string(arg) + "'");
    if (i + 1 >= argc)
      usage_error("--as needs a user name or uid");
    const std::string name = argv[++i];
    if (geteuid() != 0)
      usage_error("--as needs root: it checks the session in a child that "
                  "takes on the user's uid and groups; run it as root, or "
                  "without --as to check as yourself");
    const User u = as_user(name);
    const bool seen =
        std::any_of(users.begin(), users.end(), [&](const User &o) {
          return o.name == u.name || (u.unknown.empty() && o.unknown.empty() &&
                                      o.uid == u.uid && o.switch_to);
        });
    if (!seen)
      users.push_back(u);
  }
  if (!login &&
      (!login_options.keytab.empty() || !login_options.principal.empty()))
    usage_error("--keytab and --principal go with --login");

  const PluginDir dir = check_plugin_dir();
  check_access(dir);
  const Loaded loaded = check_module(dir);
  check_private_load(dir, loaded);
  check_processes(dir);
  const Settings settings = read_settings();
  check_settings(settings, users);
  std::vector<std::string> names;
  for (const User &u : users) {
    check_session(u, dir, loaded, settings);
    if (u.unknown.empty())
      names.push_back(u.name);
  }
  if (login)
    run_login_check(login_options, users, loaded.ok);
  if (failures == 0) {
    (void)std::printf(
        "result: logins accepted here reach the agent (checked as %s)%s\n",
        join(names).c_str(),
        warnings == 0 ? ""
                      : "; but see the warn lines: services may not have "
                        "this command's settings");
    return 0;
  }
  (void)std::printf("result: logins accepted here do not all reach the agent: "
                    "see the FAIL lines\n");
  return 1;
}
