// The check "loader environment": variables in this command's environment
// that change what the dynamic loader loads (LD_LIBRARY_PATH, LD_PRELOAD,
// LD_AUDIT) or how (any other LD_... variable, GLIBC_TUNABLES). Services
// started by the init system do not have them unless their unit sets them,
// so each one set is a warn saying what services do not get (and with none
// set, nothing is said). The checks
// load the module in children of this command, where the loader takes
// every entry of them as it did when this command started: an entry that
// is empty or relative (taken from the current directory, wherever root
// runs the check) or that someone other than root can change is a FAIL,
// and nothing is loaded after it.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "check_report.h"
#include "checks.h"

extern char **environ; // NOLINT(readability-redundant-declaration)

namespace qrl_check {
namespace {

// The variables that name what the loader loads, and how each separates
// its entries (glibc's ld.so).
struct PathList {
  const char *variable;
  const char *separators;
  bool directories; // entries are directories searched (else files)
  const char *effect;
};
constexpr PathList kPathLists[] = {
    {"LD_LIBRARY_PATH", ":;", true,
     "the loader looks for libkrb5, libkvex.so.0 and every other library "
     "there first"},
    {"LD_PRELOAD", ": ", false,
     "the loader loads each into every process this command starts"},
    {"LD_AUDIT", ":", false,
     "the loader runs each as an auditor of every load"},
};

std::vector<std::string> entries(const std::string &value,
                                 const char *separators) {
  std::vector<std::string> all;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find_first_of(separators, start);
    all.push_back(value.substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return all;
    start = end + 1;
  }
}

std::string current_directory() {
  std::string dir(PATH_MAX, '\0');
  if (getcwd(dir.data(), dir.size()) == nullptr)
    return "(the current directory cannot be named)";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

// The libraries this command itself was started with from dir (the loader
// read the variables before the command ran).
std::vector<std::string> loaded_from(const std::string &dir) {
  std::vector<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string l; std::getline(maps, l);) {
    const size_t at = l.find('/');
    if (at == std::string::npos)
      continue;
    const std::string file = l.substr(at);
    if (file.rfind(dir + "/", 0) == 0 &&
        std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  }
  return files;
}

// Why entry (of list) cannot be trusted, or empty when it can.
std::string untrusted(const std::string &entry, const PathList &list) {
  if (entry.empty())
    return "an empty entry, which the loader takes as the current directory (" +
           current_directory() + ")";
  if (entry[0] != '/') {
    // A bare file name in LD_PRELOAD or LD_AUDIT is looked up in the
    // library path, as any library's name is.
    if (!list.directories && entry.find('/') == std::string::npos)
      return "";
    return "'" + entry +
           "', a relative path, which the loader takes from the current "
           "directory (" +
           current_directory() + ")";
  }
  const std::string said = "'" + entry + "': ";
  const Walk w = walk_path(entry);
  if (!w.problem.empty())
    return said + w.problem;
  if (!w.exists)
    return w.others_could_create.empty()
               ? ""
               : said + w.missing + " does not exist, and " +
                     w.others_could_create + " could create it";
  if (list.directories && S_ISDIR(w.st.st_mode)) {
    if (w.st.st_uid != 0)
      return said + entry + " is owned by " + user_name_of(w.st.st_uid) +
             ", not root: that user can put any library there";
    const std::string writers = writers_besides_root(w.st);
    if (!writers.empty())
      return said + entry + " is writable by " + writers + " (mode " +
             octal_mode(w.st.st_mode) + "): they can put any library there";
  }
  return "";
}

} // namespace

void check_loader_environment(Host &host) {
  const std::string check = "loader environment";
  std::vector<std::string> set;   // NAME=VALUE
  std::vector<std::string> fails; // what is wrong with an entry
  std::vector<std::string> self;  // what this command loaded from there
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("LD_", 0) == 0 || var.rfind("GLIBC_TUNABLES=", 0) == 0)
      set.push_back(var);
  }
  // Nothing set: the loader loads here as for a service, and nothing is
  // said.
  if (set.empty())
    return;
  std::vector<std::string> effects;
  for (const PathList &list : kPathLists) {
    const char *value = std::getenv(list.variable);
    if (value == nullptr)
      continue;
    effects.push_back(std::string(list.variable) + ": " + list.effect);
    for (const std::string &entry : entries(value, list.separators)) {
      const std::string why = untrusted(entry, list);
      if (why.empty())
        continue;
      fails.push_back(std::string(list.variable) + " holds " + why);
      if (!entry.empty() && entry[0] == '/')
        for (const std::string &f : loaded_from(entry))
          self.push_back(f);
    }
  }
  const bool one = set.size() == 1;
  report(Status::warn, check,
         join(set) + (one ? " is" : " are") +
             " set in this command's environment" +
             (effects.empty() ? "" : " (" + join(effects, "; ") + ")") +
             (fails.empty() ? ": the checks below load with " +
                                  std::string(one ? "it" : "them") + ", but"
                            : ":") +
             " services started by the init system do not have " +
             (one ? "it" : "them") + " unless their unit sets " +
             (one ? "it" : "them") +
             " (systemd: Environment=), and load from the system's library "
             "directories and the module's run path",
         std::string("unset ") + (one ? "it" : "them") +
             " to check what services get, or set " + (one ? "it" : "them") +
             " for every service that accepts tickets");
  if (fails.empty())
    return;
  host.loader_trusted = false;
  report(Status::fail, check,
         join(fails, "; ") +
             ": someone other than root chooses what the loader loads as "
             "root, so nothing is loaded from the plug-in directory" +
             (self.empty() ? ""
                           : "; this command itself was started with " +
                                 join(self) + " from there"),
         "run the check without it (env -u VARIABLE qrl-pac-check), and "
         "never with an LD_... entry that is relative, empty or not root's");
}

} // namespace qrl_check
