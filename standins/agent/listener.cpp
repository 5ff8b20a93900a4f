#include "listener.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvex_wire.h"
#include "output.h"
#include "output_paths.h"

namespace qrl_agent {

namespace {

// Whether a directory on the way to the socket directory is one that only
// root or the agent's user can change: theirs, and writable by nobody
// else, or sticky (/tmp: another user may add entries there but cannot
// rename or remove one of root's); false after logging why not.
bool trusted_parent(const std::string &dir, const std::string &socket_dir,
                    const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    log_error("refusing the socket directory " + socket_dir + ": " + dir +
              " on the way to it is owned by uid " + std::to_string(st.st_uid) +
              ", not by root or this agent's user, and its owner could put "
              "another directory in its place; use a socket directory whose "
              "every parent is root's, such as /run/quorral");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    log_error("refusing the socket directory " + socket_dir + ": " + dir +
              " on the way to it is writable by group or others (mode " +
              mode_text(st.st_mode) +
              ") without the sticky bit, so another user could put another "
              "directory in its place; use a socket directory whose every "
              "parent only root can write, such as /run/quorral");
    return false;
  }
  return true;
}

} // namespace

int open_socket_directory(const std::string &given) {
  std::string dir = given;
  if (dir.empty() || dir[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      log_error("cannot find the current directory for the socket directory " +
                given + ": " + errno_text(errno));
      return -1;
    }
    dir = std::string(cwd) + (dir == "." ? "" : "/" + dir);
  }
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  const std::string last = dir.substr(slash + 1);
  // The parents as they are now (a symlink among them, such as /var/run,
  // is followed once here); each directory of that path is then opened
  // without following links and checked, so that what is checked is what
  // is used.
  char real[PATH_MAX];
  if (realpath(parent.c_str(), real) == nullptr) {
    log_error("cannot examine the parent of the socket directory " + given +
              ": " + errno_text(errno) +
              "; create its parent first or choose another --socket");
    return -1;
  }
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string walked = "/";
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    log_error("cannot open /: " + errno_text(errno));
    return -1;
  }
  if (!trusted_parent("/", given, st)) {
    close(fd);
    return -1;
  }
  std::vector<std::string> parts;
  for (const char *p = real; *p != '\0';) {
    const char *end = std::strchr(p, '/');
    const size_t n = end == nullptr ? std::strlen(p) : size_t(end - p);
    if (n > 0) {
      parts.emplace_back(p, n);
    }
    p += n + (end == nullptr ? 0 : 1);
  }
  parts.push_back(last);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool is_last = i + 1 == parts.size();
    const std::string &name = parts[i];
    walked += (walked == "/" ? "" : "/") + name;
    int next =
        openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && is_last) {
      if (mkdirat(fd, name.c_str(), 0755) != 0) {
        log_error("cannot create the socket directory " + given + ": " +
                  errno_text(errno) +
                  "; create its parent first or choose another --socket");
        close(fd);
        return -1;
      }
      next = openat(fd, name.c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int e = errno;
    close(fd);
    fd = next;
    if (fd < 0) {
      if (is_last && (e == ELOOP || e == ENOTDIR)) {
        log_error("refusing the socket directory " + given +
                  ": it is not a directory (or is a symlink); choose another "
                  "--socket");
      } else {
        std::string message = "cannot open " + walked;
        message += " on the way to the socket directory " + given;
        message += ": " + errno_text(e);
        if (e == ENOENT) {
          message += "; create its parent first or choose another --socket";
        }
        log_error(message);
      }
      return -1;
    }
    if (fstat(fd, &st) != 0) {
      log_error("cannot examine " + walked + ": " + errno_text(errno));
      close(fd);
      return -1;
    }
    if (!is_last) {
      if (!trusted_parent(walked, given, st)) {
        close(fd);
        return -1;
      }
      continue;
    }
    if (st.st_uid != geteuid()) {
      log_error("refusing the socket directory " + given +
                ": it is owned by uid " + std::to_string(st.st_uid) +
                ", not by this agent's uid " + std::to_string(geteuid()) +
                "; use a directory that the agent's user owns");
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      log_error("refusing the socket directory " + given +
                ": it is writable by group or others (mode " +
                mode_text(st.st_mode) +
                "); use a directory that only the agent's user can write, "
                "such as /run/quorral");
    } else {
      return fd;
    }
    close(fd);
    return -1;
  }
  return fd; // not reached: parts holds the last component
}

