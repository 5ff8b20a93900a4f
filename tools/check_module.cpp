// The module check: qrl_pac.so loads as the Kerberos library loads it, in a
// process that links libkrb5, its table is ours, and no other file there
// claims to be qrl_pac. The load happens in a child with a time limit, and
// only after the plug-in directory check found everything there root's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "check_elf.h"
#include "check_load.h"
#include "check_report.h"
#include "checks.h"

#ifndef QRL_KVEX_RUNPATH
#error "QRL_KVEX_RUNPATH (the module's run path) must be defined by the build"
#endif

namespace qrl_check {
namespace {

constexpr krb5_authdatatype kPacType = KRB5_AUTHDATA_WIN2K_PAC;

// How to take the module off the host: through the package when dpkg owns
// the file (removing it by hand leaves the package thinking it is there).
std::string removal(const std::string &module) {
  return owned_by_package(module) ? "remove the package (apt remove qrl-pac)"
                                  : "remove " + module;
}

std::string loader_failure_advice(const std::string &message,
                                  const std::string &module,
                                  std::string &advice) {
  const bool kvex_missing =
      message.find(kKvexFile) != std::string::npos &&
      message.find("cannot open shared object file") != std::string::npos;
  if (kvex_missing) {
    advice = "the module belongs only on hosts that have the agent: install "
             "the agent, or " +
             removal(module);
    return std::string("the agent's client library ") + kKvexFile +
           " is missing (the module looks for it in " QRL_KVEX_RUNPATH
           "). The Kerberos library then fails to load the module at every "
           "accept: logins go on and nothing is delivered; and a "
           "multi-threaded service that forks while another thread loads "
           "it can hit a loader assertion in the child (seen with glibc "
           "2.36)";
  }
  if (message.find("undefined symbol") != std::string::npos) {
    advice = "install the agent's library, or " + removal(module);
    return "a function the module calls is missing: a qrl... function means "
           "the libkvex.so.0 found is not the agent's (or not the version "
           "the module needs), a krb5_... one that this libkrb5 is too old. "
           "The library fails the same way at every accept and nothing is "
           "delivered";
  }
  advice = "fix what the loader names, or " + removal(module);
  return "the Kerberos library fails the same way at every accept and "
         "nothing is delivered";
}

// In a child: loads the module as the library does and writes what it
// found, one "key value" line each.
void load_in_child(const std::string &module, int out) {
  (void)dlerror();
  void *handle = dlopen(module.c_str(), kPluginFlags);
  if (handle == nullptr) {
    const char *e = dlerror();
    (void)write_all(out, std::string("error ") +
                             (e != nullptr ? e : "no message") + "\n");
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
  (void)write_all(out, text);
}

// What the other files of the plug-in directory hold, read from each file
// (never loaded: their code is not run). The library opens every file
// there and reads its table, so one named qrl_pac runs the module twice; a
// file whose ELF structure is malformed is named as such. A symlink to
// qrl_pac.so counts: the library gets the table twice through it.
struct OtherFiles {
  std::vector<std::string> named_qrl_pac;
  std::vector<std::string> malformed;       // "PATH is malformed: ..."
  std::vector<std::string> malformed_paths; // PATH
  std::vector<std::string> unreadable;
};
OtherFiles read_other_files(const PluginDir &dir) {
  OtherFiles found;
  for (const auto &name : dir.others) {
    const std::string path = dir.dir + "/" + name;
    const Walk w = walk_path(path);
    const int fd = open(w.resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                                O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      found.unreadable.push_back(name);
      continue;
    }
    struct stat st {};
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_dev == w.st.st_dev && st.st_ino == w.st.st_ino;
    const ElfTable t = same ? read_authdata_table(fd) : ElfTable{};
    close(fd);
    if (!same) {
      found.unreadable.push_back(name);
      continue;
    }
    if (t.malformed) {
      found.malformed.push_back(path + " is " + t.why);
      found.malformed_paths.push_back(path);
    } else if (t.has_table && (!t.name_known || t.name == kModuleName))
      found.named_qrl_pac.push_back(
          name + (t.name_known ? "" : " (its name cannot be read)"));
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
  const ElfTable t = read_authdata_table(fd);
  close(fd);
  const std::string name = package_note_field(t.package_note, "name");
  const std::string version = package_note_field(t.package_note, "version");
  if (name.empty() || version.empty())
    return " (no package note: not a file of the qrl-pac package or of this "
           "project's build)";
  const std::string arch = package_note_field(t.package_note, "architecture");
  return " (" + name + " " + version + (arch.empty() ? "" : ", " + arch) + ")";
}

} // namespace

void check_module(Host &host) {
  const std::string check = "module";
  const PluginDir &dir = host.dir;
  Loaded &loaded = host.loaded;
  if (!ready_or_skip(host.loader_trusted, check,
                     "nothing is loaded while the loader's environment names "
                     "what others can change (see the loader environment "
                     "line)"))
    return;
  if (!ready_or_skip(
          dir.trusted, check,
          "nothing is loaded from the plug-in directory until it passes "
          "(see the plug-in directory line)"))
    return;
  // The other files first: read, not loaded, and bounded in time by their
  // size whatever they hold.
  const OtherFiles others = read_other_files(dir);
  if (!others.malformed.empty()) {
    report(Status::fail, check,
           join(others.malformed, "; ") +
               " (read from the file, not loaded): the library tries to load "
               "every file there at each accept, and what the loader makes "
               "of such a file nobody can say",
           "remove " + join(others.malformed_paths));
    return;
  }
  const auto end =
      run_in_child({kLoadLimitMs, false, nullptr, check},
                   [&](int out) { load_in_child(dir.module, out); });
  if (!end) {
    no_child(check, "load the module");
    return;
  }
  const auto kv = key_values(end->output);
  if (kv.count("error") != 0) {
    const std::string &message = kv.at("error");
    std::string advice;
    const std::string meaning =
        loader_failure_advice(message, dir.module, advice);
    report(Status::fail, check,
           "the loader cannot load " + dir.module + ": " + message + "; " +
               meaning,
           advice);
    return;
  }
  if (end->kind != ChildEnd::Kind::exited || kv.count("loaded") == 0) {
    report(Status::fail, check, unfinished_load(*end, dir.module),
           unfinished_advice(*end));
    return;
  }
  if (kv.count("table") == 0) {
    report(Status::fail, check,
           dir.module + " loads but has no table authdata_client_0: the "
                        "library ignores it; it is not a qrl_pac module",
           "install the module's own file");
    return;
  }
  const auto name = kv.find("name");
  if (name == kv.end() || name->second != kModuleName) {
    report(Status::fail, check,
           dir.module + "'s table is named " +
               (name == kv.end() ? std::string("(null)")
                                 : "'" + name->second + "'") +
               ", not qrl_pac: it is another module under our file name",
           "install the module's own file");
    return;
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
               "], not 128 (PAC): the library never hands it a PAC",
           "install the module's own file");
    return;
  }
  if (!others.named_qrl_pac.empty()) {
    const std::string names = join(others.named_qrl_pac);
    report(Status::fail, check,
           dir.dir + " also holds " + names +
               ", whose table is named qrl_pac too (read from the file, not "
               "loaded): the library loads every file in that directory, so "
               "it runs the module twice and each PAC is delivered twice",
           "remove " + names);
    return;
  }
  if (!others.unreadable.empty()) {
    report(Status::fail, check,
           "cannot read " + join(others.unreadable) + " in " + dir.dir +
               " to see whose table it holds: the library loads it too",
           "make it readable to root, or remove it");
    return;
  }
  if (kv.count("kvex") == 0) {
    report(Status::fail, check,
           dir.module + " loads but the agent's session functions "
                        "(qrlSessionOpen, qrlSessionClose) are not among its "
                        "libraries",
           "install the agent's libkvex.so.0");
    return;
  }
  loaded.kvex = kv.at("kvex");
  if (!dir.kvex.empty() && loaded.kvex != dir.kvex &&
      loaded.kvex != dir.kvex_walk.resolved) {
    report(Status::fail, check,
           "the module loaded " + std::string(kKvexFile) + " from " +
               loaded.kvex + ", not the checked " + dir.kvex +
               ": something changed while the check ran",
           "run the check again");
    return;
  }
  loaded.ok = true;
  report(Status::ok, check,
         std::string(kModuleFile) + module_version(dir.module_walk.resolved) +
             " loads (RTLD_NOW | RTLD_LOCAL, in a process that links "
             "libkrb5) with " +
             kKvexFile + " from " + loaded.kvex +
             "; table authdata_client_0 is named qrl_pac and claims type "
             "128; no other file there has a table named qrl_pac");
}

} // namespace qrl_check
