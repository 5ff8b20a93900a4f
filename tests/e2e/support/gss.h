// Debian's gss-server and gss-client (krb5-gss-samples) as a service and its
// client (gss.cpp).
#ifndef QRL_E2E_GSS_H
#define QRL_E2E_GSS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"
#include "realm.h"

namespace qrl_e2e {

// gss-server for realm's service on a free port, in the background with this
// process's environment (keytab through KRB5_KTNAME, agent socket through
// QRL_KVEX_SOCKET): set those before. Its output is line-buffered into a
// file. Stopped on destruction.
class GssServer {
public:
  // options: more gss-server options, e.g. -once, -export, -verbose.
  GssServer(const Realm &realm, const std::vector<std::string> &options = {});
  // The same for any realm: service as a GSS host-based name (host@localhost),
  // with more NAME=value in its environment. program: the command that runs
  // gss-server, e.g. another architecture's under an emulator
  // ({"qemu-aarch64-static", "-L", ROOT, ROOT + "/usr/bin/gss-server"}).
  GssServer(const std::string &service,
            const std::vector<std::string> &options = {},
            const std::vector<std::string> &extra_env = {},
            const std::vector<std::string> &program = {"gss-server"});
  int port() const { return port_; }
  // Its pid, as this process sees it.
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  const std::string &service() const { return service_; }
  std::string output() const { return process_.output(); }
  // How many logins of client the server accepted, by its own account.
  size_t accepted(const std::string &client) const;

private:
  TempDir dir_{"qrl-gss"};
  std::string service_;
  int port_;
  Process process_;
};

// One gss-client run of `connections` logins to server as the ccache's user.
// When it fails, the output also holds the server's.
CommandResult gss_login(const Realm &realm, const GssServer &server,
                        int connections = 1);
// The same to the server's own service name.
CommandResult gss_login(const GssServer &server, int connections = 1);

} // namespace qrl_e2e

#endif
