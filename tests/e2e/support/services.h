// Real services that accept Kerberos logins through libkrb5, each with a
// private configuration and all its state in a directory of its own, for
// tests, tools and demos:
//
//  - OpenSSH's sshd with GSSAPI authentication; its privileged
//    per-connection monitor (root) accepts the context. Client: ssh.
//  - Apache 2.4 with mod_auth_gssapi; a www-data worker accepts. Client:
//    curl --negotiate.
//  - PostgreSQL with gss authentication; each backend (postgres) accepts.
//    Client: psql.
//
// Each kind is a row of service_kinds.def and a file of its own beside this
// one (sshd.cpp, apache.cpp, postgres.cpp).
//
// They run inside the private namespaces of enter_plugin_namespace (use
// PluginSetup::private_network and private_pids), on 127.0.0.1, with the
// library loading whatever the plug-in set holds. A ServiceHost gives them
// what the host would: /run, the local accounts, directories they can
// enter. Nothing on the host is read for them beyond the installed programs,
// and nothing is written there.
//
// Set-up failures throw std::runtime_error with a message that says what went
// wrong, with the service's log.
#ifndef QRL_E2E_SERVICES_H
#define QRL_E2E_SERVICES_H

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace qrl_e2e {

class SambaDc;

// What a host gives its services, inside this process's private mount
// namespace (it throws when this process is still in the host's): private
// tmpfs on /run (with /run/sshd), /dev/shm, /var/log and /var/tmp, so that
// nothing a service writes there reaches the host; private copies of
// /etc/passwd, /etc/shadow and /etc/group, bind-mounted over them, to which
// add_user adds accounts; and a base directory (mode 0755) for the
// services' directories. Everything is undone on destruction.
class ServiceHost {
public:
  ServiceHost();
  ~ServiceHost();
  ServiceHost(const ServiceHost &) = delete;
  ServiceHost &operator=(const ServiceHost &) = delete;

  // A local account (uid and gid 20000 or above, free in the copies, shell
  // /bin/sh, no password, home under this host's directory) that the
  // Kerberos principals listed in its ~/.k5login may log in as. Its primary
  // group is a new group of its own name, or primary_group (a group that
  // exists, as a domain's users share one). A user or group of that name
  // that the machine has is left out of the copies; throws if this host
  // added the name already.
  void add_user(const std::string &name,
                const std::vector<std::string> &principals,
                const std::string &primary_group = "");
  // A local group (gid 20000 or above) with members as its supplementary
  // members; the name as for add_user.
  void add_group(const std::string &name,
                 const std::vector<std::string> &members);
  // A fresh directory dir()/name, mode 0755, owned by owner (a local user).
  std::string make_dir(const std::string &name,
                       const std::string &owner = "root") const;
  const std::string &dir() const { return dir_.path(); }

private:
  void append_account_line(const std::string &file, const std::string &line);
  void claim_account_name(const std::string &name);

  TempDir dir_{"qrl-services"};
  std::vector<std::string> mounts_; // in mount order
  std::set<std::string> names_;     // of the users and groups added
};

// The kinds of service, one row each in service_kinds.def.
#define QRL_SERVICE_KIND(name, ...) name,
enum class ServiceKind {
#include "service_kinds.def"
};
#undef QRL_SERVICE_KIND

// A row of service_kinds.def: what a kind of service is.
struct ServiceKindFacts {
  ServiceKind kind;
  const char *name;      // "sshd"
  const char *principal; // without the realm: "host/localhost"
  // The local user whose process accepts the login and delivers: root
  // (sshd's monitor), www-data (Apache's worker), postgres (the backend).
  const char *user;
  // That process's name (/proc/PID/comm) on Debian 12 and on Debian 13
  // (OpenSSH 9.8 and later run each connection's monitor as a program of
  // its own, sshd-session).
  const char *command;
  const char *command_debian13;
  // The listener itself accepts (a server of one process).
  bool listener_accepts;
  const char *debian12_packages; // space-separated
  const char *debian13_packages; // "": not in the Debian 13 root
};

const ServiceKindFacts &facts(ServiceKind kind);
// Every kind, in the table's order: for tables of tests and for benchmarks.
std::vector<ServiceKind> all_service_kinds();
const char *service_name(ServiceKind kind);
// For GoogleTest's messages.
inline void PrintTo(ServiceKind kind, std::ostream *out) {
  *out << service_name(kind);
}
std::string service_principal(ServiceKind kind);
std::string acceptor_user(ServiceKind kind);
// The accepting process's command name on this system (Debian 13's once
// enter_debian13 has entered its root).
std::string acceptor_command(ServiceKind kind);
// The stand-in agent's options that make it serve the accepting users of
// kinds (--allow-user USER, each once; root is always served).
std::vector<std::string> agent_serving(const std::vector<ServiceKind> &kinds);

struct ServiceConfig {
  // A keytab holding the service's principal (others may be in it too). The
  // service gets a copy that its user can read.
  std::string keytab;
  // QRL_KVEX_SOCKET in the service's environment: the agent socket its
  // acceptors deliver to. The directory must be one the service's user can
  // enter.
  std::string agent_socket;
  // Who logs in: a local account with the client's principal in its
  // .k5login (sshd, see ServiceHost::add_user), a database role created
  // at start (PostgreSQL); Apache takes any authenticated client.
  std::string user;
  // The Kerberos configuration (krb5.conf) the service gets a readable
  // copy of; empty: this process's KRB5_CONFIG (a Realm sets it).
  std::string krb5_config;
  // More NAME=value for the service's environment (e.g.
  // QRL_KVEX_TIMEOUT_MS). The service also inherits this process's
  // environment (KRB5RCACHETYPE=none of a Realm).
  std::vector<std::string> extra_env;
};

// The outcome of one login through the service's own client.
struct ServiceLogin {
  bool ok = false;    // the client exited 0 and said what a login says
  std::string output; // the client's output; on failure also the command
                      // and the end of the service's log
  double millis = 0;  // wall time of the client
};

// A running service. Started (and waited for until it listens) by
// start_service; stopped, with every process it started, on destruction.
class Service {
public:
  virtual ~Service() = default;
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  ServiceKind kind() const { return kind_; }
  const char *name() const { return service_name(kind_); }
  int port() const { return port_; }
  // The listening process (sshd's listener, Apache's parent, the
  // postmaster), as its pid file says: its pid in the services' PID
  // namespace, where the agent runs too.
  pid_t listener_pid() const { return listener_pid_; }

  // One login as config.user with the default ccache (KRB5CCNAME) of this
  // process, through the service's usual client (ssh, curl, psql).
  virtual ServiceLogin login() = 0;
  // The service's log so far.
  virtual std::string log() const = 0;

protected:
  Service(ServiceKind kind, ServiceConfig config)
      : kind_(kind), config_(std::move(config)) {}
  // Runs argv as the client; ok when it exits 0 and its output holds want.
  ServiceLogin run_client(const std::vector<std::string> &argv,
                          const std::string &want) const;

  ServiceKind kind_;
  ServiceConfig config_;
  int port_ = 0;
  pid_t listener_pid_ = -1;
};

// Adds the principals of every service kind (random keys) to realm and
// writes their keys into the keytab file keytab_path.
void add_service_principals(const Realm &realm, const std::string &keytab_path);
// The same for an AD domain: one service account per service kind (as a
// domain would have them), named qrl-<kind>, its keys written into the
// keytab file keytab_path.
void add_service_principals(SambaDc &dc, const std::string &keytab_path);

// Starts a service of kind on a free port of 127.0.0.1 in its own directory
// under host.dir(), from the thread that will outlive it (see Process).
std::unique_ptr<Service> start_service(ServiceKind kind, ServiceHost &host,
                                       const ServiceConfig &config);

} // namespace qrl_e2e

#endif
