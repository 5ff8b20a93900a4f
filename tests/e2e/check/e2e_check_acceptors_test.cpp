// qrl-pac-check's acceptors check, run as a child in the plug-in namespace
// with a /etc of the test's making (check_run.h: the host's, without the
// configuration of any program that accepts tickets, plus the test's
// files) and in a PID namespace of the test's own: each program configured
// or running is named with the user its deliveries come from, and without
// --as a session is checked as that user; with --as only the users given
// are; a host with none says so.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "check_run.h"
#include "e2e_support.h"
#include "hosts.h"
#include "services.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A local account that the host does not have, added to the check's
// /etc/passwd and /etc/group.
constexpr unsigned kDovecotId = 20100;
EtcFiles with_dovecot_user(EtcFiles files) {
  const std::string id = std::to_string(kDovecotId);
  files["passwd"] = read_file("/etc/passwd") + "dovecot:x:" + id + ":" + id +
                    "::/nonexistent:/usr/sbin/nologin\n";
  files["group"] = read_file("/etc/group") + "dovecot:x:" + id + ":\n";
  return files;
}

class CheckAcceptors : public CheckTest {
protected:
  // An agent serving allowed (users by name or uid), its socket reachable
  // by every user.
  void start_agent(const std::vector<std::string> &allowed) {
    std::vector<std::string> args;
    for (const auto &u : allowed) {
      args.push_back("--allow-user");
      args.push_back(u);
    }
    agent_.start(args);
    fs::permissions(fs::path(agent_.socket_path()).parent_path(),
                    fs::perms::owner_all | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
    agent_.point_clients_here();
  }

  static CheckRun run(const std::vector<std::string> &args,
                      const EtcFiles &etc) {
    CheckRun r = run_check_tool(args, {}, {}, 60000, etc);
    if (std::getenv("QRL_CHECK_TEST_SHOW") != nullptr)
      std::printf(
          "--- %s\n%s",
          ::testing::UnitTest::GetInstance()->current_test_info()->name(),
          r.run.output.c_str());
    return r;
  }

  Agent agent_;
};

// --- One program at a time
// ----------------------------------------------------

struct AcceptorCase {
  const char *name;
  EtcFiles etc;
  const char *line;   // the check line it gives
  const char *user;   // the user it names, whose session is checked
  const char *detail; // what the line also says
};

void PrintTo(const AcceptorCase &c, std::ostream *out) { *out << c.name; }

class OneAcceptor : public CheckAcceptors,
                    public ::testing::WithParamInterface<AcceptorCase> {};

TEST_P(OneAcceptor, IsNamedWithItsUserWhoseSessionIsChecked) {
  const AcceptorCase &c = GetParam();
  start_agent({c.user});
  const CheckRun r = run({}, c.etc);
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const CheckLine line = r.line(c.line);
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr(std::string("delivers as ") + c.user))
      << r.run.output;
  EXPECT_THAT(line.text, HasSubstr(c.detail)) << r.run.output;
  EXPECT_EQ(r.line(std::string("agent session as ") + c.user).status, "ok")
      << r.run.output;
  EXPECT_EQ(r.line("acceptors").status, "") << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, OneAcceptor,
    ::testing::Values(
        AcceptorCase{"sshd",
                     {{"ssh/sshd_config", "UsePAM yes\n"
                                          "GSSAPIAuthentication yes\n"}},
                     "acceptor OpenSSH sshd",
                     "root",
                     "GSSAPIAuthentication yes"},
        AcceptorCase{"apache",
                     {{"apache2/mods-enabled/auth_gssapi.load",
                       "LoadModule auth_gssapi_module "
                       "/usr/lib/apache2/modules/mod_auth_gssapi.so\n"},
                      {"apache2/envvars", "export APACHE_RUN_USER=www-data\n"}},
                     "acceptor Apache",
                     "www-data",
                     "mod_auth_gssapi enabled"},
        AcceptorCase{"postgres",
                     {{"postgresql/15/main/pg_hba.conf",
                       "# TYPE DATABASE USER ADDRESS METHOD\n"
                       "local all postgres peer\n"
                       "host all all 127.0.0.1/32 gss include_realm=0\n"}},
                     "acceptor PostgreSQL",
                     "postgres",
                     "pg_hba.conf"},
        AcceptorCase{
            "squid",
            {{"squid/squid.conf", "auth_param negotiate program "
                                  "/usr/lib/squid/negotiate_kerberos_auth -k "
                                  "/etc/squid/HTTP.keytab\n"
                                  "cache_effective_user proxy\n"}},
            "acceptor Squid",
            "proxy",
            "negotiate_kerberos_auth"},
        AcceptorCase{
            "lighttpd",
            {{"lighttpd/lighttpd.conf", "server.modules = ( \"mod_access\" )\n"
                                        "server.username = \"www-data\"\n"},
             {"lighttpd/conf-enabled/10-gssapi.conf",
              "server.modules += ( \"mod_authn_gssapi\" )\n"}},
            "acceptor lighttpd",
            "www-data",
            "10-gssapi.conf"},
        AcceptorCase{"slapd",
                     {{"ldap/slapd.d/cn=config.ldif", "dn: cn=config\n"}},
                     "acceptor OpenLDAP slapd",
                     "openldap",
                     "GSSAPI"}),
    [](const ::testing::TestParamInfo<AcceptorCase> &info) {
      return std::string(info.param.name);
    });

