// Cyrus SASL's sample server with the GSSAPI mechanism (see hosts.h).
#include "hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

using service_kit::line_value;
using service_kit::parse_pid;
using service_kit::private_copy;
using service_kit::tail;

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
  if (!login.ok)
    login.output = r.describe(argv);
  return login;
}

} // namespace qrl_e2e
