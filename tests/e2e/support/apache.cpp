// Apache 2.4 with mod_auth_gssapi as a Kerberos acceptor, with a private
// configuration in a directory of its own (see services.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e::service_kit {

namespace {

// Runs a private Apache whose /login page requires a Kerberos login. The constructor does the
// whole set-up in order: keytab copy, page, configuration, start, then waits for the port and the
// pid file, so a constructed object is ready for login(). login() fetches the page with curl over
// Negotiate, and log() joins the captured program output with the error log.
class Apache : public Service {
public:
  Apache(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::apache, config), dir_(host.make_dir("apache")) {
    const std::string keytab = dir_ + "/http.keytab";
    // The configuration below runs the workers as www-data, so the copy goes to that user,
    // readable by its owner alone.
    install_copy(config_.keytab, keytab, "www-data", fs::perms::owner_read);
    fs::create_directories(dir_ + "/run");
    fs::create_directories(dir_ + "/htdocs");
    // login() passes this same text to run_client, so the two must change together.
    write_file(dir_ + "/htdocs/login", "qrl-login-ok\n");
    port_ = free_port();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string conf = "ServerRoot " + dir_ + "\n" +
                       "Listen 127.0.0.1:" + std::to_string(port_) +
                       "\n"
                       "ServerName localhost\n"
                       "PidFile " +
                       dir_ + "/httpd.pid\nDefaultRuntimeDir " + dir_ +
                       "/run\nErrorLog " + log_path() +
                       "\n"
                       "LogLevel info\n"
                       "User www-data\n"
                       "Group www-data\n";
    // Each name is used twice: authz_user gives authz_user_module and mod_authz_user.so.
    for (const char *m :
         {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi"})
      conf += std::string("LoadModule ") + m + "_module " + modules + "mod_" +
              m + ".so\n";
    conf += "DocumentRoot " + dir_ +
            "/htdocs\n"
            "<Location /login>\n"
            "  AuthType GSSAPI\n"
            "  AuthName \"qrl_pac e2e\"\n"
            "  GssapiCredStore keytab:" +
            keytab +
            "\n"
            "  GssapiAllowedMech krb5\n"
            "  GssapiBasicAuth Off\n"
            "  Require valid-user\n"
            "</Location>\n";
    const std::string conf_path = dir_ + "/httpd.conf";
    write_file(conf_path, conf);
    // FOREGROUND keeps the server from detaching, so process_ stays the handle that watches and
    // stops it.
    process_ =
        Process({"/usr/sbin/apache2", "-f", conf_path, "-D", "FOREGROUND"},
                dir_ + "/apache2.out", service_env(config_, dir_, keytab));
    wait_until_listening(port_, process_, "apache2", dir_ + "/apache2.out");
    listener_pid_ =
        wait_for_pid_file(dir_ + "/httpd.pid", process_, "apache2", *this);
  }

  ServiceLogin login() override {
    // -q must come first for curl to skip its user configuration. The empty user in "-u :" makes
    // it take the identity from the credential cache, -4 matches the IPv4-only Listen, and --fail
    // turns a refused login into a failing exit status.
    return run_client({"curl", "-q", "-sS", "-4", "--fail", "--noproxy", "*",
                       "--max-time", "20", "--negotiate", "-u", ":",
                       "http://localhost:" + std::to_string(port_) + "/login"},
                      "qrl-login-ok");
  }

  std::string log() const override {
    return read_file(dir_ + "/apache2.out") + read_file(log_path());
  }

private:
  std::string log_path() const { return dir_ + "/error.log"; }

  std::string dir_;
  Process process_;
};

} // namespace

std::unique_ptr<Service> start_apache(ServiceHost &host,
                                      const ServiceConfig &config) {
  return std::make_unique<Apache>(host, config);
}

} // namespace qrl_e2e::service_kit
