// Logins to hosts that do not put libkrb5 into the process's global scope,
// and to one whose global scope has Samba's private Kerberos library ahead of
// MIT's, the library loading qrl_pac.so from its plug-in directory:
//
//  - PAM: pamtester, a private PAM service with pam_krb5, a password login
//    validated against the host principal's keytab (Linux-PAM opens
//    pam_krb5, and so libkrb5, local);
//  - SSSD: pamtester with pam_sss, SSSD's krb5 auth provider with
//    krb5_validate = true: the krb5_child that SSSD starts for the login
//    accepts a host/ ticket with the user's PAC while running as the user,
//    so its delivery comes from the user, whom the agent must allow;
//  - OpenLDAP's slapd with SASL/GSSAPI, client ldapwhoami (Cyrus SASL opens
//    its GSSAPI mechanism local);
//  - Cyrus SASL's sample server, where only that mechanism brings libkrb5
//    in (slapd has it in its global scope already, through libwrap);
//  - a Python acceptor with python3-gssapi (an extension module: local);
//  - gss-server with Samba's libkrb5-samba4.so.0 preloaded, so that it comes
//    before MIT's libkrb5 in the global scope, as in smbd, which links both
//    (Samba's first); that library exports krb5_pac_parse, krb5_pac_verify,
//    krb5_unparse_name and others under its own symbol version.
//
// Each login must succeed and deliver exactly one PAC, the ticket's, from the
// process that accepted it. And a context exported by the Python acceptor
// carries the module's part: it imports in a process whose library loads the
// module, and fails with EINVAL in one whose library does not.
//
// Built twice: e2e_hosts_test with tickets of a throwaway MIT realm,
// e2e_ad_hosts_test (QRL_E2E_HOSTS_AD) with those of a Samba AD DC. Each
// host is started once per program, when a test first needs it; each test
// puts a fresh agent on the socket all of them deliver to.
#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "e2e_fixture.h"
#include "hosts.h"
#include "kdc_site.h"
#include "services.h"

namespace qrl_e2e {
namespace {

constexpr const char *kSambaKrb5 =
    "/usr/lib/x86_64-linux-gnu/samba/libkrb5-samba4.so.0";

// The domain's users share a primary group, as an AD domain's users share
// Domain Users, and are members of another.
constexpr const char *kDomainUsersGroup = "qrl-domain-users";
constexpr const char *kStaffGroup = "qrl-staff";

#ifdef QRL_E2E_HOSTS_AD
constexpr KdcSite::Kind kKdc = KdcSite::Kind::samba;
#else
constexpr KdcSite::Kind kKdc = KdcSite::Kind::mit;
#endif

// A user of the realm or domain with a local account of the same name.
using DomainUser = SiteUser;

struct Site {
  std::string skip;  // why these tests cannot run here, or ""
  std::string error; // why the set-up failed, or ""
  std::unique_ptr<KdcSite> site;
  std::string realm_name;
  std::string user; // local account
  std::string password;
  std::string user_principal;
  DomainUser second;       // another user, for SSSD's logins: bob
  std::string host_keytab; // host/localhost only
  std::string ldap_keytab; // ldap/localhost only
  std::string agent_socket;
  std::unique_ptr<PamHost> pam;
  bool pam_krb5 = false;
  std::unique_ptr<SssdHost> sssd;
  std::string sssd_error; // why SSSD did not start, once it did not
  std::unique_ptr<Slapd> slapd;
  std::unique_ptr<GssServer> samba_first;
};

Site &site() {
  static Site s;
  return s;
}

ServiceHost &host() { return site().site->host(); }

void set_up_realm(Site &s) {
  s.site = std::make_unique<KdcSite>(kKdc);
  s.host_keytab = host().dir() + "/host.keytab";
  s.ldap_keytab = host().dir() + "/ldap.keytab";
  s.site->add_service("host/localhost", s.host_keytab);
  s.site->add_service("ldap/localhost", s.ldap_keytab);
  s.second = s.site->add_user("bob", "Pw-bob-4711!");
  s.realm_name = s.site->realm_name();
  s.user = s.site->user().name;
  s.password = s.site->user().password;
  s.user_principal = s.site->user().principal;
}

class SiteEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Site &s = site();
    PluginSetup setup;
    setup.private_network = true;
    setup.private_pids = true;
    s.skip = enter_plugin_namespace(setup);
    if (!s.skip.empty())
      return;
    try {
      const double begin = now_ms();
      set_up_realm(s);
      host().add_group(kDomainUsersGroup, {});
      host().add_user(s.user, {s.user_principal}, kDomainUsersGroup);
      host().add_user(s.second.name, {s.second.principal}, kDomainUsersGroup);
      host().add_group(kStaffGroup, {s.user, s.second.name});
      // Every host delivers here; each test puts its own agent on it.
      s.agent_socket = host().make_dir("agent") + "/kvex.sock";
      setenv("QRL_KVEX_SOCKET", s.agent_socket.c_str(), 1);
      std::printf("realm %s with host/ and ldap/localhost set up in %.0f ms\n",
                  s.realm_name.c_str(), now_ms() - begin);
    } catch (const std::exception &e) {
      s.error = e.what();
    }
  }
  void TearDown() override {
    Site &s = site();
    s.samba_first.reset();
    s.slapd.reset();
    s.sssd.reset();
    s.pam.reset();
    s.site.reset();
  }
};

