// A throwaway Kerberos realm on loopback, served by a real krb5kdc.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "realm.h"

namespace qrl_e2e {

namespace {

// Kerberos's own master key for the throwaway database; never leaves the dir.
constexpr const char *kMasterPassword = "qrl-e2e-master-Key";

} // namespace

// Each step needs the ones before it: the tools find their configuration through the environment,
// the configuration needs the port, the principals need the database, and kinit needs a running
// KDC.
Realm::Realm(RealmOptions options) : options_(std::move(options)) {
  const std::pair<const char *, std::string> env[] = {
      {"KRB5_CONFIG", dir() + "/krb5.conf"},
      {"KRB5_KDC_PROFILE", dir() + "/kdc.conf"},
      {"KRB5CCNAME", ccache()},
      {"KRB5_KTNAME", "FILE:" + keytab()},
      {"KRB5RCACHETYPE", "none"},
  };
  for (const auto &[name, value] : env)
    env_.set(name, value);

  try {
    port_ = free_port();
    write_configs();
    const std::vector<std::string> create = {
        "kdb5_util", "-r", options_.realm, "create",
        "-s",        "-P", kMasterPassword};
    const CommandResult created = run_command(create);
    if (!created.ok())
      throw std::runtime_error("cannot create the realm's database: " +
                               created.describe(create));
    kadmin("addprinc -pw " + options_.password + " " + options_.user);
    kadmin("addprinc -randkey " + options_.service);
    // ktadd gives the service new random keys as it writes them, so it must come before any ticket
    // is issued: an earlier ticket would not decrypt with this keytab.
    kadmin("ktadd -k " + keytab() + " " + options_.service);
    start_kdc();
    kinit();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so its cleanup is
    // repeated here.
    kdc_.stop();
    env_.restore();
    throw;
  }
}

Realm::~Realm() {
  kdc_.stop();
  env_.restore();
}

std::string Realm::user_principal() const {
  return options_.user + "@" + options_.realm;
}

std::string Realm::service_principal() const {
  return options_.service + "@" + options_.realm;
}

// Turns a principal into the host-based form GSS-API takes: "HTTP/localhost" becomes
// "HTTP@localhost". Only the first slash is replaced, and a name without one is returned
// unchanged.
std::string Realm::gss_service_name() const {
  const auto slash = options_.service.find('/');
  if (slash == std::string::npos)
    return options_.service;
  return options_.service.substr(0, slash) + "@" +
         options_.service.substr(slash + 1);
}

std::string Realm::keytab() const { return dir() + "/service.keytab"; }
std::string Realm::ccache() const { return "FILE:" + dir() + "/user.cc"; }
std::string Realm::kdc_log() const { return dir() + "/kdc.log"; }

// kdc may be given with a port, as Realm does, or without one, as SambaDc does, and then the
// library uses 88. Turning DNS lookups off keeps host names as they are given and the KDC the one
// named here.
std::string client_krb5_conf(const std::string &realm, const std::string &kdc) {
  return "[libdefaults]\n"
         " default_realm = " +
         realm +
         "\n"
         " dns_lookup_kdc = false\n"
         " dns_lookup_realm = false\n"
         " dns_canonicalize_hostname = false\n"
         " rdns = false\n"
         "[realms]\n " +
         realm + " = {\n  kdc = " + kdc +
         "\n }\n"
         "[domain_realm]\n"
         " localhost = " +
         realm + "\n";
}

// The port stands in both files, for the client and for the server, so both are written again
// whenever port_ changes.
void Realm::write_configs() const {
  const std::string &r = options_.realm;
  const std::string kdc = "127.0.0.1:" + std::to_string(port_);
  write_file(dir() + "/krb5.conf", client_krb5_conf(r, kdc));
  const std::string &d = dir();
  write_file(d + "/kdc.conf",
             "[kdcdefaults]\n"
             " kdc_listen = " +
                 kdc + "\n kdc_tcp_listen = " + kdc + "\n[realms]\n " + r +
                 " = {\n"
                 "  database_name = " +
                 d + "/principal\n  key_stash_file = " + d +
                 "/stash\n  acl_file = " + d + "/kadm5.acl\n" +
                 (options_.disable_pac ? "  disable_pac = true\n" : "") +
                 " }\n"
                 "[logging]\n"
                 " kdc = FILE:" +
                 kdc_log() + "\n admin_server = FILE:" + d +
                 "/kadmin.log\n default = FILE:" + d + "/krb5.log\n");
}

void Realm::start_kdc() {
  // The port was free a moment ago; if another process took it meanwhile,
  // krb5kdc exits, and another port is tried.
  std::string failures;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The constructor has already chosen a port and written the files for the first attempt.
    if (attempt > 0) {
      port_ = free_port();
      write_configs();
    }
    // With -n krb5kdc stays in the foreground, so kdc_ follows the server itself and not a parent
    // that exits at once.
    kdc_ = Process({"krb5kdc", "-n"}, dir() + "/krb5kdc.out");
    // A listener alone proves nothing, since it could be the process that took the port. krb5kdc
    // must also still be running.
    if (wait_for_listener(port_, true, 10000) && kdc_.running())
      return;
    kdc_.stop();
    failures += "port " + std::to_string(port_) + ": " + kdc_.output() +
                read_file(kdc_log());
  }
  throw std::runtime_error(
      "krb5kdc did not come up on 127.0.0.1 (tried 4 ports): " + failures);
}

// The password goes in on standard input, and the ticket lands in the ccache that the constructor
// put in KRB5CCNAME.
void Realm::kinit() const {
  const std::vector<std::string> argv = {"kinit", user_principal()};
  const CommandResult r = run_command(argv, options_.password + "\n");
  if (!r.ok())
    throw std::runtime_error(
        "kinit failed against the test KDC: " + r.describe(argv) +
        "\nKDC log:\n" + read_file(kdc_log()));
}

// kadmin.local opens the database directly, which is why the constructor can use it before the KDC
// is up.
std::string Realm::kadmin(const std::string &query) const {
  const std::vector<std::string> argv = {"kadmin.local", "-r", options_.realm,
                                         "-q", query};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error("kadmin.local failed: " + r.describe(argv));
  return r.output;
}

} // namespace qrl_e2e
