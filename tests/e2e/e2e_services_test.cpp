// Logins to real services that accept Kerberos tickets through libkrb5, the
// library loading qrl_pac.so from its plug-in directory: each kind of
// service_kinds.def (sshd, whose root monitor accepts; Apache with
// mod_auth_gssapi, a www-data worker; PostgreSQL, a backend running as
// postgres; ...). Each service is started once
// per test program, when a test first needs it, with QRL_KVEX_SOCKET fixed
// at a path in front of which each test puts the agent it needs: the
// stand-in agent (serving the service's user, or refusing it), none, or one
// that never answers.
//
// Built twice: e2e_services_test logs in with tickets of a throwaway MIT
// realm, e2e_ad_services_test (QRL_E2E_SERVICES_AD) with tickets of a Samba
// AD DC, provisioned once for the program. And twice more for a Debian 13
// host (QRL_E2E_DEBIAN13, debian13.h): the program enters the Debian 13
// root, installs the package there with apt, and the services, KDC, DC and
// clients are Debian 13's (OpenSSH 10, Apache 2.4.71, PostgreSQL 17, MIT
// krb5 1.21.3, Samba 4.22), their libkrb5 loading the installed module.
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "e2e_fixture.h"
#include "kdc_site.h"
#include "services.h"
#ifdef QRL_E2E_DEBIAN13
#include "debian13.h"
#endif

namespace qrl_e2e {
namespace {

#ifdef QRL_E2E_SERVICES_AD
constexpr KdcSite::Kind kKdc = KdcSite::Kind::samba;
#else
constexpr KdcSite::Kind kKdc = KdcSite::Kind::mit;
#endif

// Where the services' tickets come from, who logs in, and the services.
struct Site {
  std::string skip;  // why these tests cannot run here, or ""
  std::string error; // why the set-up failed, or ""
  std::unique_ptr<KdcSite> site;
  std::string realm_name;
  std::string user;           // local account and database role
  std::string user_principal; // the ticket's client
  std::string keytab;         // every service's keys
  std::string agent_socket;
  std::map<ServiceKind, std::unique_ptr<Service>> services;
};

Site &site() {
  static Site s;
  return s;
}

// The namespaces, realm and host for the whole program, set up before the
// first test (and not at all when only listing them).
class SiteEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Site &s = site();
    PluginSetup setup;
    setup.private_network = true;
    setup.private_pids = true;
#ifdef QRL_E2E_DEBIAN13
    s.skip = enter_debian13();
    if (!s.skip.empty())
      return;
    try {
      install_package(QRL_DEB_PATH);
    } catch (const std::exception &e) {
      s.error = e.what();
      return;
    }
    std::printf("Debian 13: %s\n", debian13_versions().c_str());
    // The library finds the module where the package put it; only the
    // agent's client library is provided.
    setup.module.clear();
#endif
    s.skip = enter_plugin_namespace(setup);
    if (!s.skip.empty())
      return;
    try {
      const double begin = now_ms();
      s.site = std::make_unique<KdcSite>(kKdc);
      s.keytab = s.site->host().dir() + "/services.keytab";
      add_service_principals(*s.site, s.keytab);
      s.realm_name = s.site->realm_name();
      s.user = s.site->user().name;
      s.user_principal = s.site->user().principal;
      s.site->host().add_user(s.user, {s.user_principal});
      s.agent_socket = s.site->host().make_dir("agent") + "/kvex.sock";
      std::printf("realm %s with the services' principals set up in %.0f ms\n",
                  s.realm_name.c_str(), now_ms() - begin);
    } catch (const std::exception &e) {
      s.error = e.what();
    }
  }
  void TearDown() override {
    Site &s = site();
    s.services.clear();
    s.site.reset();
  }
};

const auto *const kSite =
    ::testing::AddGlobalTestEnvironment(new SiteEnvironment);

