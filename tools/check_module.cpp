// The module checks: qrl_pac.so loads as the Kerberos library loads it, in a
// process that links libkrb5 ("module") and in one that opened libkrb5
// RTLD_LOCAL itself ("module where libkrb5 is private"), its table is ours,
// no other file there claims to be qrl_pac; and the library's own first
// accept, which loads every file in the directory and initializes every
// module there ("first accept"). Each load happens in a child with a time
// limit, and only after the plug-in directory check found everything there
// root's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include <krb5/krb5.h>

#include "authdata_client_table.h"
#include "check_child.h"
#include "check_elf.h"
#include "check_report.h"
#include "checks.h"
#include "qrl_posix.h"

#ifndef QRL_KVEX_RUNPATH
#error "QRL_KVEX_RUNPATH (the module's run path) must be defined by the build"
#endif

// Exported by libkrb5 (at version krb5_3_MIT) but not declared by its
// installed headers: what krb5_rd_req does first for every ticket it
// accepts, loading and initializing every module in the plug-in directory.
extern "C" krb5_error_code
krb5_authdata_context_init(krb5_context kcontext,
                           krb5_authdata_context *pcontext);
extern "C" void krb5_authdata_context_free(krb5_context kcontext,
                                           krb5_authdata_context context);

namespace qrl_check {

bool owned_by_package(const std::string &path) {
  // dpkg's own answer (its database is dpkg's to read), from the file the
  // system installs, never one found through PATH.
  constexpr const char *kDpkgQuery = "/usr/bin/dpkg-query";
  if (access(kDpkgQuery, X_OK) != 0)
    return false;
  const auto end = run_in_child({5000, false, nullptr}, [&](int out) {
    (void)dup2(out, STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      (void)dup2(null, STDIN_FILENO);
      (void)dup2(null, STDERR_FILENO);
    }
    execl(kDpkgQuery, "dpkg-query", "--search", path.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  });
  if (!end || end->kind != ChildEnd::Kind::exited || end->code != 0)
    return false;
  // "qrl-pac: PATH" or "qrl-pac:ARCH: PATH", one line per owner.
  for (const std::string &l : lines_of(end->output)) {
    const size_t colon = l.find(": ");
    if (colon == std::string::npos || l.substr(colon + 2) != path)
      continue;
    const std::string owner = l.substr(0, colon);
    if (owner == "qrl-pac" || owner.rfind("qrl-pac:", 0) == 0)
      return true;
  }
  return false;
}

namespace {

using qrl_posix::errno_text;

constexpr const char *kPrivateLoader = "qrl-pac-load-private";
constexpr krb5_authdatatype kPacType = KRB5_AUTHDATA_WIN2K_PAC;
// The flags the Kerberos library opens its plug-ins with.
constexpr int kPluginFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

// The library's authorization-data client table; the check reads only its
// name and type list.
using AuthdataTable = krb5plugin_authdata_client_ftable_v0;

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

// What a child that loaded a module and did not finish means.
std::string unfinished_load(const ChildEnd &end, const std::string &module) {
  switch (end.kind) {
  case ChildEnd::Kind::timed_out:
    return "loading " + module + " did not return within " +
           std::to_string(kLoadLimitMs / 1000) +
           " s (the check killed it): a constructor in it or in a library "
           "it needs never returns, and every service would hang the same "
           "way at its first login";
  case ChildEnd::Kind::stopped:
    return "the child loading " + module + " was stopped (" +
           signal_name(end.code) + ") by someone else, and the check killed it";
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

std::string unfinished_advice(const ChildEnd &end) {
  return end.kind == ChildEnd::Kind::stopped ? "run the check again"
                                             : "install the module's own file";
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
  if (!dir.trusted) {
    report(Status::skip, check,
           "nothing is loaded from the plug-in directory until it passes "
           "(see the plug-in directory line)");
    return;
  }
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
  const auto end = run_in_child({kLoadLimitMs, false, nullptr}, [&](int out) {
    load_in_child(dir.module, out);
  });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to load the module in: " + errno_text(errno),
           "run the check again");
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

namespace {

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

} // namespace

void check_private_load(Host &host) {
  const std::string check = "module where libkrb5 is private";
  const PluginDir &dir = host.dir;
  if (!host.loaded.ok) {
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
               "PREFIX/libexec/qrl-pac)",
           "reinstall the package (apt install --reinstall qrl-pac)");
    return;
  }
  const auto end = run_in_child({kLoadLimitMs, false, nullptr}, [&](int out) {
    (void)dup2(out, STDOUT_FILENO);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0)
      (void)dup2(null, STDIN_FILENO);
    execl(loader.c_str(), kPrivateLoader, dir.library.c_str(),
          dir.module.c_str(), static_cast<char *>(nullptr));
    (void)write_all(STDOUT_FILENO,
                    "exec " + loader + ": " + errno_text(errno) + "\n");
    _exit(127);
  });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to load the module in: " + errno_text(errno),
           "run the check again");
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
      report(Status::fail, check,
             text + ". This file takes its Kerberos functions from the "
                    "process's global scope instead of naming libkrb5.so.3 "
                    "among its needed libraries, as modules built before "
                    "that change did",
             "install the current module");
    else
      report(Status::fail, check, text, "fix what the loader names");
    return;
  }
  if (end->kind == ChildEnd::Kind::exited) {
    report(Status::fail, check,
           "the check's helper " + loader + " failed (exit status " +
               std::to_string(end->code) +
               "): " + (first.empty() ? "no output" : first),
           "reinstall the package (apt install --reinstall qrl-pac)");
    return;
  }
  report(Status::fail, check, unfinished_load(*end, dir.module),
         unfinished_advice(*end));
}

namespace {

// In a child: what a service's first accept does with the plug-in
// directory. Each file is opened the way the library opens it, in the
// order of their names, with a line before and after ("opening NAME", "opened
// NAME" or "failed NAME MESSAGE"), so that a file whose constructor never
// returns or crashes is known by name; then the library's own
// krb5_authdata_context_init loads the directory and runs every module's
// init ("init", then "done" or "error MESSAGE").
void first_accept_in_child(const PluginDir &dir,
                           const std::vector<std::string> &names, int out) {
  for (const std::string &name : names) {
    const std::string path = dir.dir + "/" + name;
    (void)write_all(out, "opening " + name + "\n");
    (void)dlerror();
    void *handle = dlopen(path.c_str(), kPluginFlags);
    if (handle == nullptr) {
      const char *e = dlerror();
      (void)write_all(out, "failed " + name + " " +
                               (e != nullptr ? e : "no message") + "\n");
      continue;
    }
    (void)write_all(out, "opened " + name + "\n");
    // The library refuses the whole directory (and so every accept) when a
    // table there claims no types or has no init function.
    const auto *table =
        static_cast<const AuthdataTable *>(dlsym(handle, "authdata_client_0"));
    if (table != nullptr && table->ad_type_list == nullptr)
      (void)write_all(out, "unfit " + name + " its table claims no types\n");
    else if (table != nullptr && table->init == nullptr)
      (void)write_all(out,
                      "unfit " + name + " its table has no init function\n");
  }
  (void)write_all(out, "init\n");
  krb5_context ctx = nullptr;
  krb5_error_code code = krb5_init_context(&ctx);
  krb5_authdata_context actx = nullptr;
  if (code == 0)
    code = krb5_authdata_context_init(ctx, &actx);
  if (code != 0) {
    const char *m = krb5_get_error_message(ctx, code);
    (void)write_all(out, std::string("error ") +
                             (m != nullptr ? m : "unknown error") + "\n");
    krb5_free_error_message(ctx, m);
  } else {
    (void)write_all(out, "done\n");
  }
  if (actx != nullptr)
    krb5_authdata_context_free(ctx, actx);
  if (ctx != nullptr)
    krb5_free_context(ctx);
}

} // namespace

void check_first_accept(Host &host) {
  const std::string check = "first accept";
  const PluginDir &dir = host.dir;
  if (!host.loaded.ok) {
    report(Status::skip, check,
           "the module did not load (see the module line), so the other "
           "files are not loaded either");
    return;
  }
  std::vector<std::string> names = dir.others;
  names.emplace_back(kModuleFile);
  std::sort(names.begin(), names.end());
  std::string current; // the file being opened when the child ended
  std::vector<std::string> failed;
  std::vector<std::string> unfit;       // "PATH (why)"
  std::vector<std::string> unfit_paths; // PATH
  bool initializing = false;
  std::string init_error;
  bool done = false;
  // limit_ms for each file and for the initialization: each line starts it
  // afresh.
  const auto end = run_in_child(
      {kLoadLimitMs, true,
       [&](const std::string &line) {
         if (line.rfind("opening ", 0) == 0)
           current = line.substr(8);
         else if (line.rfind("opened ", 0) == 0)
           current.clear();
         else if (line.rfind("failed ", 0) == 0) {
           failed.push_back(dir.dir + "/" + line.substr(7));
           current.clear();
         } else if (line.rfind("unfit ", 0) == 0) {
           const std::string rest = line.substr(6);
           const size_t space = rest.find(' ');
           unfit_paths.push_back(dir.dir + "/" + rest.substr(0, space));
           unfit.push_back(unfit_paths.back() + " (" + rest.substr(space + 1) +
                           ")");
         } else if (line == "init")
           initializing = true;
         else if (line.rfind("error ", 0) == 0)
           init_error = line.substr(6);
         else if (line == "done")
           done = true;
       }},
      [&](int out) { first_accept_in_child(dir, names, out); });
  if (!end) {
    report(Status::fail, check,
           "cannot start a child to load the plug-in directory in: " +
               errno_text(errno),
           "run the check again");
    return;
  }
  const std::string what =
      "a service's first accept (krb5_authdata_context_init, which loads "
      "every file in " +
      dir.dir + " and initializes every module there)";
  if (!failed.empty()) {
    report(Status::fail, check,
           "the loader cannot load " + join(failed) +
               ": the library tries it at every accept and fails; a file "
               "there that is not a module the library can load is at best "
               "dead weight",
           "remove it, or install the library it needs");
    return;
  }
  if (end->kind != ChildEnd::Kind::exited || (!done && init_error.empty())) {
    const std::string whom =
        !current.empty() ? "loading " + dir.dir + "/" + current
        : initializing   ? "initializing the modules (their init functions)"
                         : "the child";
    const std::string how =
        end->kind == ChildEnd::Kind::timed_out
            ? " did not return within " + std::to_string(kLoadLimitMs / 1000) +
                  " s (the check killed it)"
        : end->kind == ChildEnd::Kind::signaled
            ? " was killed by " + signal_name(end->code)
        : end->kind == ChildEnd::Kind::stopped
            ? " was stopped (" + signal_name(end->code) +
                  ") by someone else, and the check killed it"
            : " ended without an answer";
    if (end->kind == ChildEnd::Kind::stopped) {
      report(Status::fail, check, whom + how, "run the check again");
      return;
    }
    report(Status::fail, check,
           whom + how + ", in " + what +
               ": every service that accepts "
               "tickets would hang or crash the "
               "same way at its first login",
           current.empty() ? "remove the modules there that are not needed"
                           : "remove " + dir.dir + "/" + current +
                                 " (or install its own working file)");
    return;
  }
  if (!init_error.empty()) {
    report(Status::fail, check,
           what + " fails: " + init_error +
               (unfit.empty() ? ""
                              : ", because of " + join(unfit) +
                                    ": the library then takes no module "
                                    "from there") +
               "; every accept here would fail the same way",
           unfit.empty() ? "remove the modules there that are not needed"
                         : "remove " + join(unfit_paths));
    return;
  }
  report(Status::ok, check,
         what + " returned within " + std::to_string(kLoadLimitMs / 1000) +
             " s (" + std::to_string(names.size()) +
             (names.size() == 1 ? " file" : " files") + " loaded)");
}

} // namespace qrl_check
