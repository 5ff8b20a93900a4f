// A service accepting tickets in its own process with krb5_rd_req, the
// library loading qrl_pac.so from its plug-in directory: KDC tickets,
// tickets forged with the service key, an unreachable or hung agent, and a
// service that is the agent itself.
//
// Built twice (either_realm.h): e2e_acceptor_test against a throwaway MIT
// realm; e2e_ad_acceptor_test (QRL_E2E_AD) against a throwaway Samba AD DC,
// whose tickets' PACs also hold the user's SID and exactly its groups, for
// users in no extra groups, in 50 and in 1,000.

#include <cstdio>
#include <string>

#include "either_realm.h"

namespace qrl_e2e {
namespace {

class Acceptor : public EitherRealm<> {
protected:
  // A ticket for the first user forged with the service key, its PAC as
  // wanted says.
  ForgedApReq forge(const ForgedPacSpec &wanted = {}) {
    const LoginUser user = users().front();
    kinit(user);
    return forge_service_ap_req(ctx(), service_keytab(), service_principal(),
                                principal_of(user), wanted);
  }
};

class KdcTicket : public Acceptor,
                  public ::testing::WithParamInterface<LoginUser> {};

TEST_P(KdcTicket, IsDeliveredWithTheTicketsNameTimesAndPac) {
  const LoginUser &user = GetParam();
  kinit(user);
  const Bytes ap_req = kdc_ap_req(ctx(), service_principal());
  const Accepted a = accept_ap_req(ctx(), ap_req);
  ASSERT_EQ(a.code, 0) << a.error;
  ASSERT_EQ(a.ticket.pacs.size(), 1U) << "the KDC issued no PAC";
  EXPECT_EQ(a.ticket.client, principal_of(user));

  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of(records[0], a.ticket, a.ticket.pacs[0], ctx());
  EXPECT_EQ(agent().received_pac(records[0].seq), a.ticket.pacs[0]);
  expect_pac_of(user, a.ticket);
  std::printf("%s (%d groups): KDC PAC of %zu bytes delivered; krb5_rd_req "
              "took %.2f ms\n",
              user.name, user.groups, a.ticket.pacs[0].size(), a.millis);

  // Nothing is remembered as delivered: the same AP-REQ accepted again
  // (replay cache off) delivers again.
  ASSERT_EQ(accept_ap_req(ctx(), ap_req).code, 0);
  EXPECT_EQ(agent().wait_for_records(2).size(), 2U);
  EXPECT_EQ(agent().records_after().size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(E2e, KdcTicket, ::testing::ValuesIn(Acceptor::users()),
                         [](const ::testing::TestParamInfo<LoginUser> &info) {
                           return std::string(info.param.name);
                         });

// --- Tickets forged with the service key -----------------------------------

// Large PACs signed with the service key: delivered whole.
class LargePac : public Acceptor,
                 public ::testing::WithParamInterface<size_t> {};

TEST_P(LargePac, IsAcceptedAndDeliveredWhole) {
  ForgedPacSpec wanted;
  wanted.size = GetParam();
  const ForgedApReq f = forge(wanted);
  ASSERT_EQ(f.pac.size(), GetParam());

  const Accepted a = accept_ap_req(ctx(), f.ap_req);
  ASSERT_EQ(a.code, 0) << "the ticket must be accepted: " << a.error;
  ASSERT_EQ(a.ticket.pacs, std::vector<Bytes>{f.pac});
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of(records[0], a.ticket, f.pac, ctx());
  EXPECT_EQ(agent().records_after(100).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, LargePac, ::testing::Values(size_t{48} * 1024, size_t{128} * 1024),
    [](const ::testing::TestParamInfo<size_t> &info) {
      return "Pac" + std::to_string(info.param / 1024) + "KB";
    });

// Every forgery of tests/support/forged_pacs.h: accepted, never delivered.
class ForgedPac
    : public Acceptor,
      public ::testing::WithParamInterface<qrl_test::ForgedPacCase> {};

TEST_P(ForgedPac, IsAcceptedAndNotDelivered) {
  ForgedPacSpec wanted;
  wanted.forgery = GetParam().forgery;
  const ForgedApReq f = forge(wanted);

  const Accepted a = accept_ap_req(ctx(), f.ap_req);
  ASSERT_EQ(a.code, 0) << "the ticket must be accepted: " << a.error;
  ASSERT_EQ(a.ticket.pacs, std::vector<Bytes>{f.pac});
  EXPECT_TRUE(agent().records_after().empty())
      << "a PAC that does not verify was delivered:\n"
      << agent().output();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ForgedPac, ::testing::ValuesIn(qrl_test::kForgedPacCases),
    [](const ::testing::TestParamInfo<qrl_test::ForgedPacCase> &info) {
      return std::string(info.param.name);
    });

// --- The agent unreachable -------------------------------------------------

TEST_F(Acceptor, AbsentAgentCostsTheLoginNothingButTheFailedConnect) {
  kinit(users().front());
  const Bytes ap_req = kdc_ap_req(ctx(), service_principal());
  const Accepted up = accept_ap_req(ctx(), ap_req);
  ASSERT_EQ(up.code, 0) << up.error;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U);

  // A long deadline, so that any wait on the agent would show.
  setenv("QRL_KVEX_TIMEOUT_MS", "5000", 1);
  TempDir nowhere("qrl-noagent");
  setenv("QRL_KVEX_SOCKET", (nowhere / "kvex.sock").c_str(), 1);
  const Accepted down = accept_ap_req(ctx(), ap_req);
  ASSERT_EQ(down.code, 0) << "the login must not fail without an agent: "
                          << down.error;
  std::printf("krb5_rd_req with the agent up: %.2f ms; with no agent "
              "(deadline 5000 ms): %.2f ms\n",
              up.millis, down.millis);
  EXPECT_LT(down.millis, 1000.0) << "the login waited on an absent agent";
  EXPECT_EQ(agent().records_after().size(), 1U);
}

class HungAgent : public Acceptor,
                  public ::testing::WithParamInterface<bool> {};

TEST_P(HungAgent, LoginSucceedsWithinTheDeadline) {
  const bool accepts = GetParam();
  StalledAgent hung(accepts ? StalledAgent::Mode::accepts_never_reads
                            : StalledAgent::Mode::queue_full);
  hung.point_clients_here();
  // The client library's default deadline, 250 ms.
  unsetenv("QRL_KVEX_TIMEOUT_MS");
  kinit(users().front());
  const Bytes ap_req = kdc_ap_req(ctx(), service_principal());
  const Accepted a = accept_ap_req(ctx(), ap_req);
  ASSERT_EQ(a.code, 0) << "the login must not fail on a hung agent: "
                       << a.error;
  std::printf("krb5_rd_req against an agent that %s: %.1f ms (deadline "
              "250 ms)\n",
              accepts ? "accepts and never reads"
                      : "never accepts (listen queue full)",
              a.millis);
  EXPECT_LT(a.millis, 250.0 + 1000.0) << "the login outlasted the deadline";
  if (accepts) {
    EXPECT_EQ(hung.accepted(), 1U) << "the module did not try the agent";
  }
}

INSTANTIATE_TEST_SUITE_P(E2e, HungAgent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "AcceptsNeverReads"
                                             : "ListenQueueFull";
                         });

// --- A service inside the agent's own process ------------------------------

class InsideAgent : public Acceptor,
                    public ::testing::WithParamInterface<bool> {};

TEST_P(InsideAgent, ForwardsNothing) {
  const bool as_agent = GetParam();
  kinit(users().front());
  std::vector<std::string> argv = {QRL_E2E_TOOL, "accept"};
  if (as_agent)
    argv.emplace_back("--as-agent");
  argv.push_back(service_principal());
  const CommandResult r = run_command(argv);
  ASSERT_TRUE(r.ok()) << r.describe(argv);
  EXPECT_NE(r.output.find("accepted: client " + principal_of(users().front())),
            std::string::npos)
      << r.output;
  const size_t expected = as_agent ? 0 : 1;
  agent().wait_for_records(expected);
  EXPECT_EQ(agent().records_after().size(), expected) << agent().output();
}

INSTANTIATE_TEST_SUITE_P(E2e, InsideAgent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "MarkedAsAgent"
                                             : "OrdinaryService";
                         });

} // namespace
} // namespace qrl_e2e