const auto *const kSite =
    ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

// The site's private /etc/pam.d, made on first use.
PamHost &pam_host() {
  Site &s = site();
  if (!s.pam)
    s.pam = std::make_unique<PamHost>(host());
  return *s.pam;
}

// A password login through PAM service "qrl-login" (pam_krb5).
HostLogin pam_krb5_login() {
  Site &s = site();
  if (!s.pam_krb5) {
    pam_host().add_pam_krb5(s.host_keytab);
    s.pam_krb5 = true;
  }
  return pam_host().login("qrl-login", s.user, s.password);
}

// A password login of user through PAM service "qrl-sss" (pam_sss), SSSD
// started on first use.
HostLogin pam_sss_login(const DomainUser &user) {
  Site &s = site();
  if (!s.sssd_error.empty())
    throw std::runtime_error(s.sssd_error);
  if (!s.sssd) {
    SssdConfig config;
    config.realm = s.realm_name;
    config.kdc = s.site->kdc();
    config.keytab = s.host_keytab;
    try {
      s.sssd = std::make_unique<SssdHost>(host(), config);
    } catch (const std::exception &e) {
      s.sssd_error = e.what();
      throw;
    }
    pam_host().add_service("qrl-sss", s.sssd->pam_auth_line());
  }
  return pam_host().login("qrl-sss", user.name, user.password);
}

enum class HostKind { pam, slapd, sasl_sample, python, samba_first };

const char *host_name(HostKind kind) {
  switch (kind) {
  case HostKind::pam:
    return "pam_krb5";
  case HostKind::slapd:
    return "slapd";
  case HostKind::sasl_sample:
    return "sasl_sample_server";
  case HostKind::python:
    return "python_gssapi";
  case HostKind::samba_first:
    return "samba_krb5_first";
  }
  return "?";
}

void PrintTo(HostKind kind, std::ostream *out) { *out << host_name(kind); }

class HostTest : public ::testing::Test {
protected:
  void SetUp() override {
    const Site &s = site();
    if (!s.skip.empty())
      GTEST_SKIP() << s.skip;
    ASSERT_TRUE(s.error.empty())
        << "setting up the hosts' site failed: " << s.error;
    krb5_ = std::make_unique<qrl_test::Krb5>();
    agent_ = std::make_unique<Agent>(s.agent_socket);
    agent_->start(agent_args());
  }

  // More options for this test's agent (whom it serves).
  virtual std::vector<std::string> agent_args() const { return {}; }

  void TearDown() override {
    krb5_.reset();
    agent_.reset();
  }

  Agent &agent() { return *agent_; }
  // For a test that puts something else on the agent's socket.
  void stop_agent() { agent_.reset(); }
  krb5_context ctx() { return krb5_->ctx; }
  static Site &the_site() { return site(); }

