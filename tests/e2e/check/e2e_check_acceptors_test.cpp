// qrl-pac-check's acceptors check, run as a child in the plug-in namespace
// with a /etc of the test's making (check_run.h: the host's, without the
// configuration of any program that accepts tickets, plus the test's
// files), in a PID namespace of the test's own and in a cgroup namespace:
// each program configured or running is named with the user its
// deliveries come from, and without --as a session is checked as that
// user; with --as only the users given are; a host with none says so.
// Services run as init runs them (Daemon: a stand-in binary named as the
// service's, adopted by the namespace's init, or in a system unit's cgroup
// of Cgroups), and a local user attacks them as she would: her own
// processes under the services' names, even from their binaries, change
// nothing. Every user is the tests' own (ids 20101 and up), never the
// host's.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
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

// The accounts the tests' services run as, and a local user who attacks
// them: added to the check's /etc/passwd and /etc/group with ids no host
// has, under names no package uses (a host with Dovecot, Apache,
// PostgreSQL or slapd installed has its own dovecot, www-data, postgres
// and openldap, which the check must not be taken to mean).
struct FixtureUser {
  const char *name;
  unsigned id;
};
constexpr FixtureUser kWeb{"qrl-web", 20101};
constexpr FixtureUser kAlice{"qrl-alice", 20102};
constexpr FixtureUser kPg{"qrl-pg", 20103};
constexpr FixtureUser kMail{"qrl-mail", 20104};
constexpr FixtureUser kProxy{"qrl-proxy", 20105};
constexpr FixtureUser kLdap{"qrl-ldap", 20106};
// The primary group of an AD domain's users, as SSSD names it.
constexpr FixtureUser kDomainUsers{"domain users@example.com", 20110};

std::string id(const FixtureUser &u) { return std::to_string(u.id); }

// Apache with mod_auth_gssapi enabled, running as qrl-web, beside files.
EtcFiles apache_as_qrl_web(EtcFiles files = {}) {
  files["apache2/mods-enabled/auth_gssapi.load"] =
      "LoadModule auth_gssapi_module mod.so\n";
  files["apache2/envvars"] = "export APACHE_RUN_USER=qrl-web\n";
  return files;
}

EtcFiles with_users(EtcFiles files) {
  files["passwd"] = read_file("/etc/passwd");
  files["group"] = read_file("/etc/group");
  for (const FixtureUser &u : {kWeb, kAlice, kPg, kMail, kProxy, kLdap}) {
    files["passwd"] += std::string(u.name) + ":x:" + id(u) + ":" + id(u) +
                       "::/nonexistent:/usr/sbin/nologin\n";
    files["group"] += std::string(u.name) + ":x:" + id(u) + ":\n";
  }
  files["group"] +=
      std::string(kDomainUsers.name) + ":x:" + id(kDomainUsers) + ":\n";
  return files;
}

// A process of a service as init runs one: a stand-in binary
// (fixture_service.cpp) copied to a root-owned file named as the
// service's executable, gone to the background so that the PID
// namespace's init adopts it; as root, or, as a user would start it, as
// as_uid. Killed, with its workers, on destruction.
class Daemon {
public:
  struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env; // QRL_FIXTURE_WORKER_UID, QRL_FIXTURE_LOAD
    std::optional<unsigned> as_uid;
    std::string cgroup; // a directory of Cgroups to start it in, or ""
  };
  Daemon(const std::string &name, const Options &o) {
    fs::permissions(bin_dir_.path(), fs::perms(0755));
    fs::permissions(pid_dir_.path(), fs::perms(0777));
    const std::string bin = bin_dir_ / name;
    fs::copy_file(QRL_FIXTURE_SERVICE, bin);
    fs::permissions(bin, fs::perms(0755));
    std::vector<std::string> argv;
    if (!o.cgroup.empty())
      argv = {"sh", "-c", "echo $$ > \"$0\"/cgroup.procs && exec \"$@\"",
              o.cgroup};
    if (o.as_uid)
      argv.insert(argv.end(),
                  {"setpriv", "--reuid=" + std::to_string(*o.as_uid),
                   "--regid=" + std::to_string(*o.as_uid), "--clear-groups"});
    argv.push_back(bin);
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = o.env;
    env.push_back("QRL_FIXTURE_DAEMON=" + pid_dir_ / "pid");
    const CommandResult r = run_command(argv, "", 10000, env);
    if (!r.ok())
      throw std::runtime_error(r.describe(argv));
    pid_ = trim_line(read_file(pid_dir_ / "pid"));
    // Its worker forked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Daemon() { (void)run_command({"kill", "-KILL", "--", "-" + pid_}); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  // Its pid, in the PID namespace the check sees.
  const std::string &pid() const { return pid_; }

private:
  static std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
      s.pop_back();
    return s;
  }
  TempDir bin_dir_{"qrl-service"};
  TempDir pid_dir_{"qrl-service-pid"};
  std::string pid_;
};