uid_t uid_of(const std::string &user) {
  const passwd *pw = getpwnam(user.c_str());
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

std::string kind_name(const ::testing::TestParamInfo<ServiceKind> &info) {
  return service_name(info.param);
}

// The kinds of service_kinds.def that this system has (on Debian 13: those
// in its root); with only_refusable, those whose accepting user an agent
// can refuse (not root, whom it always serves).
std::vector<ServiceKind> kinds(bool only_refusable = false) {
  std::vector<ServiceKind> here;
  for (const ServiceKind kind : all_service_kinds()) {
#ifdef QRL_E2E_DEBIAN13
    if (*facts(kind).debian13_packages == '\0')
      continue;
#endif
    if (!only_refusable || acceptor_user(kind) != "root")
      here.push_back(kind);
  }
  return here;
}

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    const Site &s = site();
    if (!s.skip.empty())
      GTEST_SKIP() << s.skip;
    ASSERT_TRUE(s.error.empty())
        << "setting up the services' site failed: " << s.error;
    krb5_ = std::make_unique<qrl_test::Krb5>();
  }

  void TearDown() override {
    krb5_.reset();
    agent_.reset();
  }

  // The service of kind (started on its first use in this program) with a
  // fresh agent in front of it that serves the service's user, unless
  // refuse_service.
  Service &start(ServiceKind kind, bool refuse_service = false) {
    Site &s = site();
    kind_ = kind;
    refuse_ = refuse_service;
    std::unique_ptr<Service> &svc = s.services[kind];
    if (!svc) {
      ServiceConfig config;
      config.keytab = s.keytab;
      config.agent_socket = s.agent_socket;
      config.user = s.user;
      config.krb5_config = s.site->krb5_config();
      svc = start_service(kind, s.site->host(), config);
    }
    agent_ = std::make_unique<Agent>(s.agent_socket);
    restart_agent();
    return *svc;
  }

  // The agent started again (after a stop), as start() set it up.
  void restart_agent() {
    agent_->start(refuse_ ? std::vector<std::string>{}
                          : agent_serving({kind_}));
  }

  static const Site &the_site() { return site(); }
  Agent &agent() { return *agent_; }
  krb5_context ctx() { return krb5_->ctx; }

  // The ticket the client holds for the service, as the KDC issued it.
  TicketContents ticket_for(ServiceKind kind) {
    return cached_ticket(ctx(),
                         service_principal(kind) + "@" + site().realm_name,
                         site().keytab);
  }

private:
  ServiceKind kind_ = ServiceKind::sshd;
  bool refuse_ = false;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<qrl_test::Krb5> krb5_;
};

class ServiceLogins : public ServiceTest,
                      public ::testing::WithParamInterface<ServiceKind> {};

TEST_P(ServiceLogins, DeliversTheTicketsPacOnceFromTheAcceptingProcess) {
  const ServiceKind kind = GetParam();
  Service &svc = start(kind);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;

  const TicketContents t = ticket_for(kind);
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  EXPECT_EQ(t.client, the_site().user_principal);
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output() << svc.log();
  expect_delivery_of(records[0], t, t.pacs[0], ctx());
  EXPECT_EQ(agent().received_pac(records[0].seq), t.pacs[0]);
  EXPECT_EQ(records[0].peer_uid, uid_of(acceptor_user(kind)))
      << "the delivery must come from the process that accepts the login ("
      << acceptor_user(kind) << ")";
  if (facts(kind).listener_accepts)
    EXPECT_EQ(records[0].peer_pid, svc.listener_pid())
        << "a server of one process accepts in its listener";
  else
    EXPECT_NE(records[0].peer_pid, svc.listener_pid())
        << "the listener must not be the one that accepts";
  EXPECT_EQ(agent().records_after().size(), 1U) << "one login, one delivery";
  std::printf("%s login: %.1f ms, PAC of %zu bytes from pid %lld (uid %lld; "
              "listener pid %d)\n",
              svc.name(), login.millis, t.pacs[0].size(),
              static_cast<long long>(records[0].peer_pid),
              static_cast<long long>(records[0].peer_uid),
              static_cast<int>(svc.listener_pid()));
}

INSTANTIATE_TEST_SUITE_P(E2e, ServiceLogins, ::testing::ValuesIn(kinds()),
                         kind_name);

#if defined(QRL_E2E_DEBIAN13) && defined(QRL_E2E_SERVICES_AD)
// Samba 4.20 and later put an empty client-claims buffer (13) into every
// PAC at functional levels without claims (the default, 2008 R2). The
// module delivers the PAC as the ticket carries it, that buffer included;
// the root's own python3-samba reads it.
TEST_F(ServiceTest, EmptyClientClaimsBufferIsDeliveredAsItIs) {
  Service &svc = start(ServiceKind::sshd);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  const TicketContents t = ticket_for(ServiceKind::sshd);
  ASSERT_EQ(t.pacs.size(), 1U) << "the DC issued no PAC";
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output() << svc.log();
  const Bytes received = agent().received_pac(records[0].seq);
  EXPECT_EQ(received, t.pacs[0]);

  const PacInfo p = pac_info(received);
  EXPECT_EQ(records[0].buffer_types, p.buffer_types);
  const auto claims = std::find_if(p.buffers.begin(), p.buffers.end(),
                                   [](const auto &b) { return b.first == 13; });
  ASSERT_NE(claims, p.buffers.end()) << "no client-claims buffer";
  EXPECT_EQ(claims->second, 0U) << "the client-claims buffer is not empty";
  ASSERT_TRUE(p.client_claims.has_value());
  EXPECT_TRUE(p.client_claims->empty());
  std::string types;
  for (const auto &[type, size] : p.buffers)
    types += (types.empty() ? "" : ", ") + std::to_string(type) + " (" +
             std::to_string(size) + " B)";
  std::printf("default level: PAC of %zu bytes delivered, buffers %s\n", p.size,
              types.c_str());
}
#endif