// --- What is not an acceptor, and a host with none --------------------------

TEST_F(CheckAcceptors, HostWithNoneSaysSo) {
  start_agent({});
  // Configured without Kerberos: not acceptors.
  const CheckRun r =
      run({}, {{"ssh/sshd_config", "GSSAPIAuthentication no\n"},
               {"dovecot/conf.d/10-auth.conf", "auth_mechanisms = plain\n"},
               {"sssd/sssd.conf", "[domain/example.com]\n"
                                  "id_provider = ldap\n"
                                  "auth_provider = krb5\n"
                                  "krb5_validate = false\n"}});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_EQ(r.line("acceptors").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("acceptors").text,
              HasSubstr("no program that accepts Kerberos tickets found"))
      << r.run.output;
  EXPECT_THAT(r.run.output, Not(HasSubstr("acceptor "))) << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr("(checked as root)")) << r.run.output;
}

// --- A host with SSSD, Dovecot and lighttpd
// -----------------------------------

EtcFiles sssd_dovecot_lighttpd() {
  return with_dovecot_user(
      {{"sssd/sssd.conf", "[sssd]\n"
                          "domains = example.com\n"
                          "services = nss, pam\n"
                          "\n"
                          "[domain/example.com]\n"
                          "id_provider = ad\n"
                          "access_provider = ad\n"},
       {"dovecot/dovecot.conf", "!include conf.d/*.conf\n"},
       {"dovecot/conf.d/10-auth.conf", "auth_mechanisms = plain gssapi\n"},
       {"lighttpd/lighttpd.conf", "server.modules = ( \"mod_authn_gssapi\" )\n"
                                  "server.username = \"www-data\"\n"}});
}

// Without --as: each program's line, and a session as each of their users;
// SSSD delivers as each domain user, and with none known the line says to
// name one.
TEST_F(CheckAcceptors, HostWithSssdDovecotAndLighttpdIsCheckedAsTheirUsers) {
  start_agent({"www-data", std::to_string(kDovecotId)});
  const CheckRun r = run({}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;

  EXPECT_EQ(r.line("acceptor Dovecot").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("acceptor Dovecot").text,
              HasSubstr("dovecot/auth) accepts; delivers as dovecot"))
      << r.run.output;
  EXPECT_EQ(r.line("acceptor lighttpd").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("acceptor lighttpd").text, HasSubstr("as www-data"))
      << r.run.output;
  const CheckLine sssd = r.line("acceptor SSSD");
  EXPECT_EQ(sssd.status, "warn") << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("krb5_validate for domain example.com"))
      << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("deliver as each domain user who logs in"))
      << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("name a domain user with --as USER"))
      << r.run.output;

  for (const char *user : {"root", "dovecot", "www-data"})
    EXPECT_EQ(r.line(std::string("agent session as ") + user).status, "ok")
        << user << "\n"
        << r.run.output;
}

