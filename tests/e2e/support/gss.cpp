// Debian's sample GSS-API service and client as a login to a real service.
#include <stdexcept>

#include "gss.h"

namespace qrl_e2e {

GssServer::GssServer(const Realm &realm,
                     const std::vector<std::string> &options)
    : GssServer(realm.gss_service_name(), options) {}

GssServer::GssServer(const std::string &service,
                     const std::vector<std::string> &options,
                     const std::vector<std::string> &extra_env,
                     const std::vector<std::string> &program)
    : service_(service), port_(free_port()) {
  // Line-buffered, so that its account of each login is in the file when the
  // login ends.
  std::vector<std::string> argv = {"stdbuf", "-oL"};
  argv.insert(argv.end(), program.begin(), program.end());
  argv.insert(argv.end(), {"-port", std::to_string(port_)});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(service_);
  process_ = Process(argv, dir_ / "gss-server.out", extra_env);
  if (!wait_for_listener(port_, false, 10000))
    throw std::runtime_error("gss-server did not listen on port " +
                             std::to_string(port_) + "; its output:\n" +
                             process_.output());
}

size_t GssServer::accepted(const std::string &client) const {
  const std::string line = "Accepted connection: \"" + client + "\"";
  const std::string out = output();
  size_t n = 0;
  for (size_t at = out.find(line); at != std::string::npos;
       at = out.find(line, at + 1))
    ++n;
  return n;
}

CommandResult gss_login(const Realm &realm, const GssServer &server,
                        int connections) {
  (void)realm; // the server knows its service name
  return gss_login(server, connections);
}

CommandResult gss_login(const GssServer &server, int connections) {
  const std::vector<std::string> argv = {"gss-client",
                                         "-port",
                                         std::to_string(server.port()),
                                         "-ccount",
                                         std::to_string(connections),
                                         "localhost",
                                         server.service(),
                                         "hello from qrl_pac's e2e support"};
  CommandResult r = run_command(argv);
  if (!r.ok())
    r.output = r.describe(argv) + "\ngss-server said:\n" + server.output();
  return r;
}

} // namespace qrl_e2e