namespace {

// Whether something listens on the socket at path.
bool listened_on(const std::string &path, int *error) {
  *error = 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc =
      connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int e = errno;
  close(fd);
  return rc == 0 || e == EAGAIN;
}

} // namespace

void clear_stale_own_sockets(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return; // prepare_directory has said why
  }
  const std::string root = base + std::string(kvex_wire::kRootSuffix);
  const std::string user = base + std::string(kvex_wire::kUserSuffix);
  std::vector<std::string> names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    const bool user_socket =
        name.size() > user.size() && name.compare(0, user.size(), user) == 0 &&
        name.find_first_not_of("0123456789", user.size()) == std::string::npos;
    if (name == root || user_socket) {
      names.push_back(name);
    }
  }
  closedir(d);
  for (const std::string &name : names) {
    const std::string file = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
      continue;
    }
    int error = 0;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
      log_error("leaving " + file + " alone: it is " +
                (S_ISSOCK(st.st_mode)
                     ? "a socket of uid " + std::to_string(st.st_uid)
                     : std::string("not a socket")) +
                ", not one this agent's user made; remove it if nobody "
                "needs it");
    } else if (listened_on(file, &error)) {
      log_error("leaving " + file + " alone: another agent is listening on it");
    } else if (error == 0 && unlink(file.c_str()) == 0) {
      log_error("removed " + file +
                ", a socket left behind by an agent that did not stop "
                "cleanly");
    }
  }
}

bool clear_stale_socket(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return true;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log_error(path + " exists and is not a socket; remove it or choose "
                     "another --socket");
    return false;
  }
  if (st.st_uid != geteuid()) {
    log_error(path + " is a socket of uid " + std::to_string(st.st_uid) +
              ", not one this agent's user made; remove it (and check who "
              "could write its directory) or choose another --socket");
    return false;
  }
  int error = 0;
  if (listened_on(path, &error)) {
    log_error("another agent is already listening on " + path +
              "; stop it first or choose another --socket");
    return false;
  }
  if (error != 0) {
    log_error("cannot create a socket: " + errno_text(error));
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    log_error("cannot remove the stale socket " + path + ": " +
              errno_text(errno));
    return false;
  }
  return true;
}