// The same host with SSSD running (its files provider serving one domain
// user, enumerated, the krb5 provider against a throwaway realm): the check
// names the first user SSSD gives and checks a session as that user.
TEST_F(CheckAcceptors, RunningSssdIsCheckedAsTheFirstUserItGives) {
  const Realm realm;
  ServiceHost host;
  host.add_user("qrl-domain-user", {});
  host.add_user("dovecot", {});
  host.add_group("qrl-staff", {"qrl-domain-user"});
  const passwd *pw = getpwnam("qrl-domain-user");
  ASSERT_NE(pw, nullptr);
  const std::string users = host.dir() + "/sssd-passwd";
  write_file(users, "qrl-domain-user:x:" + std::to_string(pw->pw_uid) + ":" +
                        std::to_string(pw->pw_gid) +
                        "::/nonexistent:/bin/sh\n");
  SssdConfig config;
  config.realm = realm.name();
  config.kdc = "127.0.0.1:" + std::to_string(realm.port());
  config.keytab = realm.keytab();
  config.passwd_files = users;
  config.enumerate = true;
  const SssdHost sssd(host, config);

  start_agent({"www-data", "dovecot", "qrl-domain-user"});
  // The accounts are the ServiceHost's (bound over /etc/passwd, which the
  // check's /etc keeps).
  EtcFiles etc = sssd_dovecot_lighttpd();
  etc.erase("passwd");
  etc.erase("group");
  etc["sssd/sssd.conf"] = "[domain/qrl]\n"
                          "id_provider = files\n"
                          "auth_provider = krb5\n"
                          "krb5_validate = true\n";
  const CheckRun r = run({}, etc);
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const CheckLine line = r.line("acceptor SSSD");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("running")) << r.run.output;
  EXPECT_THAT(line.text,
              HasSubstr("checked below as qrl-domain-user, the first "
                        "user SSSD gives, with only that user's "
                        "primary group"))
      << r.run.output;
  for (const char *user : {"qrl-domain-user", "dovecot", "www-data"})
    EXPECT_EQ(r.line(std::string("agent session as ") + user).status, "ok")
        << user << "\n"
        << r.run.output;

  // An agent that serves a supplementary group of the user's only: it
  // would refuse the user's krb5_child, and the check's session, made
  // with the primary group alone, fails too.
  Agent staff_only;
  staff_only.start({"--allow-group", "qrl-staff"});
  fs::permissions(fs::path(staff_only.socket_path()).parent_path(),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
  staff_only.point_clients_here();
  const CheckRun refused = run({}, etc);
  EXPECT_EQ(refused.line("agent session as qrl-domain-user").status, "FAIL")
      << refused.run.output;
}

// The agent serves www-data only: the session as dovecot is refused, and
// the check fails naming it.
TEST_F(CheckAcceptors, AnAcceptorsUserTheAgentRefusesFails) {
  start_agent({"www-data"});
  const CheckRun r = run({}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as dovecot").status, "FAIL") << r.run.output;
  EXPECT_EQ(r.line("agent session as www-data").status, "ok") << r.run.output;
}

// With --as the users given are the ones checked: the lines still name the
// programs' users, and no session is checked as them.
TEST_F(CheckAcceptors, WithAsOnlyThoseUsersAreChecked) {
  start_agent({"nobody"});
  const CheckRun r = run({"--as", "nobody"}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_THAT(r.line("acceptor Dovecot").text, HasSubstr("delivers as dovecot"))
      << r.run.output;
  EXPECT_THAT(r.line("acceptor SSSD").text,
              HasSubstr("checked as the --as users"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as nobody").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("agent session as dovecot").status, "") << r.run.output;
  EXPECT_EQ(r.line("agent session as www-data").status, "") << r.run.output;
}

// A program configured for a user the host does not have: that user's line
// fails, saying so.
TEST_F(CheckAcceptors, AnAcceptorsMissingUserFails) {
  start_agent({});
  const CheckRun r =
      run({}, {{"dovecot/conf.d/10-auth.conf", "auth_mechanisms = gssapi\n"
                                               "default_internal_user = "
                                               "qrl-nobody-here\n"}});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_THAT(r.line("acceptor Dovecot").text,
              HasSubstr("delivers as qrl-nobody-here"))
      << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr("no user named 'qrl-nobody-here'"))
      << r.run.output;
}

// --- Java
// ----------------------------------------------------------------------

// A process named java (a copy of sh that waits), with or without the
// option that makes OpenJDK use MIT's GSS library.
class FakeJava {
public:
  explicit FakeJava(bool native) {
    const std::string java = dir_ / "java";
    fs::copy_file("/bin/sh", java);
    fs::permissions(java, fs::perms::owner_all | fs::perms::group_exec |
                              fs::perms::others_exec);
    // Two commands, so that sh waits rather than becoming sleep.
    std::vector<std::string> argv = {java, "-c", "sleep 60; exit 0"};
    if (native)
      argv.emplace_back("-Dsun.security.jgss.native=true");
    process_ = Process(argv, dir_ / "out");
    // Started once the kernel names it java.
    for (int i = 0;
         i < 200 && read_file("/proc/" + std::to_string(process_.pid()) +
                              "/comm") != "java\n";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

private:
  TempDir dir_{"qrl-java"};
  Process process_;
};

TEST_F(CheckAcceptors, JavaOnItsOwnGssDeliversNothingAndIsToldHowToSwitch) {
  start_agent({});
  const FakeJava java(false);
  const CheckRun r = run({}, {});
  const CheckLine line = r.line("acceptor Java");
  EXPECT_EQ(line.status, "warn") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("deliver nothing")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("-Dsun.security.jgss.native=true"))
      << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << "a warning only:\n" << r.run.output;
}

TEST_F(CheckAcceptors, JavaOnMitsGssDeliversAsItsUser) {
  start_agent({});
  const FakeJava java(true);
  const CheckRun r = run({}, {});
  const CheckLine line = r.line("acceptor Java");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("uses MIT's GSS library")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("delivers as root")) << r.run.output;
}

} // namespace
} // namespace qrl_e2e
