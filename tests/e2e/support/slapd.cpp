// OpenLDAP's slapd with SASL/GSSAPI, with a private configuration in a
// directory of its own: as a host that runs as root (hosts.h), and as the
// service kind slapd (services.h), which drops to openldap once it listens
// and, a server of one process, accepts the login in its listener.
#include "hosts.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "service_kit.h"
#include "services.h"

namespace fs = std::filesystem;

namespace qrl_e2e {

using service_kit::parse_pid;
using service_kit::tail;

namespace {

// slapd has Cyrus SASL read its settings (slapd.conf) from /etc/ldap/sasl2,
// then /usr/lib/sasl2: a private directory dir/sasl2 is bind-mounted over
// the first for slapd's lifetime, saying only GSSAPI, with keytab. Returns
// the environment slapd needs besides.
std::vector<std::string> mount_sasl_settings(const std::string &dir,
                                             const std::string &keytab) {
  fs::create_directories(dir + "/sasl2");
  write_file(dir + "/sasl2/slapd.conf",
             "mech_list: GSSAPI\nkeytab: " + keytab + "\n");
  if (!fs::is_directory("/etc/ldap/sasl2"))
    throw std::runtime_error("no /etc/ldap/sasl2, where slapd has Cyrus SASL "
                             "read its settings: install slapd "
                             "(./run install-deps)");
  if (mount((dir + "/sasl2").c_str(), "/etc/ldap/sasl2", nullptr, MS_BIND,
            nullptr) != 0)
    throw std::runtime_error("cannot bind-mount a private /etc/ldap/sasl2: " +
                             std::string(std::strerror(errno)));
  return {"KRB5_KTNAME=FILE:" + keytab, "SASL_CONF_PATH=" + dir + "/sasl2"};
}

// slapd with only the config database, serving ldap://127.0.0.1:port, SASL
// host "localhost" (so its principal is ldap/localhost), its pid file
// dir/slapd.pid and its log dir/slapd.log; as user, to which it drops once
// it listens ("root": it stays root). Waits until it listens.
Process run_slapd(const std::string &dir, int port, const std::string &user,
                  const std::vector<std::string> &env) {
  write_file(dir + "/slapd.conf", "pidfile " + dir +
                                      "/slapd.pid\n"
                                      "argsfile " +
                                      dir +
                                      "/slapd.args\n"
                                      "sasl-host localhost\n");
  // -d: stays in the foreground, a child of this process, and logs to
  // stderr (the log file); 256: one line per connection and operation.
  std::vector<std::string> argv = {"/usr/sbin/slapd",
                                   "-f",
                                   dir + "/slapd.conf",
                                   "-h",
                                   "ldap://127.0.0.1:" + std::to_string(port) +
                                       "/",
                                   "-d",
                                   "256"};
  if (user != "root")
    argv.insert(argv.end(), {"-u", user, "-g", user});
  Process process(argv, dir + "/slapd.log", env);
  service_kit::wait_until_listening(port, process, "slapd", dir + "/slapd.log");
  return process;
}

// ldapwhoami -Y GSSAPI against port with this process's default ccache.
std::vector<std::string> ldapwhoami(int port) {
  // LDAPNOINIT: no ldap.conf or .ldaprc of the host's.
  return {
      "env", "LDAPNOINIT=1", "ldapwhoami",
      "-Y",  "GSSAPI",       "-N",
      "-Q",  "-H",           "ldap://localhost:" + std::to_string(port) + "/"};
}

} // namespace

Slapd::Slapd(ServiceHost &host, const std::string &keytab)
    : dir_(host.make_dir("slapd")) {
  const std::string own_keytab = dir_ + "/ldap.keytab";
  service_kit::private_copy(keytab, own_keytab);
  const std::vector<std::string> env = mount_sasl_settings(dir_, own_keytab);
  sasl_mounted_ = true;
  port_ = free_port();
  process_ = run_slapd(dir_, port_, "root", env);
  pid_ = parse_pid(read_file(dir_ + "/slapd.pid"));
  if (pid_ < 0)
    pid_ = pid_in_its_namespace(process_.pid());
}

Slapd::~Slapd() {
  process_.stop();
  if (sasl_mounted_)
    umount2("/etc/ldap/sasl2", MNT_DETACH);
}

std::string Slapd::log() const { return read_file(dir_ + "/slapd.log"); }

HostLogin Slapd::login(const std::string &user) const {
  const std::vector<std::string> argv = ldapwhoami(port_);
  const CommandResult r = run_command(argv, "", 30000);
  HostLogin login;
  login.millis = r.millis;
  login.output = r.output;
  login.acceptor_pid = pid_;
  const std::string want = "uid=" + user;
  login.ok = r.ok() && r.output.find(want) != std::string::npos;
  if (!login.ok)
    login.output = r.describe(argv) + "\n(a login names '" + want +
                   "')\nslapd's log:\n" + tail(log());
  return login;
}

namespace service_kit {

namespace {

class SlapdService : public Service {
public:
  SlapdService(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::slapd, config),
        dir_(host.make_dir("slapd", "openldap")) {
    const std::string keytab = dir_ + "/ldap.keytab";
    install_copy(config_.keytab, keytab, "openldap", fs::perms::owner_read);
    std::vector<std::string> env = service_env(config_, dir_, keytab);
    const std::vector<std::string> sasl = mount_sasl_settings(dir_, keytab);
    sasl_mounted_ = true;
    env.insert(env.end(), sasl.begin(), sasl.end());
    port_ = free_port();
    process_ = run_slapd(dir_, port_, "openldap", env);
    listener_pid_ =
        wait_for_pid_file(dir_ + "/slapd.pid", process_, "slapd", *this);
  }
  ~SlapdService() override {
    process_.stop();
    if (sasl_mounted_)
      umount2("/etc/ldap/sasl2", MNT_DETACH);
  }
  SlapdService(const SlapdService &) = delete;
  SlapdService &operator=(const SlapdService &) = delete;

  // SASL names the client uid=NAME,cn=REALM,cn=gssapi,cn=auth.
  ServiceLogin login() override {
    return run_client(ldapwhoami(port_), "uid=" + config_.user);
  }
  std::string log() const override { return read_file(dir_ + "/slapd.log"); }

private:
  std::string dir_;
  bool sasl_mounted_ = false;
  Process process_;
};

} // namespace

std::unique_ptr<Service> start_slapd(ServiceHost &host,
                                     const ServiceConfig &config) {
  return std::make_unique<SlapdService>(host, config);
}

} // namespace service_kit

} // namespace qrl_e2e