int bind_socket(int dir_fd, const std::string &path, int *file_fd) {
  *file_fd = -1;
  const std::string name = path.substr(path.rfind('/') + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return -1;
  }
  // Bound through the directory opened and checked at start
  // (/proc/self/fd/N is that directory, whatever its path leads to now);
  // the path itself where /proc is not there.
  std::string at = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  if (access("/proc/self/fd", F_OK) != 0) {
    at = path;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (at.size() >= sizeof addr.sun_path) {
    at = path;
  }
  std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
  // Still single-threaded here, so the umask change affects nothing else.
  const mode_t old_mask = umask(0177);
  const int rc =
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int e = errno;
  umask(old_mask);
  if (rc != 0) {
    log_error("cannot bind " + path + ": " + errno_text(e));
    close(fd);
    return -1;
  }
  // What bind made, opened without following a link: its mode and ACL are
  // set through this descriptor, never through the path again.
  *file_fd = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (*file_fd < 0 || fstat(*file_fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != geteuid()) {
    log_error("cannot open the socket just bound at " + path +
              (*file_fd < 0 ? ": " + errno_text(errno)
                            : ": something else is there now"));
    if (*file_fd >= 0) {
      close(*file_fd);
      *file_fd = -1;
    }
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    log_error("cannot listen on " + path + ": " + errno_text(errno));
    close(*file_fd);
    *file_fd = -1;
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

enum class AclResult { Set, NoAcls, Failed };

// Sets the access ACL given as text on path. NoAcls when the file system
// takes none (nothing is changed then); Failed after logging why.
AclResult set_acl(const ListeningSocket &sock, const std::string &text) {
  const std::string &path = sock.path();
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) {
    log_error("cannot make the ACL " + text + ": " + errno_text(errno));
    return AclResult::Failed;
  }
  const int rc = acl_set_file(sock.at().c_str(), ACL_TYPE_ACCESS, acl);
  const int e = errno;
  acl_free(acl);
  if (rc == 0) {
    return AclResult::Set;
  }
  if (e == ENOTSUP || e == EOPNOTSUPP) {
    return AclResult::NoAcls;
  }
  log_error("cannot set the ACL of " + path + " (" + text +
            "): " + errno_text(e));
  return AclResult::Failed;
}

} // namespace

bool restrict_socket(const Options &options, const ListeningSocket &sock) {
  const std::string &path = sock.path();
  if (options.socket_mode_given) {
    if (chmod(sock.at().c_str(), options.socket_mode) != 0) {
      log_error("cannot set the mode of " + path + ": " + errno_text(errno));
      return false;
    }
    return true;
  }
  std::string text = "u::rw-,g::";
  text += options.group != static_cast<gid_t>(-1) ? "rw-" : "---";
  text += ",o::---";
  for (const uid_t u : options.allow_users) {
    text += ",u:" + std::to_string(u) + ":rw-";
  }
  for (const gid_t g : options.allow_groups) {
    text += ",g:" + std::to_string(g) + ":rw-";
  }
  if (!options.allow_users.empty() || !options.allow_groups.empty()) {
    text += ",m::rw-";
  }
  const AclResult set = set_acl(sock, text);
  if (set != AclResult::NoAcls) {
    return set == AclResult::Set;
  }
  // No ACLs here: every local user reaches the socket, and the agent
  // refuses the ones it does not serve itself, as with --socket-mode 0666.
  if (chmod(sock.at().c_str(), 0666) != 0) {
    log_error("cannot set the mode of " + path + ": " + errno_text(errno));
    return false;
  }
  log_error("warning: the file system of " + path +
            " does not take ACLs, so the socket is open to every local user "
            "(mode 0666) and the agent refuses the ones it does not serve "
            "after they connect, which lets any local user slow its service; "
            "put the socket on a file system with ACLs (tmpfs, ext4), or "
            "allow one group and start the agent with --socket-mode 0660 "
            "--group GROUP");
  return true;
}

bool make_owner_only(const ListeningSocket &sock) {
  const AclResult set = set_acl(sock, "u::rw-,g::---,o::---");
  if (set != AclResult::NoAcls) {
    return set == AclResult::Set;
  }
  // No ACLs on this file system: then the mode is all there is.
  if (chmod(sock.at().c_str(), 0600) != 0) {
    log_error("cannot make " + sock.path() +
              " owner-only: " + errno_text(errno));
    return false;
  }
  return true;
}

bool make_user_only(const ListeningSocket &sock, uid_t uid, bool *no_acls) {
  *no_acls = false;
  const std::string text =
      "u::rw-,u:" + std::to_string(uid) + ":rw-,g::---,m::rw-,o::---";
  const AclResult set = set_acl(sock, text);
  *no_acls = set == AclResult::NoAcls;
  return set == AclResult::Set;
}

bool ListeningSocket::open(int dir_fd, const std::string &path) {
  path_ = path;
  dir_fd_ = dir_fd;
  fd_ = bind_socket(dir_fd, path, &file_fd_);
  if (fd_ < 0) {
    return false;
  }
  at_ = "/proc/self/fd/" + std::to_string(file_fd_);
  struct stat st {};
  fstat(file_fd_, &st);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool ListeningSocket::set_mode(mode_t mode) const {
  if (chmod(at_.c_str(), mode) != 0) {
    log_error("cannot set the mode of " + path_ + ": " + errno_text(errno));
    return false;
  }
  return true;
}

bool ListeningSocket::set_group(gid_t gid) const {
  if (fchownat(file_fd_, "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH) != 0) {
    log_error("cannot give " + path_ + " to group " + std::to_string(gid) +
              ": " + errno_text(errno));
    return false;
  }
  return true;
}

void ListeningSocket::close_socket() {
  for (int *fd : {&fd_, &file_fd_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

void ListeningSocket::remove() {
  const bool bound = fd_ >= 0;
  close_socket();
  const std::string name = path_.substr(path_.rfind('/') + 1);
  struct stat st {};
  if (bound && fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == dev_ && st.st_ino == ino_) {
    unlinkat(dir_fd_, name.c_str(), 0);
  }
}

} // namespace qrl_agent
