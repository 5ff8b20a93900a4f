// Logins to real services that accept Kerberos tickets through libkrb5, the
// library loading qrl_pac.so from its plug-in directory: sshd (its root
// monitor accepts), Apache with mod_auth_gssapi (a www-data worker) and
// PostgreSQL (a backend running as postgres). Each service is started once
// per test program, when a test first needs it, with QRL_KVEX_SOCKET fixed
// at a path in front of which each test puts the agent it needs: the
// stand-in agent, none, or one that never answers.
#include <pwd.h>

#include <cstdio>
#include <map>

#include "e2e_fixture.h"
#include "services.h"

namespace qrl_e2e {
namespace {

// What the services' tickets come from and who logs in.
struct Site {
  std::string skip;  // why these tests cannot run here, or ""
  std::string error; // why the set-up failed, or ""
  std::unique_ptr<Realm> realm;
  std::string keytab;
  std::unique_ptr<ServiceHost> host;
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
    s.skip = enter_plugin_namespace(setup);
    if (!s.skip.empty())
      return;
    try {
      s.realm = std::make_unique<Realm>();
      s.keytab = s.realm->dir() + "/services.keytab";
      add_service_principals(*s.realm, s.keytab);
      s.host = std::make_unique<ServiceHost>();
      s.host->add_user(s.realm->options().user, {s.realm->user_principal()});
      s.agent_socket = s.host->make_dir("agent") + "/kvex.sock";
    } catch (const std::exception &e) {
      s.error = e.what();
    }
  }
  void TearDown() override {
    Site &s = site();
    s.services.clear();
    s.host.reset();
    s.realm.reset();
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

class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    const Site &s = site();
    if (!s.skip.empty())
      GTEST_SKIP() << s.skip;
    ASSERT_TRUE(s.error.empty())
        << "setting up the services' site failed: " << s.error;
    agent_ = std::make_unique<Agent>(s.agent_socket);
    start_agent();
    krb5_ = std::make_unique<qrl_test::Krb5>();
  }

  void TearDown() override {
    krb5_.reset();
    agent_.reset();
  }

  // A fresh agent in front of the services (the previous one stopped).
  void start_agent() {
    // The agent serves root only unless told: also the users of Apache's
    // workers and PostgreSQL's backends.
    agent_->start({"--allow-user", "www-data", "--allow-user", "postgres"});
  }

  // The service of kind, started on first use.
  Service &service(ServiceKind kind) {
    Site &s = site();
    std::unique_ptr<Service> &svc = s.services[kind];
    if (!svc) {
      ServiceConfig config;
      config.keytab = s.keytab;
      config.agent_socket = s.agent_socket;
      config.user = s.realm->options().user;
      svc = start_service(kind, *s.host, config);
    }
    return *svc;
  }

  static Realm &realm() { return *site().realm; }
  Agent &agent() { return *agent_; }
  krb5_context ctx() { return krb5_->ctx; }

  // The ticket the client holds for the service, as the KDC issued it.
  TicketContents ticket_for(ServiceKind kind) {
    return cached_ticket(ctx(), service_principal(kind) + "@" + realm().name(),
                         site().keytab);
  }

private:
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<qrl_test::Krb5> krb5_;
};

class ServiceLogins : public ServiceTest,
                      public ::testing::WithParamInterface<ServiceKind> {};

TEST_P(ServiceLogins, DeliversTheTicketsPacOnceFromTheAcceptingProcess) {
  const ServiceKind kind = GetParam();
  Service &svc = service(kind);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;

  const TicketContents t = ticket_for(kind);
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  EXPECT_EQ(t.client, realm().user_principal());
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output() << svc.log();
  expect_delivery_of(records[0], t, t.pacs[0], ctx());
  EXPECT_EQ(records[0].peer_uid, uid_of(acceptor_user(kind)))
      << "the delivery must come from the process that accepts the login ("
      << acceptor_user(kind) << ")";
  EXPECT_NE(records[0].peer_pid, svc.listener_pid())
      << "the listener must not be the one that accepts";
  EXPECT_EQ(agent().records_after().size(), 1U) << "one login, one delivery";
  std::printf("%s login: %.1f ms, PAC of %zu bytes from pid %lld (uid %lld)\n",
              svc.name(), login.millis, t.pacs[0].size(),
              static_cast<long long>(records[0].peer_pid),
              static_cast<long long>(records[0].peer_uid));
}

INSTANTIATE_TEST_SUITE_P(E2e, ServiceLogins,
                         ::testing::ValuesIn(all_service_kinds()), kind_name);

// --- The agent gone ----------------------------------------------------------

// SIGTERM: the agent removes its socket. SIGKILL: the socket stays, stale,
// and nobody listens on it.
struct GoneCase {
  const char *name;
  int signal;
};

class AgentGone
    : public ServiceTest,
      public ::testing::WithParamInterface<std::tuple<ServiceKind, GoneCase>> {
};

TEST_P(AgentGone, LoginSucceedsAndNothingIsDeliveredThenOrLater) {
  const auto &[kind, gone] = GetParam();
  Service &svc = service(kind);
  agent().stop(gone.signal);

  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  EXPECT_EQ(agent().records().size(), 0U);

  // Back again: nothing was kept for it, and the same service delivers the
  // next login.
  start_agent();
  EXPECT_EQ(agent().records_after().size(), 0U) << agent().output();
  const ServiceLogin again = svc.login();
  ASSERT_TRUE(again.ok) << again.output;
  EXPECT_EQ(agent().wait_for_records(1).size(), 1U) << svc.log();
  EXPECT_EQ(agent().records_after().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AgentGone,
    ::testing::Combine(::testing::ValuesIn(all_service_kinds()),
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
  Service &svc = service(kind);
  // For comparison: the same login with the agent up (the service ticket
  // is then in the ccache, as it is for the stalled login).
  const ServiceLogin up = svc.login();
  ASSERT_TRUE(up.ok) << up.output;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << svc.log();

  agent().stop();
  const StalledAgent stalled(StalledAgent::Mode::accepts_never_reads,
                             site().agent_socket);
  const ServiceLogin login = svc.login();
  ASSERT_TRUE(login.ok) << login.output;
  EXPECT_GE(stalled.accepted(), 1U)
      << "the service's acceptor never reached the stalled agent";
  std::printf("%s login, agent up: %.1f ms; agent stalled (deadline 250 ms): "
              "%.1f ms\n",
              svc.name(), up.millis, login.millis);
  // Generous: a login that waits on the agent beyond its deadline fails.
  EXPECT_LT(login.millis, up.millis + 250.0 + 2000.0);
}

INSTANTIATE_TEST_SUITE_P(E2e, AgentStalled,
                         ::testing::ValuesIn(all_service_kinds()), kind_name);

} // namespace
} // namespace qrl_e2e