  // The ticket the client holds for principal (without the realm), as the
  // KDC issued it.
  TicketContents ticket_for(const std::string &principal,
                            const std::string &keytab) {
    return cached_ticket(ctx(), principal + "@" + site().realm_name, keytab);
  }

private:
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<qrl_test::Krb5> krb5_;
};

class HostLogins : public HostTest,
                   public ::testing::WithParamInterface<HostKind> {
protected:
  // One login through the host of kind (started on its first use); sets the
  // service principal and keytab of the ticket it presents.
  HostLogin login(HostKind kind) {
    Site &s = site();
    switch (kind) {
    case HostKind::pam:
      principal_ = "host/localhost";
      keytab_ = s.host_keytab;
      return pam_krb5_login();
    case HostKind::slapd:
      principal_ = "ldap/localhost";
      keytab_ = s.ldap_keytab;
      if (!s.slapd)
        s.slapd = std::make_unique<Slapd>(host(), s.ldap_keytab);
      return s.slapd->login(s.user);
    case HostKind::sasl_sample:
      principal_ = "host/localhost";
      keytab_ = s.host_keytab;
      return sasl_sample_login("host", s.host_keytab);
    case HostKind::python:
      principal_ = "host/localhost";
      keytab_ = s.host_keytab;
      return python_accept(python_initiate("host@localhost"), s.host_keytab);
    case HostKind::samba_first: {
      principal_ = "host/localhost";
      keytab_ = s.host_keytab;
      if (!s.samba_first)
        s.samba_first = std::make_unique<GssServer>(
            "host@localhost", std::vector<std::string>{},
            std::vector<std::string>{"LD_PRELOAD=" + std::string(kSambaKrb5),
                                     "KRB5_KTNAME=FILE:" + s.host_keytab});
      const CommandResult r = gss_login(*s.samba_first);
      HostLogin l;
      l.ok = r.ok();
      l.output = r.output;
      l.millis = r.millis;
      if (s.samba_first->running())
        l.acceptor_pid = pid_in_its_namespace(s.samba_first->pid());
      else
        l.output += "\ngss-server, with Samba's library first in its scope, "
                    "is gone: it crashed at this login";
      return l;
    }
    }
    return {};
  }

  std::string principal_;
  std::string keytab_;
};

TEST_P(HostLogins, DeliversTheTicketsPacOnceFromTheAcceptingProcess) {
  const HostKind kind = GetParam();
  const HostLogin l = login(kind);
  ASSERT_TRUE(l.ok) << l.output;

  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U)
      << "the login succeeded and nothing was delivered; the agent says:\n"
      << agent().output() << "\nthe client said:\n"
      << l.output;
  const AgentRecord &r = records[0];
  const Bytes received = agent().received_pac(r.seq);
  EXPECT_EQ(r.client, the_site().user_principal);
  if (kind == HostKind::pam) {
    // pam_krb5 keeps its ticket for the host principal nowhere: the PAC
    // delivered must be one the KDC signed for that principal's key, for
    // this client and this authentication time.
    const ServiceKey key(ctx(), keytab_,
                         principal_ + "@" + the_site().realm_name);
    TicketContents t;
    t.client = r.client;
    t.authtime = static_cast<krb5_timestamp>(r.authtime);
    EXPECT_EQ(verify_with_service_key(ctx(), received, t, key), 0)
        << "the delivered PAC is not the one the KDC issued for " << principal_;
    EXPECT_EQ(r.pac_size, received.size());
    EXPECT_EQ(r.sha256, pac_digest(received));
    EXPECT_LT(r.authtime, r.endtime);
  } else {
    const TicketContents t = ticket_for(principal_, keytab_);
    ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
    expect_delivery_of(r, t, t.pacs[0], ctx());
    EXPECT_EQ(received, t.pacs[0]);
  }
  EXPECT_EQ(r.peer_uid, 0U);
  EXPECT_EQ(r.peer_pid, l.acceptor_pid)
      << "the delivery must come from the process that accepted the login";
  EXPECT_EQ(agent().records_after().size(), 1U) << "one login, one delivery";

  if (kind == HostKind::samba_first) {
    Site &s = the_site();
    EXPECT_TRUE(s.samba_first->running())
        << "gss-server with Samba's library first ended:\n"
        << s.samba_first->output();
    bool samba_mapped = false;
    for (const auto &f : mapped_files(s.samba_first->pid()))
      samba_mapped = samba_mapped || f == kSambaKrb5;
    EXPECT_TRUE(samba_mapped) << kSambaKrb5 << " is not in gss-server's scope";
  }
  std::printf("%s login: %.1f ms, PAC of %zu bytes from pid %lld\n",
              host_name(kind), l.millis, received.size(),
              static_cast<long long>(r.peer_pid));
}

