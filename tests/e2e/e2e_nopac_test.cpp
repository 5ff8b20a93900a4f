// A realm whose KDC issues tickets without a PAC (disable_pac = true): the
// module has nothing to claim, logins go on as without it, and nothing is
// delivered.
#include "e2e_fixture.h"

namespace qrl_e2e {
namespace {

using NoPacRealm = E2eTestBase<RealmKind<true>>;

TEST_F(NoPacRealm, DirectAcceptorAcceptsAndNothingIsDelivered) {
  const Accepted a =
      accept_ap_req(ctx(), kdc_ap_req(ctx(), realm().service_principal()));
  ASSERT_EQ(a.code, 0) << a.error;
  ASSERT_TRUE(a.ticket.pacs.empty()) << "the KDC still issued a PAC";
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();
}

TEST_F(NoPacRealm, GssLoginSucceedsAndNothingIsDelivered) {
  GssServer server(realm(), {"-export"});
  const CommandResult login = gss_login(realm(), server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm().user_principal()), 1U) << server.output();
  EXPECT_TRUE(cached_ticket(ctx(), realm().service_principal()).pacs.empty());
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();
}

} // namespace
} // namespace qrl_e2e