// A systemd host's cgroups, made for one test under a cgroup of this
// process's on the unified (cgroup2) hierarchy: system.slice/NAME.service
// for services, user.slice/... for a user's session. The check runs (with
// prefix()) in a cgroup namespace whose root is that cgroup, so it sees
// them at /system.slice/NAME.service, as on a host that systemd runs.
// Removed on destruction, once the processes in them are gone.
class Cgroups {
public:
  Cgroups() {
    std::string mount;
    for (const auto &l : lines(read_file("/proc/self/mountinfo"))) {
      std::istringstream f(l);
      std::vector<std::string> w;
      for (std::string x; f >> x;)
        w.push_back(x);
      const auto dash = std::find(w.begin(), w.end(), "-");
      if (dash != w.end() && dash + 1 != w.end() && *(dash + 1) == "cgroup2" &&
          w.size() > 4 && mount.empty())
        mount = w[4];
    }
    std::string own;
    for (const auto &l : lines(read_file("/proc/self/cgroup")))
      if (l.rfind("0::", 0) == 0)
        own = l.substr(3);
    if (mount.empty() || own.empty()) {
      why_ = "no cgroup2 hierarchy mounted here";
      return;
    }
    root_ = mount + (own == "/" ? "" : own) + "/qrl-check-" +
            std::to_string(getpid());
    std::error_code ec;
    fs::create_directories(root_ + "/probe", ec);
    if (ec) {
      why_ = "cannot make a cgroup at " + root_ + ": " + ec.message();
      return;
    }
    // Processes can be moved in (not so where this process's cgroup has
    // controllers that forbid it).
    const CommandResult moved = run_command(
        {"sh", "-c", "echo $$ > \"$0\"/cgroup.procs", root_ + "/probe"});
    if (!moved.ok())
      why_ = "cannot move a process into a cgroup under " + root_ + ": " +
             moved.output;
  }
  ~Cgroups() {
    if (root_.empty())
      return;
    std::vector<std::string> dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec))
        dirs.push_back(it->path());
    dirs.push_back(root_);
    std::sort(dirs.rbegin(), dirs.rend());
    for (const auto &d : dirs)
      for (int i = 0; i < 100 && rmdir(d.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Cgroups(const Cgroups &) = delete;
  Cgroups &operator=(const Cgroups &) = delete;

  // Why there are none (the test skips), or "".
  const std::string &why() const { return why_; }
  // The cgroup NAME (e.g. "system.slice/apache2.service"), made.
  std::string dir(const std::string &name) const {
    fs::create_directories(root_ + "/" + name);
    return root_ + "/" + name;
  }
  // What runs the check in the cgroup namespace.
  std::vector<std::string> prefix() const {
    return {"sh", "-c",
            "echo $$ > \"$0\"/cgroup.procs && exec unshare --cgroup \"$@\"",
            root_};
  }

private:
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }
  std::string root_;
  std::string why_;
};

