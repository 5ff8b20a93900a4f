// OpenSSH's sshd with GSSAPI authentication as a Kerberos acceptor, with a
// private configuration in a directory of its own (see services.h).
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

// Runs a private sshd for one test service and logs in to it with the system's ssh client. The
// constructor does the whole start: it puts a keytab, a fresh host key, a known_hosts file and a
// configuration into one directory, starts the daemon, then waits until it listens and has written
// its pid. Both sides rely on that directory and on the chosen port, so login() works only on a
// fully built object. The log is read back from the file that receives the daemon's stderr.
class Sshd : public Service {
public:
  Sshd(ServiceHost &host, const ServiceConfig &config)
      : Service(ServiceKind::sshd, config), dir_(host.make_dir("sshd")) {
    account(config_.user); // sshd logs in only local accounts
    const std::string keytab = dir_ + "/host.keytab";
    install_copy(config_.keytab, keytab, "root", fs::perms::owner_read);
    const std::string key = dir_ + "/ssh_host_ed25519_key";
    run_or_throw(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key},
        "ssh-keygen of sshd's host key");
    // Chosen before the two files below are written, because known_hosts and sshd_config must both
    // name the same port.
    port_ = free_port();
    // ssh looks up a host on a port other than 22 as "[host]:port", so port 40022 needs a line
    // starting "[localhost]:40022". login() checks host keys strictly and cannot ask, so without
    // this entry it would fail.
    write_file(dir_ + "/known_hosts", "[localhost]:" + std::to_string(port_) +
                                          " " + read_file(key + ".pub"));
    const std::string conf = dir_ + "/sshd_config";
    // Every login method but GSSAPI is switched off, so a login that succeeds has gone through
    // Kerberos. GSSAPIStrictAcceptorCheck no lets sshd accept with any key in its keytab, not only
    // the one for the machine's own host name.
    write_file(conf, "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         key +
                         "\n"
                         "PidFile " +
                         dir_ +
                         "/sshd.pid\n"
                         "UsePAM no\n"
                         "GSSAPIAuthentication yes\n"
                         "GSSAPIStrictAcceptorCheck no\n"
                         "PubkeyAuthentication no\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "HostbasedAuthentication no\n"
                         "AuthorizedKeysFile none\n"
                         "PermitRootLogin no\n"
                         "AllowUsers " +
                         config_.user +
                         "\n"
                         "UseDNS no\n"
                         "PrintMotd no\n"
                         "PrintLastLog no\n"
                         "X11Forwarding no\n"
                         "AllowTcpForwarding no\n"
                         "MaxStartups 64:30:128\n"
                         "LogLevel VERBOSE\n");
    // -D: stays in the foreground, a child of this process; -e: logs to
    // stderr (the log file). The absolute path lets it re-exec itself for
    // each connection, with this environment.
    process_ = Process({"/usr/sbin/sshd", "-D", "-e", "-f", conf}, log_path(),
                       service_env(config_, dir_, keytab));
    // The port is awaited before the pid file, and both waits get the process as well as what they
    // wait for.
    wait_until_listening(port_, process_, "sshd", log_path());
    listener_pid_ =
        wait_for_pid_file(dir_ + "/sshd.pid", process_, "sshd", *this);
  }

  ServiceLogin login() override {
    return run_client(
        {"ssh",         "-F",
         "/dev/null",   "-4",
         "-p",          std::to_string(port_),
         "-l",          config_.user,
         "-o",          "GSSAPIAuthentication=yes",
         "-o",          "PreferredAuthentications=gssapi-with-mic",
         "-o",          "BatchMode=yes",
         "-o",          "GSSAPIDelegateCredentials=no",
         "-o",          "UserKnownHostsFile=" + dir_ + "/known_hosts",
         "-o",          "GlobalKnownHostsFile=/dev/null",
         "-o",          "StrictHostKeyChecking=yes",
         "-o",          "ConnectTimeout=20",
         "-o",          "LogLevel=ERROR",
         "localhost",   "echo",
         "qrl-login-ok"},
        "qrl-login-ok");
  }

  std::string log() const override { return read_file(log_path()); }

private:
  std::string log_path() const { return dir_ + "/sshd.log"; }

  std::string dir_;
  Process process_;
};

} // namespace

std::unique_ptr<Service> start_sshd(ServiceHost &host,
                                    const ServiceConfig &config) {
  return std::make_unique<Sshd>(host, config);
}

} // namespace qrl_e2e::service_kit
