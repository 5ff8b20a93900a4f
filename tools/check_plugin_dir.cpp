// The plug-in directory check: the authorization-data plug-in directory
// compiled into the libkrb5 this process uses holds qrl_pac.so, and no one
// but root can change anything the library would load from there: every
// directory from / down to it, every file in it, whatever a symlink there
// leads to and every directory on the way, and the libkvex.so.0 the module
// loads. Nothing is loaded before this passes; it looks with lstat and
// never opens a file that is not regular.
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <krb5/krb5.h>

#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

#ifndef QRL_KVEX_RUNPATH
#error "QRL_KVEX_RUNPATH (the module's run path) must be defined by the build"
#endif

namespace qrl_check {

namespace {

using qrl_posix::errno_text;

constexpr std::string_view kDirSuffix = "/krb5/plugins/authdata";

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

const std::string kRunpathKvex =
    std::string(QRL_KVEX_RUNPATH) + "/" + kKvexFile;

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
      // The loader takes an empty or relative entry from the current
      // directory.
      if (d.empty() || d[0] != '/') {
        std::string cwd(PATH_MAX, '\0');
        if (getcwd(cwd.data(), cwd.size()) != nullptr) {
          std::string absolute = cwd.c_str();
          if (!d.empty())
            absolute += "/" + d;
          d = absolute;
        }
      }
      std::string candidate = d + "/" + kKvexFile;
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0)
        return candidate;
      if (colon == std::string::npos)
        break;
      start = colon + 1;
    }
  }
  struct stat st {};
  return lstat(kRunpathKvex.c_str(), &st) == 0 ? kRunpathKvex : "";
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

// A link in the plug-in directory whose target is not there.
void report_missing_target(const std::string &path, const Walk &w) {
  const std::string check = "plug-in directory";
  const std::string what =
      path + " is a symlink to " + w.resolved + ", and " + w.missing +
      (w.missing == w.resolved ? " does not exist"
                               : " (on its way) does not exist");
  if (!w.others_could_create.empty()) {
    report(Status::fail, check,
           what + ": " + w.others_could_create +
               " can create it, and the library loads it as root at the next "
               "accept in every service that accepts tickets",
           "remove the link (rm " + path +
               "), or install its target in a directory only root can "
               "change and point the link there");
    return;
  }
  report(Status::fail, check,
         what + ": only root can create it, but until then the library "
                "fails to load it at every accept, and whoever later creates "
                "it decides what every service runs",
         "remove the link (rm " + path + "), or install its target");
}

} // namespace

