// A python3-gssapi acceptor and initiator, and importing an exported
// context there (see hosts.h).
#include "hosts.h"

#include <stdexcept>

#include "service_kit.h"
#include "services.h"

namespace qrl_e2e {

using service_kit::line_value;
using service_kit::parse_pid;

std::string gss_kit_script() { return QRL_E2E_GSS_KIT; }
std::string debian_python() { return "/usr/bin/python3"; }

// Only the script's first output line is the result. Everything from the first newline on is cut,
// and output without a newline comes back whole, since find then returns npos.
std::string python_initiate(const std::string &service) {
  const std::vector<std::string> argv = {debian_python(), gss_kit_script(),
                                         "initiate", service};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error("the Python initiator failed: " +
                             r.describe(argv));
  return r.output.substr(0, r.output.find('\n'));
}

// Unlike python_initiate, a run that goes wrong is not thrown but returned as a login whose ok is
// false.
HostLogin python_accept(const std::string &token, const std::string &keytab,
                        const std::string &export_file) {
  std::vector<std::string> argv = {debian_python(), gss_kit_script(), "accept"};
  if (!export_file.empty())
    argv.push_back(export_file);
  const CommandResult r =
      run_command(argv, token + "\n", 30000, {"KRB5_KTNAME=FILE:" + keytab});
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = parse_pid(line_value(r.output, "pid"));
  // Both tests are needed: the script can end normally with the context still incomplete. The word
  // is compared exactly, capital T included.
  login.ok = r.ok() && line_value(r.output, "complete") == "True";
  if (!login.ok)
    login.output = r.describe(argv);
  return login;
}

CommandResult python_import(const std::string &export_file, bool hide_module) {
  std::vector<std::string> argv = {debian_python(), gss_kit_script(), "import",
                                   export_file};
  if (hide_module) {
    const std::string authdata = host_plugin_dir() + "/authdata";
    // An empty tmpfs over the directory, in a mount namespace of the
    // importer's own, then the importer.
    const std::string script =
        R"(mount -t tmpfs -o ro,mode=0755 qrl-empty "$1" && shift && exec "$@")";
    // The second sh becomes $0 and authdata $1. After shift, "$@" is the original python3 command,
    // and the && chain keeps it from running when the mount fails.
    argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private",
                               "--", "sh", "-c", script, "sh", authdata});
  }
  CommandResult r = run_command(argv);
  // The output is replaced by the description on success too, and nothing is thrown, so the caller
  // has to judge the result.
  r.output = r.describe(argv);
  return r;
}

} // namespace qrl_e2e