INSTANTIATE_TEST_SUITE_P(E2e, HostLogins,
                         ::testing::Values(HostKind::pam, HostKind::slapd,
                                           HostKind::sasl_sample,
                                           HostKind::python,
                                           HostKind::samba_first),
                         [](const ::testing::TestParamInfo<HostKind> &info) {
                           return host_name(info.param);
                         });

// --- SSSD's password logins -------------------------------------------------

// Whom the agent serves in a case, and which of the two users (alice, bob)
// it then serves.
struct SssdCase {
  const char *name;
  std::vector<std::string> allow;
  std::vector<bool> served; // alice, bob
};

void PrintTo(const SssdCase &c, std::ostream *out) { *out << c.name; }

class SssdLogins : public HostTest,
                   public ::testing::WithParamInterface<SssdCase> {
protected:
  std::vector<std::string> agent_args() const override {
    return GetParam().allow;
  }
};

// pam_sss hands the password to SSSD's pam responder; the domain's sssd_be
// starts a krb5_child, which asks the KDC for the user's tickets, drops to
// the user, and checks them by accepting a ticket for host/ from the keytab
// (krb5_validate): that accept loads the module, in krb5_child, as the
// user. Each login succeeds whether the agent serves its user or not.
TEST_P(SssdLogins, DeliverFromKrb5ChildAsTheUserWhenTheAgentServesThem) {
  const SssdCase &c = GetParam();
  Site &s = the_site();
  const std::vector<DomainUser> users = {{s.user, s.password, s.user_principal},
                                         s.second};
  size_t delivered = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    const DomainUser &u = users[i];
    SCOPED_TRACE(u.name);
    const HostLogin l = pam_sss_login(u);
    ASSERT_TRUE(l.ok) << l.output << "\nkrb5_child's log:\n"
                      << s.sssd->krb5_child_log();
    const passwd *pw = getpwnam(u.name.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string who = "uid " + std::to_string(pw->pw_uid) + " (" +
                            u.name + "), gid " + std::to_string(pw->pw_gid) +
                            " (" + kDomainUsersGroup + ")";

    if (!c.served[i]) {
      EXPECT_EQ(agent().records_after(500).size(), delivered)
          << agent().output();
      // The agent names the user, and the group that serves every user
      // whose primary group it is.
      EXPECT_NE(agent().output().find(who + ": not allowed"), std::string::npos)
          << "the agent must log whom it refused (" << who << "):\n"
          << agent().output();
      EXPECT_NE(agent().output().find(
                    "(this is SSSD's krb5_child, which checks each password "
                    "login as the user who logs in, with the user's primary "
                    "group and no other: --allow-group " +
                    std::string(kDomainUsersGroup)),
                std::string::npos)
          << agent().output();
      std::printf("%s, %s: pam_sss login %.1f ms, refused: %s\n", c.name,
                  u.name.c_str(), l.millis, who.c_str());
      continue;
    }
    const auto records = agent().wait_for_records(delivered + 1);
    ASSERT_EQ(records.size(), delivered + 1)
        << "the login succeeded and nothing was delivered; the agent says:\n"
        << agent().output() << "\nkrb5_child's log:\n"
        << s.sssd->krb5_child_log();
    const AgentRecord &r = records[delivered++];
    const Bytes received = agent().received_pac(r.seq);
    EXPECT_EQ(r.client, u.principal);
    // krb5_child keeps its ticket for host/ nowhere: the PAC must be one
    // the KDC signed for that principal's key, for this client and time.
    const ServiceKey key(ctx(), s.host_keytab,
                         "host/localhost@" + s.realm_name);
    TicketContents t;
    t.client = r.client;
    t.authtime = static_cast<krb5_timestamp>(r.authtime);
    EXPECT_EQ(verify_with_service_key(ctx(), received, t, key), 0)
        << "the delivered PAC is not the one the KDC issued for "
           "host/localhost";
    EXPECT_EQ(r.sha256, pac_digest(received));
    EXPECT_EQ(r.peer_uid, pw->pw_uid) << "krb5_child accepts as the user";
    EXPECT_NE(s.sssd->krb5_child_log().find("[krb5_child[" +
                                            std::to_string(r.peer_pid) + "]]"),
              std::string::npos)
        << "pid " << r.peer_pid << " is not a krb5_child:\n"
        << s.sssd->krb5_child_log();
    std::printf("%s, %s: pam_sss login %.1f ms, PAC of %zu bytes from "
                "krb5_child pid %lld, %s\n",
                c.name, u.name.c_str(), l.millis, received.size(),
                static_cast<long long>(r.peer_pid), who.c_str());
  }
  EXPECT_EQ(agent().records_after().size(), delivered)
      << "one login, at most one delivery";
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SssdLogins,
    ::testing::Values(
        SssdCase{"one_user_allowed", {"--allow-user", "alice"}, {true, false}},
        // The primary group both share serves both, unlisted.
        SssdCase{"their_primary_group_allowed",
                 {"--allow-group", kDomainUsersGroup},
                 {true, true}},
        // krb5_child drops every supplementary group before it accepts.
        SssdCase{"only_a_supplementary_group_allowed",
                 {"--allow-group", kStaffGroup},
                 {false, false}},
        SssdCase{"default_allow_list", {}, {false, false}}),
    [](const ::testing::TestParamInfo<SssdCase> &info) {
      return std::string(info.param.name);
    });

