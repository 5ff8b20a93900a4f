// OpenLDAP's slapd with SASL/GSSAPI, with a private configuration in a
// directory of its own (see hosts.h).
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
using service_kit::private_copy;
using service_kit::tail;

Slapd::Slapd(ServiceHost &host, const std::string &keytab)
    : dir_(host.make_dir("slapd")) {
  const std::string own_keytab = dir_ + "/ldap.keytab";
  private_copy(keytab, own_keytab);
  // slapd has Cyrus SASL read its settings (slapd.conf) from /etc/ldap/sasl2,
  // then /usr/lib/sasl2: a private directory is bind-mounted over the first
  // for slapd's lifetime, saying only GSSAPI, with this keytab.
  fs::create_directories(dir_ + "/sasl2");
  write_file(dir_ + "/sasl2/slapd.conf",
             "mech_list: GSSAPI\nkeytab: " + own_keytab + "\n");
  if (!fs::is_directory("/etc/ldap/sasl2"))
    throw std::runtime_error("no /etc/ldap/sasl2, where slapd has Cyrus SASL "
                             "read its settings: install slapd "
                             "(./run install-deps)");
  if (mount((dir_ + "/sasl2").c_str(), "/etc/ldap/sasl2", nullptr, MS_BIND,
            nullptr) != 0)
    throw std::runtime_error("cannot bind-mount a private /etc/ldap/sasl2: " +
                             std::string(std::strerror(errno)));
  sasl_mounted_ = true;
  write_file(dir_ + "/slapd.conf", "pidfile " + dir_ +
                                       "/slapd.pid\n"
                                       "argsfile " +
                                       dir_ +
                                       "/slapd.args\n"
                                       "sasl-host localhost\n");
  port_ = free_port();
  // -d: stays in the foreground, a child of this process, and logs to
  // stderr (the log file); 256: one line per connection and operation.
  process_ = Process(
      {"/usr/sbin/slapd", "-f", dir_ + "/slapd.conf", "-h",
       "ldap://127.0.0.1:" + std::to_string(port_) + "/", "-d", "256"},
      dir_ + "/slapd.log",
      {"KRB5_KTNAME=FILE:" + own_keytab, "SASL_CONF_PATH=" + dir_ + "/sasl2"});
  const double deadline = now_ms() + 15000;
  while (!wait_for_listener(port_, false, 20)) {
    if (!process_.running() || now_ms() > deadline)
      throw std::runtime_error("slapd did not listen on port " +
                               std::to_string(port_) + "; its log:\n" +
                               tail(log()));
  }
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
  const std::vector<std::string> argv = {
      "ldapwhoami",
      "-Y",
      "GSSAPI",
      "-N",
      "-Q",
      "-H",
      "ldap://localhost:" + std::to_string(port_) + "/"};
  // LDAPNOINIT: no ldap.conf or .ldaprc of the host's.
  const CommandResult r = run_command(argv, "", 30000, {"LDAPNOINIT=1"});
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

} // namespace qrl_e2e
