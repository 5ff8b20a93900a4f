// Hosts that load the Kerberos library in other ways than the services of
// services.h, each started by the tests with a private configuration inside
// the namespaces of enter_plugin_namespace (private network and PID
// namespace) and a ServiceHost:
//
//  - PAM: pamtester drives private PAM services, in a private /etc/pam.d
//    bind-mounted over the host's for the host's lifetime:
//     - one whose auth stack is Debian's pam_krb5, verifying the password
//       login against the host principal's keytab. Linux-PAM opens
//       pam_krb5 RTLD_NOW and local, so libkrb5 is in no global scope;
//     - one whose auth stack is pam_sss, against SSSD (the monitor, the
//       domain's sssd_be and the pam responder, run as root with a private
//       configuration and a private /var/lib/sss): the krb5 auth provider
//       with krb5_validate = true, so that for every password login
//       sssd_be starts a krb5_child, which gets the user's tickets and,
//       running as the user, accepts a ticket for the host principal with
//       the user's PAC.
//    pam_krb5.so and SSSD come from their Debian packages unpacked (not
//    installed) by fetch_unpacked.sh into the build tree, a CTest fixture;
//    SSSD's files are shown at their installed paths by an overlay on /usr in
//    this process's mount namespace.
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

// --- Packages unpacked for the tests -----------------------------------------

// Where the fixture unpacked_packages (tests/e2e/CMakeLists.txt) has
// fetch_unpacked.sh put a set of packages for this build:
// tests/e2e/NAME of the build tree ("libpam-krb5", "sssd"); their files
// are under its root/.
std::string unpacked_dir(const std::string &name);
// The file of the set name whose path ends in /suffix (e.g.
// "security/pam_krb5.so"); throws, saying which command puts it there,
// when it is missing.
std::string unpacked_file(const std::string &name, const std::string &suffix);
// pam_krb5.so, from libpam-krb5.
std::string pam_krb5_module();
// SSSD's authorization-data plug-in, sssd_pac_plugin.so (sssd-common).
std::string sssd_pac_plugin();

// --- PAM ---------------------------------------------------------------------

class PamHost {
public:
  // A private /etc/pam.d holding only the services added to it,
  // bind-mounted over the host's; needs this process's private mount
  // namespace.
  explicit PamHost(ServiceHost &host);
  ~PamHost();
  PamHost(const PamHost &) = delete;
  PamHost &operator=(const PamHost &) = delete;

  // The service name: auth through auth_line (one PAM line), account
  // pam_permit.
  void add_service(const std::string &name, const std::string &auth_line);
  // Adds "qrl-login": auth through pam_krb5 (no ticket cache kept, its
  // temporary one in this host's directory), validating the tickets with
  // the first principal of keytab (host/...).
  void add_pam_krb5(const std::string &keytab);
  const std::string &dir() const { return dir_; }

  // pamtester SERVICE USER authenticate, the password on its stdin; its
  // acceptor_pid is pamtester's.
  HostLogin login(const std::string &service, const std::string &user,
                  const std::string &password) const;

private:
  std::string dir_;
};

// --- SSSD
// ----------------------------------------------------------------------

struct SssdConfig {
  std::string realm; // the Kerberos realm of the domain's users
  std::string kdc;   // host:port
  // krb5_validate = true against the first key of keytab for the realm
  // (host/...).
  std::string keytab;
  // The files provider's users: "" for /etc/passwd, or a file of
  // passwd lines (passwd_files).
  std::string passwd_files;
  bool enumerate = false; // SSSD lists its users (getent passwd)
  // Only the PAC responder (services = pac), which SSSD's plug-in
  // (sssd_pac_plugin.so) sends each verified PAC to, instead of nss and
  // pam; root and pac_users (local account names) may connect to it.
  bool pac_responder = false;
  std::vector<std::string> pac_users;
};

class SssdHost {
public:
  // sssd -i with one domain "qrl": the files id provider (this namespace's
  // /etc/passwd), the krb5 auth provider against config's realm and KDC,
  // krb5_validate = true, no cached credentials; services nss and pam (or
  // only pac, see SssdConfig::pac_responder).
  // Shows SSSD's unpacked files at their installed paths (an overlay on
  // /usr keeping the mounts below it) and gives it a private /var/lib/sss
  // (an overlay on /var/lib); starts it with this process's environment
  // (QRL_KVEX_SOCKET; KRB5_CONFIG as a copy every user can read, since
  // krb5_child reads it as the user) and waits until its responder (pam
  // or pac) listens and has registered with the domain. Throws with SSSD's
  // logs when it does not come up.
  SssdHost(ServiceHost &host, const SssdConfig &config);
  ~SssdHost();
  SssdHost(const SssdHost &) = delete;
  SssdHost &operator=(const SssdHost &) = delete;

  // The PAM auth line for pam_sss (Linux-PAM finds it in the overlay).
  std::string pam_auth_line() const;
  // What sssd_be and krb5_child logged (debug_level 7, with pids), for
  // messages and for telling which process accepted.
  std::string log() const;
  std::string krb5_child_log() const;
  // The PACs that the PAC responder (SssdConfig::pac_responder) has
  // received from SSSD's plug-in and answered so far, as its log shows
  // them (debug_level 7, backtraces off: one line for each).
  size_t pac_requests() const;

private:
  std::string dir_;
  std::vector<std::string> mounts_; // in mount order
  Process process_;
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