// A root-owned directory (mode 0755) for configuration files outside /etc.
class ConfigDir {
public:
  ConfigDir() { fs::permissions(dir_.path(), fs::perms(0755)); }
  std::string write(const std::string &name, const std::string &text) const {
    const std::string path = dir_ / name;
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, text);
    return path;
  }
  const std::string &path() const { return dir_.path(); }

private:
  TempDir dir_{"qrl-config"};
};

class CheckAcceptors : public CheckTest {
protected:
  // An agent serving allowed (users by name or uid), its socket reachable
  // by every user.
  void start_agent(const std::vector<std::string> &allowed,
                   const std::vector<std::string> &groups = {}) {
    std::vector<std::string> args;
    for (const auto &u : allowed) {
      args.push_back("--allow-user");
      args.push_back(u);
    }
    for (const auto &g : groups) {
      args.push_back("--allow-group");
      args.push_back(g);
    }
    agent_.start(args);
    fs::permissions(fs::path(agent_.socket_path()).parent_path(),
                    fs::perms::owner_all | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
    agent_.point_clients_here();
  }

  // The check runs in a cgroup namespace whose root is this process's
  // cgroup (or, with prefix, Cgroups's): the services a test starts are in
  // the root cgroup as the check sees it, as on a host without systemd,
  // whether or not systemd runs the host the tests run on.
  static CheckRun run(const std::vector<std::string> &args, const EtcFiles &etc,
                      const std::vector<std::string> &prefix = {"unshare",
                                                                "--cgroup"}) {
    CheckRun r = run_check_tool(args, prefix, {}, 60000, etc);
    if (std::getenv("QRL_CHECK_TEST_SHOW") != nullptr)
      std::printf(
          "--- %s\n%s",
          ::testing::UnitTest::GetInstance()->current_test_info()->name(),
          r.run.output.c_str());
    return r;
  }

  Agent agent_;
};

// The line whose check name starts with prefix ("acceptor perl (pid").
CheckLine line_starting(const CheckRun &r, const std::string &prefix) {
  for (const auto &[name, line] : r.lines)
    if (name.rfind(prefix, 0) == 0)
      return line;
  return {};
}

// --- One program at a time
// ----------------------------------------------------

struct AcceptorCase {
  const char *name;
  EtcFiles etc;
  const char *line;   // the check line it gives
  const char *user;   // the user it names, whose session is checked
  unsigned uid;       // that user's
  const char *detail; // what the line also says
};

void PrintTo(const AcceptorCase &c, std::ostream *out) { *out << c.name; }

class OneAcceptor : public CheckAcceptors,
                    public ::testing::WithParamInterface<AcceptorCase> {};

TEST_P(OneAcceptor, IsNamedWithItsUserWhoseSessionIsChecked) {
  const AcceptorCase &c = GetParam();
  start_agent({std::to_string(c.uid)});
  // A data directory of the user's (PostgreSQL runs as its owner), named
  // in the configuration as @DATA@.
  const TempDir data("qrl-data");
  ASSERT_EQ(chown(data.path().c_str(), c.uid, c.uid), 0);
  EtcFiles etc = c.etc;
  for (auto &[path, text] : etc)
    if (const size_t at = text.find("@DATA@"); at != std::string::npos)
      text.replace(at, 6, data.path());
  const CheckRun r = run({}, with_users(etc));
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
                     0,
                     "GSSAPIAuthentication yes"},
        AcceptorCase{"apache",
                     {{"apache2/mods-enabled/auth_gssapi.load",
                       "LoadModule auth_gssapi_module "
                       "/usr/lib/apache2/modules/mod_auth_gssapi.so\n"},
                      {"apache2/envvars", "export APACHE_RUN_USER=qrl-web\n"}},
                     "acceptor Apache",
                     kWeb.name,
                     kWeb.id,
                     "mod_auth_gssapi enabled"},
        AcceptorCase{"postgres",
                     {{"postgresql/15/main/pg_hba.conf",
                       "# TYPE DATABASE USER ADDRESS METHOD\n"
                       "local all postgres peer\n"
                       "host all all 127.0.0.1/32 gss include_realm=0\n"},
                      {"postgresql/15/main/postgresql.conf",
                       "data_directory = '@DATA@'\n"}},
                     "acceptor PostgreSQL",
                     kPg.name,
                     kPg.id,
                     "pg_hba.conf"},
        AcceptorCase{
            "squid",
            {{"squid/squid.conf", "auth_param negotiate program "
                                  "/usr/lib/squid/negotiate_kerberos_auth -k "
                                  "/etc/squid/HTTP.keytab\n"
                                  "cache_effective_user qrl-proxy\n"}},
            "acceptor Squid",
            kProxy.name,
            kProxy.id,
            "negotiate_kerberos_auth"},
        AcceptorCase{
            "lighttpd",
            {{"lighttpd/lighttpd.conf", "server.modules = ( \"mod_access\" )\n"
                                        "server.username = \"qrl-web\"\n"},
             {"lighttpd/conf-enabled/10-gssapi.conf",
              "server.modules += ( \"mod_authn_gssapi\" )\n"}},
            "acceptor lighttpd",
            kWeb.name,
            kWeb.id,
            "10-gssapi.conf"},
        AcceptorCase{"slapd",
                     {{"ldap/slapd.d/cn=config.ldif", "dn: cn=config\n"},
                      {"default/slapd", "SLAPD_USER=\"qrl-ldap\"\n"}},
                     "acceptor OpenLDAP slapd",
                     kLdap.name,
                     kLdap.id,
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
  return with_users(
      {{"sssd/sssd.conf", "[sssd]\n"
                          "domains = example.com\n"
                          "services = nss, pam\n"
                          "\n"
                          "[domain/example.com]\n"
                          "id_provider = ad\n"
                          "access_provider = ad\n"},
       {"dovecot/dovecot.conf", "!include conf.d/*.conf\n"},
       {"dovecot/conf.d/10-auth.conf", "auth_mechanisms = plain gssapi\n"
                                       "default_internal_user = qrl-mail\n"},
       {"lighttpd/lighttpd.conf", "server.modules = ( \"mod_authn_gssapi\" )\n"
                                  "server.username = \"qrl-web\"\n"}});
}

// Without --as: each program's line, and a session as each of their users;
// SSSD delivers as each domain user, checked by the domain users' group.
TEST_F(CheckAcceptors, HostWithSssdDovecotAndLighttpdIsCheckedAsTheirUsers) {
  start_agent({id(kWeb), id(kMail)}, {id(kDomainUsers)});
  const CheckRun r = run({}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;

  EXPECT_EQ(r.line("acceptor Dovecot").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("acceptor Dovecot").text,
              HasSubstr("dovecot/auth) accepts; delivers as qrl-mail"))
      << r.run.output;
  EXPECT_EQ(r.line("acceptor lighttpd").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("acceptor lighttpd").text, HasSubstr("as qrl-web"))
      << r.run.output;
  const CheckLine sssd = r.line("acceptor SSSD");
  EXPECT_EQ(sssd.status, "ok") << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("krb5_validate for domain example.com"))
      << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("deliver as each domain user who logs in"))
      << r.run.output;
  EXPECT_THAT(sssd.text, HasSubstr("only the group 'domain users@example.com'"))
      << r.run.output;