void check_plugin_dir(Host &host) {
  const std::string check = "plug-in directory";
  PluginDir &result = host.dir;
  Dl_info info{};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (dladdr(reinterpret_cast<void *>(&krb5_init_context), &info) == 0 ||
      info.dli_fname == nullptr || *info.dli_fname == '\0') {
    report(Status::fail, check,
           "cannot tell which file the Kerberos library was loaded from "
           "(dladdr found none for krb5_init_context), so not where modules "
           "are loaded from",
           "run the check with the host's own libkrb5.so.3");
    return;
  }
  result.library = info.dli_fname;

  std::ifstream in(result.library, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    report(Status::fail, check,
           "cannot read the Kerberos library " + result.library +
               " to find its plug-in directory",
           "make it readable to root");
    return;
  }
  const std::vector<std::string> dirs = plugin_dir_strings(bytes);
  if (dirs.empty()) {
    report(Status::fail, check,
           "no authorization-data plug-in directory (a path ending in " +
               std::string(kDirSuffix) + ") is compiled into " +
               result.library +
               ", so the check cannot tell where modules are loaded from",
           "run the check with MIT Kerberos's libkrb5.so.3");
    return;
  }
  if (dirs.size() > 1) {
    report(Status::fail, check,
           result.library +
               " holds several authorization-data plug-in directories (" +
               join(dirs) + "); the check cannot tell which one it reads",
           "look at the library's build");
    return;
  }
  result.dir = dirs[0];
  const std::string where =
      result.dir + " (compiled into " + result.library + ")";

  // The directory itself, and every directory above it.
  const Walk dir_walk = walk_path(result.dir);
  if (!dir_walk.problem.empty()) {
    report(Status::fail, check, dir_walk.problem, dir_walk.advice,
           about_paths({result.dir}));
    return;
  }
  if (!dir_walk.exists) {
    report(Status::fail, check,
           where + " does not exist (" + dir_walk.missing +
               " is missing), so no qrl_pac.so is loaded" +
               (dir_walk.others_could_create.empty()
                    ? ""
                    : "; and " + dir_walk.others_could_create +
                          " can create it and put there what every service "
                          "then loads as root"),
           "install the module there (apt install qrl-pac)");
    return;
  }
  // Every file there is loaded: a directory that others may add files to
  // lets them run code as root, whatever its sticky bit says.
  if ((dir_walk.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    report(Status::fail, check,
           shown(result.dir, dir_walk) + " is writable by " +
               writers_besides_root(dir_walk.st) + " (mode " +
               octal_mode(dir_walk.st.st_mode) +
               "): the library loads every file there at each accept, so " +
               writers_besides_root(dir_walk.st) +
               " can add one and run code as root in every service that "
               "accepts tickets (a sticky bit keeps others from removing "
               "root's files, not from adding their own); the check loads "
               "nothing from there",
           "make it writable by root alone (chmod 0755 " + dir_walk.resolved +
               ")",
           about_paths({result.dir}));
    return;
  }

  // Every entry, as the library will meet it.
  DIR *d = opendir(dir_walk.resolved.c_str());
  if (d == nullptr) {
    report(Status::fail, check,
           "cannot list " + result.dir + " (" + errno_text(errno) + ")",
           "make it readable to root");
    return;
  }
  std::vector<std::string> names;
  for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  bool have_module = false;
  bool bad_entry = false; // each one is a finding of its own
  for (const auto &name : names) {
    const std::string path = result.dir + "/" + name;
    const Walk w = walk_path(path);
    if (!w.problem.empty()) {
      report(Status::fail, check,
             (w.problem.rfind(path, 0) == 0 ? w.problem
                                            : path + ": " + w.problem) +
                 "; the check loads nothing from there",
             w.advice, about_paths({path}));
      bad_entry = true;
      continue;
    }
    if (!w.exists) {
      report_missing_target(path, w);
      bad_entry = true;
      continue;
    }
    if (!S_ISREG(w.st.st_mode)) {
      report(Status::fail, check, non_regular_problem(shown(path, w), w.st),
             "remove it (the check loads nothing from there until then)",
             about_paths({path}));
      bad_entry = true;
      continue;
    }
    if (name == kModuleFile) {
      have_module = true;
      result.module_walk = w;
    } else {
      result.others.push_back(name);
    }
  }
  if (bad_entry)
    return;
  if (!have_module) {
    report(Status::fail, check,
           where + " holds no " + kModuleFile +
               ": the library loads no module of ours, nothing is delivered",
           "install the module there (apt install qrl-pac)");
    return;
  }
  const std::string path = result.dir + "/" + kModuleFile;

  // The client library the module will load, checked the same way; where
  // it is missing, whether others could put one there.
  result.kvex = kvex_the_loader_takes();
  const Walk kvex_walk =
      walk_path(result.kvex.empty() ? kRunpathKvex : result.kvex);
  const std::string kvex_shown =
      shown(result.kvex.empty() ? kRunpathKvex : result.kvex, kvex_walk);
  if (!kvex_walk.problem.empty()) {
    report(Status::fail, check,
           "the agent's client library " + kvex_shown +
               ", which the module loads: " + kvex_walk.problem +
               "; the check loads nothing",
           kvex_walk.advice);
    return;
  }
  if (!kvex_walk.exists && !kvex_walk.others_could_create.empty()) {
    report(Status::fail, check,
           "the agent's client library " + kvex_shown +
               ", which the module "
               "loads, is missing (" +
               kvex_walk.missing + "), and " + kvex_walk.others_could_create +
               " can create it: the module would then load their code as "
               "root in every service; the check loads nothing",
           "install the agent's library (it makes the directory root's), or "
           "make the directory above it writable by root alone");
    return;
  }
  if (kvex_walk.exists && !S_ISREG(kvex_walk.st.st_mode)) {
    report(Status::fail, check,
           "the agent's client library " + kvex_shown +
               " is not a regular file; the check loads nothing",
           "install the agent's library");
    return;
  }
  if (!result.kvex.empty())
    result.kvex_walk = kvex_walk;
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
             "and the directories above them",
         "", about_paths({result.dir, path}));
}

} // namespace qrl_check
