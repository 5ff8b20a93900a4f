// Hosts that load the Kerberos library in other ways than the services of
// services.h, each started by the tests with a private configuration inside
// the namespaces of enter_plugin_namespace (private network and PID
// namespace) and a ServiceHost:
//
//  - PAM: pamtester drives a private PAM service whose auth stack is
//    Debian's pam_krb5, verifying the password login against the host
//    principal's keytab. Linux-PAM opens pam_krb5 RTLD_NOW and local, so
//    libkrb5 is in no global scope. pam_krb5.so comes from the libpam-krb5
//    package unpacked (not installed) by fetch_pam_krb5.sh into the build
//    tree; /etc/pam.d is a private directory bind-mounted over the host's
//    for the host's lifetime.
//  - OpenLDAP's slapd with SASL/GSSAPI (Cyrus SASL opens its GSSAPI
//    mechanism local) on 127.0.0.1, from a private slapd.conf; client
//    ldapwhoami -Y GSSAPI.
//  - Cyrus SASL's own sample server (sasl2-bin), in which nothing but
//    libsasl2's GSSAPI mechanism, opened local, brings in libkrb5 (slapd
//    has libkrb5 in its global scope already, through libwrap and
//    libtirpc); client sasl-sample-client, wired to it by
//    sasl_sample_login.sh beside this file.
//  - A Python acceptor: gss_kit.py beside this file, python3-gssapi
//    (an extension module, loaded local) under Debian's /usr/bin/python3.
//
// Each host reaches the agent at this process's QRL_KVEX_SOCKET (set it
// before starting one). Set-up failures throw std::runtime_error with what went
// wrong.
#ifndef QRL_E2E_HOSTS_H
#define QRL_E2E_HOSTS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace qrl_e2e {

class ServiceHost;

// One login through a host's client.
struct HostLogin {
  bool ok = false;         // the client exited 0 and said what a login says
  std::string output;      // the client's output; on failure also the command
                           // and the host's log
  pid_t acceptor_pid = -1; // the process that accepted, in the PID namespace
                           // of the services (the agent's), or -1
  double millis = 0;
};

// The pid of a child of this process (Process::pid) as the processes in its
// own PID namespace see it, from the NSpid line of /proc/PID/status; -1 when
// it is gone.
pid_t pid_in_its_namespace(pid_t pid);

// The files mapped into process pid (/proc/PID/maps), each once.
std::vector<std::string> mapped_files(pid_t pid);

// --- PAM with pam_krb5 -------------------------------------------------------

// Where fetch_pam_krb5.sh puts libpam-krb5's files for this build.
std::string pam_krb5_dir();
// pam_krb5.so under pam_krb5_dir(); throws, saying which command puts it
// there, when it is missing.
std::string pam_krb5_module();
// The script that fetches it.
std::string fetch_pam_krb5_script();

class PamHost {
public:
  // The PAM service "qrl-login": auth through pam_krb5 (no ticket cache
  // kept, its temporary one in the host's directory), validating the
  // tickets with the first principal of keytab (host/...). Bind-mounts a
  // private /etc/pam.d holding only that service; needs this process's
  // private mount namespace.
  PamHost(ServiceHost &host, const std::string &keytab);
  ~PamHost();
  PamHost(const PamHost &) = delete;
  PamHost &operator=(const PamHost &) = delete;

  // pamtester qrl-login USER authenticate, the password on its stdin.
  HostLogin login(const std::string &user, const std::string &password) const;

private:
  std::string dir_;
  std::string keytab_;
};

// --- slapd with SASL/GSSAPI ------------------------------------------------

class Slapd {
public:
  // slapd as root with only the config database, serving
  // ldap://127.0.0.1:PORT, SASL host "localhost" (so its principal is
  // ldap/localhost) with the keys in keytab, and a private SASL
  // configuration (bind-mounted over /etc/ldap/sasl2, where slapd has
  // Cyrus SASL look). Waits until it listens.
  Slapd(ServiceHost &host, const std::string &keytab);
  ~Slapd();
  Slapd(const Slapd &) = delete;
  Slapd &operator=(const Slapd &) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; } // in the services' PID namespace
  // ldapwhoami -Y GSSAPI with this process's default ccache; ok when it
  // names uid=user.
  HostLogin login(const std::string &user) const;
  std::string log() const;

private:
  std::string dir_;
  bool sasl_mounted_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  Process process_;
};

// --- Cyrus SASL's sample server ---------------------------------------------

// One GSSAPI login through sasl-sample-server as service@localhost (keys
// in keytab) and sasl-sample-client with the default ccache; ok when both
// complete the negotiation.
HostLogin sasl_sample_login(const std::string &service,
                            const std::string &keytab);

// --- A Python acceptor (python3-gssapi) -------------------------------------

// gss_kit.py: `initiate SERVICE` prints a base64 initial token for the
// host-based service name from the default ccache; `accept [EXPORT_FILE]`
// reads one on stdin, accepts it with the default acceptor credentials
// (KRB5_KTNAME) and prints pid=, initiator= and complete= lines, exporting
// the context to EXPORT_FILE when given; `import FILE` imports an exported
// context and prints initiator= (exit 0), or major=, minor= and message=
// (exit 1).
std::string gss_kit_script();
// /usr/bin/python3: Debian's, with python3-gssapi.
std::string debian_python();

// An initial token for service (e.g. host@localhost) from the default
// ccache, base64, through gss_kit.py; throws on failure.
std::string python_initiate(const std::string &service);
// Accepts token (base64) in a fresh Python process with the keys of keytab;
// export_file: where to export the context, or "".
HostLogin python_accept(const std::string &token, const std::string &keytab,
                        const std::string &export_file = "");
// Imports the context exported to export_file in a fresh Python process;
// with hide_module, in a mount namespace of its own where the library's
// authorization-data plug-in directory is empty, so that its library loads
// no qrl_pac.so.
CommandResult python_import(const std::string &export_file, bool hide_module);

} // namespace qrl_e2e

#endif