  for (const char *user : {"root", kMail.name, kWeb.name})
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
  host.add_user(kMail.name, {});
  host.add_user(kWeb.name, {});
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

  start_agent({kWeb.name, kMail.name, "qrl-domain-user"});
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
  // Started by this test, not by init nor in a system unit: not taken for
  // the host's SSSD.
  EXPECT_THAT(line.text, HasSubstr("not running")) << r.run.output;
  EXPECT_THAT(line.text,
              HasSubstr("checked below as qrl-domain-user, the first "
                        "user SSSD gives, with only that user's "
                        "primary group"))
      << r.run.output;
  for (const char *user : {"qrl-domain-user", kMail.name, kWeb.name})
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

// The agent serves lighttpd's user only: the session as Dovecot's is
// refused, and the check fails naming it.
TEST_F(CheckAcceptors, AnAcceptorsUserTheAgentRefusesFails) {
  start_agent({id(kWeb)});
  const CheckRun r = run({}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-mail").status, "FAIL") << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-web").status, "ok") << r.run.output;
}

// With --as the users given are the ones checked: the lines still name the
// programs' users, and no session is checked as them.
TEST_F(CheckAcceptors, WithAsOnlyThoseUsersAreChecked) {
  start_agent({"nobody"});
  const CheckRun r = run({"--as", "nobody"}, sssd_dovecot_lighttpd());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_THAT(r.line("acceptor Dovecot").text,
              HasSubstr("delivers as qrl-mail"))
      << r.run.output;
  // nobody is no domain user: no domain user's session was checked.
  EXPECT_EQ(r.line("acceptor SSSD").status, "warn") << r.run.output;
  EXPECT_THAT(r.line("acceptor SSSD").text,
              HasSubstr("none of the --as users is a domain user"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as nobody").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-mail").status, "") << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-web").status, "") << r.run.output;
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

// A Java service (root's, adopted by init), with or without the option that
// makes OpenJDK use MIT's GSS library.
Daemon java_service(bool native) {
  Daemon::Options o;
  if (native)
    o.args.emplace_back("-Dsun.security.jgss.native=true");
  return Daemon("java", o);
}

TEST_F(CheckAcceptors, JavaOnItsOwnGssDeliversNothingAndIsToldHowToSwitch) {
  start_agent({});
  const Daemon java = java_service(false);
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
  const Daemon java = java_service(true);
  const CheckRun r = run({}, {});
  const CheckLine line = r.line("acceptor Java");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("uses MIT's GSS library")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("delivers as root")) << r.run.output;
}

