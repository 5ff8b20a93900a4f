// The trust rule every check applies to a path: walk_path follows it the
// way the kernel does, every directory and link on the way looked at with
// lstat (never opened), and says who other than root could change what it
// names.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

namespace qrl_check {
namespace {

using qrl_posix::errno_text;

// How many symlinks a path may go through.
constexpr int kMaxLinks = 40;

const char *const kRunsAsRoot =
    "whatever is there runs as root in every service that accepts tickets "
    "(and in this check)";

} // namespace

// Who other than root may add or rename entries in the root-owned directory
// d: empty when no one.
std::string writers_besides_root(const struct stat &d) {
  if ((d.st_mode & S_IWOTH) != 0)
    return "any local user";
  if ((d.st_mode & S_IWGRP) != 0) {
    const group *gr = getgrgid(d.st_gid);
    return "the members of group " + (gr != nullptr ? std::string(gr->gr_name)
                                                    : std::to_string(d.st_gid));
  }
  return "";
}

// Follows path component by component from /. A directory on the way must
// be root's and writable by root alone, with one exception the way through
// /tmp-like directories needs: a root-owned sticky directory that others may
// write to may be passed through when what the path names in it is root's
// and exists (the sticky bit keeps others from renaming or removing root's
// entries, but not from creating a missing one). Whether the last directory
// (a directory whose every file is loaded) may be such a one is the
// caller's to say. A symlink's target is followed from the directory the
// link is in, or from /, with every component looked at the same way.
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
  struct stat current_st {}; // of current, a directory
  int links = 0;
  struct stat st {};
  if (lstat("/", &st) != 0) {
    w.problem = "/ cannot be looked at (" + errno_text(errno) + ")";
    return w;
  }
  const auto check_dir = [&](const std::string &dir,
                             const struct stat &d) -> bool {
    current_st = d;
    if (d.st_uid != 0) {
      w.problem = dir + " is owned by uid " + std::to_string(d.st_uid) + " (" +
                  user_name_of(d.st_uid) +
                  "), not root: that user can put any file there or swap "
                  "what is in it, and " +
                  kRunsAsRoot;
      w.advice = "make it root's and writable by root alone (chown root:root " +
                 dir + "; chmod 0755 " + dir + ")";
      return false;
    }
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (d.st_mode & S_ISVTX) == 0) {
      w.problem = dir + " is writable by group or others (mode " +
                  octal_mode(d.st_mode) + "): " + writers_besides_root(d) +
                  " can add, rename or replace what is in it, and " +
                  kRunsAsRoot;
      w.advice = "make it writable by root alone (chmod go-w " + dir + ")";
      return false;
    }
    if (w.unreadable.empty() && (d.st_mode & S_IXOTH) == 0)
      w.unreadable = "directory " + dir + " is mode " + octal_mode(d.st_mode) +
                     " (others cannot enter it)";
    return true;
  };
  // A root-owned directory that others may write to (sticky, or check_dir
  // would have refused it).
  const auto others_write = [&](const struct stat &d) {
    return (d.st_mode & (S_IWGRP | S_IWOTH)) != 0;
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
        w.missing = next;
        w.resolved = next;
        for (auto it = todo.rbegin(); it != todo.rend(); ++it)
          w.resolved += "/" + *it;
        if (others_write(current_st))
          w.others_could_create = writers_besides_root(current_st) + " (" +
                                  current + " is mode " +
                                  octal_mode(current_st.st_mode) + ")";
        return w; // it is not there; the caller says what that means
      }
      w.problem = next + " cannot be looked at (" + errno_text(errno) + ")";
      return w;
    }
    if (others_write(current_st) && st.st_uid != 0) {
      w.problem = next;
      w.problem += " is owned by uid " + std::to_string(st.st_uid);
      w.problem += " (" + user_name_of(st.st_uid) + ") in ";
      w.problem += current;
      w.problem += ", which others may write to: that user can change it, "
                   "and ";
      w.problem += kRunsAsRoot;
      w.advice = "keep what the library loads out of " + current +
                 ": move it to a directory only root can change (mode 0755) "
                 "and point the link there";
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        w.problem = path + " goes through too many symlinks";
        w.advice = "point the link straight at its file";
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
      w.advice = "fix the path";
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
    if (st.st_uid != 0) {
      w.problem = current + " is owned by uid " + std::to_string(st.st_uid) +
                  " (" + user_name_of(st.st_uid) +
                  "), not root: that user can put any code in it, and it runs "
                  "as root in every service that accepts tickets (and in "
                  "this check)";
      w.advice = "make it root's (chown root:root " + current +
                 "; chmod 0644 " + current + "), or remove it";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      w.problem = current + " is writable by group or others (mode " +
                  octal_mode(st.st_mode) +
                  "): they can put any code in it, and it runs as root in "
                  "every service that accepts tickets (and in this check)";
      w.advice = "make it writable by root alone (chmod 0644 " + current + ")";
    }
  }
  return w;
}

std::string shown(const std::string &path, const Walk &w) {
  return w.resolved == path || w.resolved.empty()
             ? path
             : path + " (-> " + w.resolved + ")";
}

} // namespace qrl_check