// Which process connects to the agent, as the kernel names it, read while
// it waits on a socket that never answers: krb5_child, not sssd_be or the
// pam responder. The login goes on after the library's deadline.
TEST_F(HostTest, SssdDeliversFromKrb5Child) {
  stop_agent();
  const StalledAgent stalled(StalledAgent::Mode::accepts_never_reads,
                             the_site().agent_socket);
  const Site &s = the_site();
  const HostLogin l = pam_sss_login({s.user, s.password, s.user_principal});
  ASSERT_TRUE(l.ok) << l.output;
  EXPECT_EQ(stalled.peer_commands(), std::vector<std::string>{"krb5_child"});
}

// --- An exported context
// ------------------------------------------------------

class ExportedContext : public HostTest {};

TEST_F(ExportedContext, ImportsWhereTheModuleLoadsAndFailsWithEinvalElsewhere) {
  Site &s = the_site();
  TempDir dir("qrl-export");
  const std::string exported = dir / "context";
  const HostLogin l =
      python_accept(python_initiate("host@localhost"), s.host_keytab, exported);
  ASSERT_TRUE(l.ok) << l.output;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
  const std::string bytes = read_file(exported);
  EXPECT_NE(bytes.find("qrl_pac"), std::string::npos)
      << "the exported context does not carry the module's part";

  // Where the library loads the module: imported, nothing more delivered.
  const CommandResult here = python_import(exported, false);
  EXPECT_TRUE(here.ok()) << here.output;
  EXPECT_NE(here.output.find("initiator=" + s.user_principal),
            std::string::npos)
      << here.output;

  // Where it does not: the library knows no module of that name and refuses
  // the whole context with EINVAL.
  const CommandResult there = python_import(exported, true);
  EXPECT_FALSE(there.ok()) << there.output;
  EXPECT_NE(there.output.find("minor=22\n"), std::string::npos)
      << "want EINVAL (22) as the minor code:\n"
      << there.output;
  EXPECT_EQ(agent().records_after().size(), 1U);
}

} // namespace
} // namespace qrl_e2e