// --- What a local user's processes cannot do ---------------------------------

// A user's copy of the service's own binary named apache2, started before
// the real master and its worker: the line still says the configured user,
// whose session the agent refuses, and the check fails.
TEST_F(CheckAcceptors, AUsersProcessNamedApache2DoesNotChangeTheUserChecked) {
  start_agent({id(kAlice)});
  const Daemon hers("apache2", {{}, {}, kAlice.id, ""});
  const Daemon master("apache2", {{"-k", "start"},
                                  {"QRL_FIXTURE_WORKER_UID=" + id(kWeb)},
                                  std::nullopt,
                                  ""});
  const CheckRun r = run({}, with_users(apache_as_qrl_web()));
  const CheckLine line = r.line("acceptor Apache");
  EXPECT_THAT(line.text, HasSubstr("running (apache2 (pid " + master.pid()))
      << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("delivers as qrl-web")) << r.run.output;
  EXPECT_THAT(r.run.output, Not(HasSubstr("qrl-alice"))) << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-web").status, "FAIL") << r.run.output;
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
}

// The service's running worker runs as another user than its
// configuration names (changed since it started): both are checked.
TEST_F(CheckAcceptors, AServicesWorkerAsAnotherUserIsCheckedToo) {
  start_agent({id(kWeb)});
  const Daemon master("apache2", {{"-k", "start"},
                                  {"QRL_FIXTURE_WORKER_UID=" + id(kMail)},
                                  std::nullopt,
                                  ""});
  const CheckRun r = run({}, with_users(apache_as_qrl_web()));
  EXPECT_THAT(r.line("acceptor Apache").text,
              HasSubstr("delivers as qrl-web (its session is checked below); "
                        "its running processes also run as qrl-mail"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-web").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-mail").status, "FAIL") << r.run.output;
}