// --- The agent gone ----------------------------------------------------------

// SIGTERM: the agent removes its socket. SIGKILL: the socket stays, stale,
// and nobody listens on it.
struct GoneCase {
  const char *name;
  int signal;
};

void PrintTo(const GoneCase &c, std::ostream *out) { *out << c.name; }

class AgentGone
    : public ServiceTest,
      public ::testing::WithParamInterface<std::tuple<ServiceKind, GoneCase>> {
};

TEST_P(AgentGone, LoginSucceedsAndNothingIsDeliveredThenOrLater) {
  const auto &[kind, gone] = GetParam();
  Service &svc = start(kind);
  agent().stop(gone.signal);

  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  EXPECT_EQ(agent().records().size(), 0U);

  // Back again: nothing was kept for it, and the same service delivers the
  // next login.
  restart_agent();
  EXPECT_EQ(agent().records_after().size(), 0U) << agent().output();
  const ServiceLogin again = svc.login();
  ASSERT_TRUE(again.ok) << again.output;
  EXPECT_EQ(agent().wait_for_records(1).size(), 1U) << svc.log();
  EXPECT_EQ(agent().records_after().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AgentGone,
    ::testing::Combine(::testing::ValuesIn(kinds()),
                       ::testing::Values(GoneCase{"Stopped", SIGTERM},
                                         GoneCase{"KilledStaleSocket",
                                                  SIGKILL})),
    [](const ::testing::TestParamInfo<std::tuple<ServiceKind, GoneCase>>
           &info) {
      return std::string(service_name(std::get<0>(info.param))) + "_" +
             std::get<1>(info.param).name;
    });

// --- An agent that never answers -------------------------------------------

class AgentStalled : public ServiceTest,
                     public ::testing::WithParamInterface<ServiceKind> {};

TEST_P(AgentStalled, LoginSucceedsLaterByNoMoreThanTheDeadline) {
  const ServiceKind kind = GetParam();
  Service &svc = start(kind);
  // For comparison: the same login with the agent up (the service ticket
  // is then in the ccache, as it is for the stalled login).
  const ServiceLogin up = svc.login();
  ASSERT_TRUE(up.ok) << up.output;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << svc.log();

  agent().stop();
  const StalledAgent stalled(StalledAgent::Mode::accepts_never_reads,
                             the_site().agent_socket);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  EXPECT_GE(stalled.accepted(), 1U)
      << "the service's acceptor never reached the stalled agent";
  // Caught while it waits on the stalled agent: the accepting process, by
  // the name the release gives it.
  const std::vector<std::string> commands = stalled.peer_commands();
  for (const std::string &command : commands)
    EXPECT_EQ(command, acceptor_command(kind));
  std::printf("%s login, agent up: %.1f ms; agent stalled (deadline 250 ms): "
              "%.1f ms; the accepting process: %s\n",
              svc.name(), up.millis, login.millis,
              commands.empty() ? "-" : commands[0].c_str());
  // Generous: a login that waits on the agent beyond its deadline fails.
  EXPECT_LT(login.millis, up.millis + 250.0 + 2000.0);
}

INSTANTIATE_TEST_SUITE_P(E2e, AgentStalled, ::testing::ValuesIn(kinds()),
                         kind_name);

// --- An agent that does not serve the service's user -----------------------

class AgentRefuses : public ServiceTest,
                     public ::testing::WithParamInterface<ServiceKind> {};

TEST_P(AgentRefuses, LoginSucceedsNothingIsDeliveredAndTheAgentSaysWhom) {
  const ServiceKind kind = GetParam();
  Service &svc = start(kind, /*refuse_service=*/true);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  EXPECT_EQ(agent().records_after().size(), 0U);
  const std::string refused = "uid " +
                              std::to_string(uid_of(acceptor_user(kind))) +
                              " (" + acceptor_user(kind) + ")";
  EXPECT_NE(agent().output().find(refused), std::string::npos)
      << "the agent's log must name the refused " << refused << "; it says:\n"
      << agent().output();
}

INSTANTIATE_TEST_SUITE_P(E2e, AgentRefuses,
                         ::testing::ValuesIn(kinds(/*only_refusable=*/true)),
                         kind_name);

} // namespace
} // namespace qrl_e2e
