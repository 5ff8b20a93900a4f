#include "listener.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvex_wire.h"
#include "output.h"

namespace qrl_agent {

bool prepare_directory(const std::string &dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_error("cannot examine the socket directory " + dir + ": " +
                errno_text(errno));
      return false;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
      log_error("cannot create the socket directory " + dir + ": " +
                errno_text(errno) +
                "; create its parent first or choose "
                "another --socket");
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_error("refusing the socket directory " + dir +
              ": it is not a directory (or is a symlink); choose another "
              "--socket");
    return false;
  }
  if (st.st_uid != geteuid()) {
    log_error("refusing the socket directory " + dir + ": it is owned by uid " +
              std::to_string(st.st_uid) + ", not by this agent's uid " +
              std::to_string(geteuid()) +
              "; use a directory that the agent's user owns");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o",
                        static_cast<unsigned>(st.st_mode & 07777));
    log_error("refusing the socket directory " + dir +
              ": it is writable by group or others (mode " + mode +
              "); use a directory that only the agent's user can write, "
              "such as /run/quorral");
    return false;
  }
  return true;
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

int bind_socket(const std::string &path, struct stat *st) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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
  if (lstat(path.c_str(), st) != 0) {
    log_error("cannot examine " + path + ": " + errno_text(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    log_error("cannot listen on " + path + ": " + errno_text(errno));
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

enum class AclResult { Set, NoAcls, Failed };

// Sets the access ACL given as text on path. NoAcls when the file system
// takes none (nothing is changed then); Failed after logging why.
AclResult set_acl(const std::string &path, const std::string &text) {
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) {
    log_error("cannot make the ACL " + text + ": " + errno_text(errno));
    return AclResult::Failed;
  }
  const int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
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

bool restrict_socket(const Options &options) {
  const std::string &path = options.socket;
  if (options.socket_mode_given) {
    if (chmod(path.c_str(), options.socket_mode) != 0) {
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
  const AclResult set = set_acl(path, text);
  if (set != AclResult::NoAcls) {
    return set == AclResult::Set;
  }
  // No ACLs here: every local user reaches the socket, and the agent
  // refuses the ones it does not serve itself, as with --socket-mode 0666.
  if (chmod(path.c_str(), 0666) != 0) {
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

bool make_owner_only(const std::string &path) {
  const AclResult set = set_acl(path, "u::rw-,g::---,o::---");
  if (set != AclResult::NoAcls) {
    return set == AclResult::Set;
  }
  // No ACLs on this file system: then the mode is all there is.
  if (chmod(path.c_str(), 0600) != 0) {
    log_error("cannot make " + path + " owner-only: " + errno_text(errno));
    return false;
  }
  return true;
}

bool make_user_only(const std::string &path, uid_t uid, bool *no_acls) {
  *no_acls = false;
  const std::string text =
      "u::rw-,u:" + std::to_string(uid) + ":rw-,g::---,m::rw-,o::---";
  const AclResult set = set_acl(path, text);
  *no_acls = set == AclResult::NoAcls;
  return set == AclResult::Set;
}

bool ListeningSocket::open(const std::string &path) {
  struct stat st {};
  path_ = path;
  fd_ = bind_socket(path, &st);
  if (fd_ < 0) {
    return false;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void ListeningSocket::close_socket() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void ListeningSocket::remove() {
  const bool bound = fd_ >= 0;
  close_socket();
  struct stat st {};
  if (bound && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    unlink(path_.c_str());
  }
}

} // namespace qrl_agent