// exec -a postgres su root, waiting for a password (euid 0), does not make
// PostgreSQL deliver as root: its user is the data directory's owner.
TEST_F(CheckAcceptors, ASetuidProcessNamedPostgresDoesNotHideItsUser) {
  start_agent({id(kPg)});
  const TempDir data("qrl-data");
  ASSERT_EQ(chown(data.path().c_str(), kPg.id, kPg.id), 0);
  const TempDir out("qrl-su");
  Process su({"sh", "-c",
              "sleep 20 | setpriv --reuid=" + id(kAlice) +
                  " --regid=" + id(kAlice) +
                  " --clear-groups bash -c 'exec -a postgres su root'"},
             out / "out");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const CheckRun r =
      run({}, with_users({{"postgresql/15/main/pg_hba.conf",
                           "host all all 127.0.0.1/32 gss\n"},
                          {"postgresql/15/main/postgresql.conf",
                           "data_directory = '" + data.path() + "'\n"}}));
  const CheckLine line = r.line("acceptor PostgreSQL");
  EXPECT_THAT(line.text, HasSubstr("delivers as qrl-pg")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("owner of its data directory"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-pg").status, "ok") << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  su.stop(SIGKILL);
}

// A user's processes named java (with MIT's GSS) and negotiate_kerberos_auth
// add no acceptor, and no session of hers to fail.
TEST_F(CheckAcceptors, AUsersJavaAndNegotiateHelperAddNoAcceptor) {
  start_agent({});
  const Daemon java("java",
                    {{"-Dsun.security.jgss.native=true"}, {}, kAlice.id, ""});
  const Daemon helper("negotiate_kerberos_auth",
                      {{"-k", "/x"}, {}, kAlice.id, ""});
  const CheckRun r = run({}, with_users({}));
  EXPECT_EQ(r.line("acceptor Java").status, "") << r.run.output;
  EXPECT_EQ(r.line("acceptor Squid").status, "") << r.run.output;
  EXPECT_EQ(r.line("acceptors").status, "ok") << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
}

// --- The configuration a running service uses --------------------------------

// Dovecot started with -c and lighttpd with -f, their files outside /etc:
// the lines name those files and the users they give.
TEST_F(CheckAcceptors, DovecotAndLighttpdWithConfigurationsElsewhere) {
  start_agent({id(kMail), id(kWeb)});
  const ConfigDir conf;
  const std::string dovecot =
      conf.write("dovecot/dovecot.conf", "!include conf.d/*.conf\n");
  conf.write("dovecot/conf.d/10-auth.conf", "auth_mechanisms = plain gssapi\n"
                                            "default_internal_user = "
                                            "qrl-mail\n");
  const std::string lighttpd =
      conf.write("lighttpd/lighttpd.conf", "server.username = \"qrl-web\"\n"
                                           "include \"gssapi.conf\"\n");
  conf.write("lighttpd/gssapi.conf",
             "server.modules += ( \"mod_authn_gssapi\" )\n");
  const Daemon d("dovecot", {{"-c", dovecot},
                             {"QRL_FIXTURE_WORKER_UID=" + id(kMail)},
                             std::nullopt,
                             ""});
  const Daemon l("lighttpd", {{"-D", "-f", lighttpd},
                              {"QRL_FIXTURE_WORKER_UID=" + id(kWeb)},
                              std::nullopt,
                              ""});
  const CheckRun r = run({}, with_users({}));
  const CheckLine dl = r.line("acceptor Dovecot");
  EXPECT_EQ(dl.status, "ok") << r.run.output;
  EXPECT_THAT(dl.text, HasSubstr(dovecot)) << r.run.output;
  EXPECT_THAT(dl.text, HasSubstr("delivers as qrl-mail")) << r.run.output;
  const CheckLine ll = r.line("acceptor lighttpd");
  EXPECT_EQ(ll.status, "ok") << r.run.output;
  EXPECT_THAT(ll.text, HasSubstr(conf.path() + "/lighttpd/gssapi.conf"))
      << r.run.output;
  EXPECT_THAT(ll.text, HasSubstr("delivers as qrl-web")) << r.run.output;
  for (const char *user : {kMail.name, kWeb.name})
    EXPECT_EQ(r.line(std::string("agent session as ") + user).status, "ok")
        << user << "\n"
        << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
}

// A configuration file that a user can change is not believed, and the
// line says so.
TEST_F(CheckAcceptors, AConfigurationAUserCanChangeIsNotBelieved) {
  start_agent({});
  const ConfigDir conf;
  const std::string lighttpd =
      conf.write("lighttpd.conf", "server.modules = ( \"mod_authn_gssapi\" )\n"
                                  "server.username = \"qrl-alice\"\n");
  ASSERT_EQ(chown(lighttpd.c_str(), kAlice.id, kAlice.id), 0);
  const Daemon l("lighttpd", {{"-f", lighttpd}, {}, std::nullopt, ""});
  const CheckRun r = run({}, with_users({}));
  const CheckLine line = r.line("acceptor lighttpd");
  EXPECT_EQ(line.status, "warn") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("does not believe " + lighttpd))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as qrl-alice").status, "") << r.run.output;
}

// --- More acceptors
// ------------------------------------------------------------

// PAM services whose stacks use pam_krb5, directly or by inclusion.
TEST_F(CheckAcceptors, PamServicesWithPamKrb5AreNamed) {
  start_agent({});
  const CheckRun r =
      run({}, {{"pam.d/qrl-auth", "auth [success=1 default=ignore] pam_krb5.so "
                                  "minimum_uid=1000\n"},
               {"pam.d/qrl-login", "@include qrl-auth\n"},
               {"pam.d/qrl-plain", "auth required pam_unix.so\n"}});
  const CheckLine line = r.line("acceptor PAM pam_krb5");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("the PAM services qrl-auth, qrl-login use "
                                   "pam_krb5"))
      << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("delivers as root")) << r.run.output;
}

