// The check "first accept": what krb5_rd_req does first for every ticket a
// service accepts, loading every file in the plug-in directory and
// initializing every module there, done in a child with a time limit for
// each file, after the module itself loaded.
#include <algorithm>
#include <cerrno>

#include "check_load.h"
#include "check_report.h"
#include "checks.h"
#include "krb5_handles.h"

// Exported by libkrb5 (at version krb5_3_MIT) but not declared by its
// installed headers: what krb5_rd_req does first for every ticket it
// accepts, loading and initializing every module in the plug-in directory.
extern "C" krb5_error_code
krb5_authdata_context_init(krb5_context kcontext,
                           krb5_authdata_context *pcontext);
extern "C" void krb5_authdata_context_free(krb5_context kcontext,
                                           krb5_authdata_context context);

namespace qrl_check {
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
  if (code != 0) {
    (void)write_all(out, "noctx " + qrl_krb5::message(nullptr, code) + "\n");
    return;
  }
  krb5_authdata_context actx = nullptr;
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
  if (!ready_or_skip(
          host.loaded.ok, check,
          "the module did not load (see the module line), so the other "
          "files are not loaded either"))
    return;
  std::vector<std::string> names = dir.others;
  names.emplace_back(kModuleFile);
  std::sort(names.begin(), names.end());
  std::string current; // the file being opened when the child ended
  std::vector<std::string> failed;
  std::vector<std::string> unfit;       // "PATH (why)"
  std::vector<std::string> unfit_paths; // PATH
  bool initializing = false;
  std::string init_error;
  std::string no_context; // why krb5_init_context failed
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
         else if (line.rfind("noctx ", 0) == 0)
           no_context = line.substr(6);
         else if (line == "done")
           done = true;
       },
       check},
      [&](int out) { first_accept_in_child(dir, names, out); });
  if (!end) {
    no_child(check, "load the plug-in directory");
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
  if (!no_context.empty()) {
    report(
        Status::fail, check,
        "the Kerberos library cannot start (krb5_init_context: " + no_context +
            "), so the check cannot do what a service's first accept does; "
            "services here fail the same way",
        "fix krb5.conf (or KRB5_CONFIG)");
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
  const std::string returned =
      what + " returned within " + std::to_string(kLoadLimitMs / 1000) +
      " s (" + std::to_string(names.size()) +
      (names.size() == 1 ? " file" : " files") + " loaded)";
  // A module that starts processes when it is loaded starts them in every
  // service that accepts tickets.
  if (end->leftovers != 0) {
    report(Status::warn, check,
           returned + ", but loading them started processes that were still "
                      "running after it; every service that accepts tickets "
                      "starts them too",
           "remove the modules there that are not needed");
    return;
  }
  report(Status::ok, check, returned);
}

} // namespace qrl_check
