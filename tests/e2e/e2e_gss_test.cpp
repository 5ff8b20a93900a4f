// Logins to Debian's sample GSS-API service (gss-server, krb5-gss-samples)
// with gss-client, the library loading qrl_pac.so from its plug-in
// directory. gss-server asks for the source name, so the library copies the
// module's state through size/externalize/internalize on every connection;
// with -export it also exports and re-imports the whole context.
#include <cstdio>

#include "e2e_fixture.h"
#include "forge_cache.h"

namespace qrl_e2e {
namespace {

using GssService = E2eTestBase<RealmKind<false>>;

TEST_F(GssService, EachLoginDeliversTheTicketsPacOnce) {
  GssServer server(realm(), {});
  const CommandResult login = gss_login(realm(), server, 2);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 2U) << server.output();

  // Both connections used the one cached service ticket.
  const TicketContents t = cached_ticket(ctx(), realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  const auto records = agent().wait_for_records(2);
  ASSERT_EQ(records.size(), 2U) << agent().output();
  for (const AgentRecord &r : records)
    expect_delivery_of(r, t, t.pacs[0], ctx());
  EXPECT_EQ(agent().records_after().size(), 2U)
      << "copying the state through serialization must not deliver again";
}

TEST_F(GssService, ExportedAndReimportedContextKeepsWorking) {
  GssServer server(realm(), {"-export", "-verbose"});
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  const std::string out = server.output();
  EXPECT_NE(out.find("Exported context:"), std::string::npos) << out;
  EXPECT_NE(out.find("Importing context:"), std::string::npos) << out;
  EXPECT_EQ(server.accepted(realm().user_principal()), 1U) << out;

  const TicketContents t = cached_ticket(ctx(), realm().service_principal());
  ASSERT_EQ(t.pacs.size(), 1U);
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of(records[0], t, t.pacs[0], ctx());
  EXPECT_EQ(agent().records_after().size(), 1U)
      << "re-importing the context must not deliver again";
}

// gss-client takes the forged ticket from the ccache (its PAC's server
// checksum made with another key): the login succeeds, nothing is delivered.
TEST_F(GssService, LoginWithForgedTicketInTheCacheDeliversNothing) {
  GssServer server(realm(), {});
  ASSERT_TRUE(gss_login(realm(), server).ok());
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  const ForgedCacheEntry f =
      forge_cached_ticket(ctx(), realm().service_principal());
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 2U) << server.output();
  EXPECT_EQ(cached_ticket(ctx(), realm().service_principal()).pacs,
            std::vector<Bytes>{f.forged_pac})
      << "the cached ticket must still be the forged one";
  EXPECT_EQ(agent().records_after().size(), 1U) << agent().output();
}

// --- Logins with the agent unreachable -------------------------------------

enum class AgentState { absent, accepts_never_reads, queue_full };

struct UnreachableCase {
  const char *name;
  AgentState state;
  const char *deadline_ms; // QRL_KVEX_TIMEOUT_MS; null: the default, 250
  double bound_ms;         // generous: a login that waits longer fails
};

class GssAgentUnreachable
    : public GssService,
      public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(GssAgentUnreachable, LoginSucceedsWithoutWaitingPastTheDeadline) {
  const UnreachableCase &c = GetParam();
  // For comparison: the same login with the agent up.
  double baseline_ms = 0;
  {
    GssServer server(realm(), {"-once"});
    const CommandResult login = gss_login(realm(), server);
    ASSERT_TRUE(login.ok()) << login.output;
    ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
    baseline_ms = login.millis;
  }

  TempDir nowhere("qrl-noagent");
  std::unique_ptr<StalledAgent> stalled;
  if (c.state == AgentState::absent) {
    setenv("QRL_KVEX_SOCKET", (nowhere / "kvex.sock").c_str(), 1);
  } else {
    stalled = std::make_unique<StalledAgent>(
        c.state == AgentState::queue_full
            ? StalledAgent::Mode::queue_full
            : StalledAgent::Mode::accepts_never_reads);
    stalled->point_clients_here();
  }
  if (c.deadline_ms != nullptr)
    setenv("QRL_KVEX_TIMEOUT_MS", c.deadline_ms, 1);

  // The server is started after the settings so that it inherits them.
  GssServer server(realm(), {"-once"});
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 1U) << server.output();
  std::printf("gss-client login, agent up: %.1f ms; agent %s (deadline %s "
              "ms): %.1f ms\n",
              baseline_ms, c.name,
              c.deadline_ms != nullptr ? c.deadline_ms : "250", login.millis);
  EXPECT_LT(login.millis, c.bound_ms);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GssAgentUnreachable,
    ::testing::Values(
        // A long deadline, so that any wait on an absent agent would show.
        UnreachableCase{"Absent", AgentState::absent, "5000", 2000.0},
        UnreachableCase{"AcceptsNeverReads", AgentState::accepts_never_reads,
                        nullptr, 250.0 + 2000.0},
        UnreachableCase{"ListenQueueFull", AgentState::queue_full, nullptr,
                        250.0 + 2000.0}),
    [](const ::testing::TestParamInfo<UnreachableCase> &info) {
      return std::string(info.param.name);
    });

} // namespace
} // namespace qrl_e2e