// A script service (root's, init's) that has libkrb5 and the module loaded
// is an acceptor, named with its service and user; a user's process with
// the same libraries is not.
TEST_F(CheckAcceptors, AScriptServiceWithTheModuleLoadedIsAnAcceptor) {
  start_agent({});
  const std::string load = "QRL_FIXTURE_LOAD=libkrb5.so.3:" + module_path();
  const Daemon script("perl",
                      {{"/srv/qrl/agentd.pl"}, {load}, std::nullopt, ""});
  const Daemon hers("perl", {{"/home/alice/x.pl"}, {load}, kAlice.id, ""});
  const CheckRun r = run({}, with_users({}));
  const CheckLine line = line_starting(r, "acceptor perl (pid " + script.pid());
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("maps libkrb5 and qrl_pac.so"))
      << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("delivers as root")) << r.run.output;
  EXPECT_EQ(line_starting(r, "acceptor perl (pid " + hers.pid()).status, "")
      << r.run.output;
  EXPECT_THAT(r.run.output, Not(HasSubstr("qrl-alice"))) << r.run.output;
}

// --- A host that systemd runs
// ---------------------------------------------------

// Only the processes in system units' cgroups count: a user's copy of the
// real apache2 in her session's scope, started before the service, and her
// job in cron.service with the module loaded change nothing; a script
// service with the module loaded is named with its unit and the unit's
// User=.
TEST_F(CheckAcceptors, OnASystemdHostOnlySystemUnitsProcessesCount) {
  const Cgroups cg;
  if (!cg.why().empty())
    GTEST_SKIP() << cg.why();
  start_agent({id(kWeb)});
  const std::string load = "QRL_FIXTURE_LOAD=libkrb5.so.3:" + module_path();
  const Daemon hers("apache2",
                    {{},
                     {},
                     kAlice.id,
                     cg.dir("user.slice/user-20102.slice/session-1.scope")});
  const Daemon her_job("perl", {{"/home/alice/x.pl"},
                                {load},
                                kAlice.id,
                                cg.dir("system.slice/cron.service")});
  const Daemon master("apache2", {{"-k", "start"},
                                  {"QRL_FIXTURE_WORKER_UID=" + id(kWeb)},
                                  std::nullopt,
                                  cg.dir("system.slice/apache2.service")});
  const Daemon script("perl", {{"/srv/qrl/agentd.pl"},
                               {load},
                               kWeb.id,
                               cg.dir("system.slice/qrl-agentd.service")});
  const CheckRun r =
      run({},
          with_users(apache_as_qrl_web(
              {{"systemd/system/qrl-agentd.service",
                "[Service]\nExecStart=/usr/bin/perl /srv/qrl/agentd.pl\n"
                "User=qrl-web\n"}})),
          cg.prefix());
  const CheckLine apache = r.line("acceptor Apache");
  EXPECT_EQ(apache.status, "ok") << r.run.output;
  EXPECT_THAT(apache.text, HasSubstr("running (apache2.service)"))
      << r.run.output;
  EXPECT_THAT(apache.text, HasSubstr("delivers as qrl-web")) << r.run.output;
  const CheckLine script_line = r.line("acceptor qrl-agentd.service");
  EXPECT_EQ(script_line.status, "ok") << r.run.output;
  EXPECT_THAT(script_line.text, HasSubstr("delivers as qrl-web"))
      << r.run.output;
  EXPECT_EQ(r.line("acceptor cron.service").status, "") << r.run.output;
  EXPECT_THAT(r.run.output, Not(HasSubstr("qrl-alice"))) << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
}

