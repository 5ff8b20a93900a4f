#include "output_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "output.h"

namespace qrl_agent {
namespace {

const char *kind_of(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "a symlink";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a regular file";
}

// Whether st (of dir, the directory of what `option` names) may hold what
// the agent writes: a directory of root or the agent's user that nobody
// else can write; otherwise says why not and what to do.
bool trusted_directory(const std::string &dir, const struct stat &st,
                       const std::string &option) {
  const uid_t self = geteuid();
  std::string why;
  if (!S_ISDIR(st.st_mode)) {
    why = std::string("it is ") + kind_of(st.st_mode);
  } else if (st.st_uid != 0 && st.st_uid != self) {
    why = "it is owned by uid " + std::to_string(st.st_uid) +
          ", not by root or this agent's uid " + std::to_string(self);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "it is writable by group or others (mode " + mode_text(st.st_mode) +
          ")";
  } else {
    return true;
  }
  log_error("refusing the directory " + dir + " for " + option + ": " + why +
            ", so another user could put what she likes where the agent "
            "writes; use a directory that only root or the agent's user "
            "can write, or choose another " +
            option);
  return false;
}

bool check_directory(const std::string &dir, const std::string &option) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    log_error("cannot examine the directory " + dir + " for " + option + ": " +
              errno_text(errno) + "; create it or choose another " + option);
    return false;
  }
  return trusted_directory(dir, st, option);
}

// Whether name is one the agent writes in the PAC directory: digits, then
// ".pac".
bool is_pac_name(const std::string &name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".pac") {
    return false;
  }
  return name.find_first_not_of("0123456789") == dot;
}

} // namespace

std::string mode_text(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o",
                      static_cast<unsigned>(mode & 07777));
  return text;
}

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

int open_records_file(const std::string &path) {
  if (!check_directory(directory_of(path), "--records")) {
    return -1;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_error("cannot examine the records file " + path + ": " +
                errno_text(errno) + "; choose another --records");
      return -1;
    }
    const int fd = open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      log_error("cannot create the records file " + path + ": " +
                errno_text(errno) + "; choose another --records");
    }
    return fd;
  }
  // Checked before the open, which would wait for a FIFO's reader.
  // A pipe or a device that root or the agent's user made there (a log
  // pipe, /dev/null) is theirs to choose.
  std::string why;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    why = std::string("it is ") + kind_of(st.st_mode);
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = std::string(S_ISFIFO(st.st_mode) ? "it is a FIFO" : "it is") +
          " owned by uid " + std::to_string(st.st_uid) +
          ", not by root or this agent's user";
  }
  if (!why.empty()) {
    log_error("refusing the records file " + path + ": " + why +
              "; remove it or choose another --records");
    return -1;
  }
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    log_error("cannot open the records file " + path + ": " + errno_text(e) +
              (e == ELOOP ? " (it is a symlink)" : "") +
              "; choose another --records");
    return -1;
  }
  // What was opened must be what was checked.
  struct stat opened {};
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    close(fd);
    log_error("the records file " + path +
              " changed while the agent opened it; start it again");
    return -1;
  }
  return fd;
}

int open_pac_directory(const std::string &dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_error("cannot examine the PAC directory " + dir + ": " +
                errno_text(errno) + "; choose another --pac-dir");
      return -1;
    }
    if (!check_directory(directory_of(dir), "--pac-dir")) {
      return -1;
    }
    if (mkdir(dir.c_str(), 0700) != 0) {
      log_error("cannot create the PAC directory " + dir + ": " +
                errno_text(errno) +
                "; create its parent first or choose another --pac-dir");
      return -1;
    }
  } else if (!trusted_directory(dir, st, "--pac-dir")) {
    return -1;
  }
  const int fd =
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0 ||
      !trusted_directory(dir, st, "--pac-dir")) {
    if (fd < 0) {
      log_error("cannot open the PAC directory " + dir + ": " +
                errno_text(errno) + "; choose another --pac-dir");
    } else {
      close(fd);
    }
    return -1;
  }
  // A name the agent will write must not be another user's file, a FIFO
  // or a symlink left there before (a copy of this agent's own from an
  // earlier run is replaced).
  const int scan = dup(fd);
  DIR *d = scan >= 0 ? fdopendir(scan) : nullptr;
  if (d == nullptr) {
    log_error("cannot read the PAC directory " + dir + ": " +
              errno_text(errno) + "; choose another --pac-dir");
    if (scan >= 0) {
      close(scan);
    }
    close(fd);
    return -1;
  }
  bool ok = true;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (!is_pac_name(name) ||
        fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    std::string why;
    if (!S_ISREG(st.st_mode)) {
      why = std::string("it is ") + kind_of(st.st_mode);
    } else if (st.st_uid != geteuid()) {
      why = "it is owned by uid " + std::to_string(st.st_uid) +
            ", not by this agent's user";
    }
    if (!why.empty()) {
      std::string message = "refusing the PAC directory ";
      message += dir;
      message += ": ";
      message += dir;
      message += "/";
      message += name;
      message += " is a name the agent writes and ";
      message += why;
      message += "; remove it or choose another --pac-dir";
      log_error(message);
      ok = false;
      break;
    }
  }
  closedir(d);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace qrl_agent
