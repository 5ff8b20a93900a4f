// Cyrus SASL's sample server with the GSSAPI mechanism (see hosts.h).
#include "hosts.h"

#include "service_kit.h"
#include "services.h"

namespace qrl_e2e {

using service_kit::line_value;
using service_kit::parse_pid;

// The directory object lives until the function returns, so the result carries only values copied
// from the helper's output. The helper names the accepting process in a "pid=" line there.
HostLogin sasl_sample_login(const std::string &service,
                            const std::string &keytab) {
  const TempDir dir("qrl-sasl");
  const std::vector<std::string> argv = {QRL_E2E_SASL_SAMPLE_LOGIN, dir.path(),
                                         service, "localhost"};
  const CommandResult r =
      run_command(argv, "", 30000, {"KRB5_KTNAME=FILE:" + keytab});
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = parse_pid(line_value(r.output, "pid"));
  login.ok = r.ok();
  // A failed login swaps the bare output for a description of the command.
  if (!login.ok)
    login.output = r.describe(argv);
  return login;
}

} // namespace qrl_e2e