// --- SSSD with no user listed
// ----------------------------------------------------

// id_provider = ad, SSSD listing no user: a session as krb5_child runs one,
// with only the domain users' group; ok when the agent serves that group,
// FAIL when it does not. SSSD not running is said.
TEST_F(CheckAcceptors, SssdWithNoUserListedIsCheckedByTheDomainUsersGroup) {
  const EtcFiles etc = with_users({{"sssd/sssd.conf", "[domain/example.com]\n"
                                                      "id_provider = ad\n"}});
  start_agent({}, {id(kDomainUsers)});
  const CheckRun r = run({}, etc);
  const CheckLine line = r.line("acceptor SSSD");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("not running")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("only the group 'domain users@example.com'"))
      << r.run.output;
  const std::string session = "agent session as uid 2000000000 with only group "
                              "'domain users@example.com'";
  EXPECT_EQ(r.line(session).status, "ok") << r.run.output;
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;

  Agent refusing;
  refusing.start({});
  fs::permissions(fs::path(refusing.socket_path()).parent_path(),
                  fs::perms(0755));
  refusing.point_clients_here();
  const CheckRun refused = run({}, etc);
  EXPECT_EQ(refused.line(session).status, "FAIL") << refused.run.output;
  EXPECT_EQ(refused.exit_code(), 1) << refused.run.output;
}

// The group does not resolve: the line says so and gives the --as and the
// group as the deployer guide spells them.
TEST_F(CheckAcceptors, SssdWhoseDomainUsersGroupDoesNotResolveSaysWhatToRun) {
  start_agent({});
  const CheckRun r =
      run({}, {{"sssd/sssd.conf", "[domain/corp.example.org]\n"
                                  "id_provider = ad\n"
                                  "use_fully_qualified_names = true\n"}});
  const CheckLine line = r.line("acceptor SSSD");
  EXPECT_EQ(line.status, "warn") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("'domain users@corp.example.org' does not "
                                   "resolve here"))
      << r.run.output;
  EXPECT_THAT(line.text,
              HasSubstr("--allow-group 'domain users@corp.example.org'"))
      << r.run.output;
}

} // namespace
} // namespace qrl_e2e
