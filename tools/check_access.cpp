// The access check: every user can read qrl_pac.so and libkvex.so.0 and
// enter the directories above them, since services that do not run as root
// load the module as their own user.
#include <sys/stat.h>

#include "check_report.h"
#include "checks.h"

namespace qrl_check {

void check_access(Host &host) {
  const std::string check = "access for service users";
  const PluginDir &dir = host.dir;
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
               "cannot load it and deliver nothing",
           "make it readable by all (mode 0644, directories 0755)");
    return;
  }
  report(Status::ok, check,
         dir.kvex_walk.exists
             ? std::string(kModuleFile) + " and " + kKvexFile +
                   " are readable by every user"
             : std::string(kModuleFile) + " is readable by every user");
}

} // namespace qrl_check
