// Client claims from Samba 4.22 (Debian 13) at domain functional level 2016,
// through the module the package installed in the Debian 13 root: a claim
// type on the users' department attribute, a user in the Research
// department and two groups. The user's service ticket carries the claim in
// the PAC's client-claims buffer (13); a login to Debian 13's gss-server
// delivers that PAC byte for byte, and Debian 13's own python3-samba reads
// the claim back from the bytes the agent received.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "debian13.h"
#include "e2e_fixture.h"
#include "samba_dc.h"

namespace qrl_e2e {
namespace {

constexpr const char *kSpn = "host/localhost";
constexpr const char *kGssService = "host@localhost";
constexpr const char *kDepartment = "Research";
// PAC_TYPE_CLIENT_CLAIMS_INFO; CLAIM_TYPE_STRING; CLAIMS_SOURCE_TYPE_AD.
constexpr uint32_t kClientClaims = 13;
constexpr uint32_t kClaimString = 3;
constexpr uint32_t kSourceAd = 1;

// One DC at level 2016 for the program, in the Debian 13 root with the
// package installed.
struct Domain {
  std::string skip;
  std::string error;
  std::unique_ptr<SambaDc> dc;
  SambaUser user;
};

Domain &domain() {
  static Domain d;
  return d;
}

class ClaimsDomain : public ::testing::Environment {
public:
  void SetUp() override {
    Domain &d = domain();
    d.skip = enter_debian13();
    if (!d.skip.empty())
      return;
    try {
      install_package(QRL_DEB_PATH);
      std::printf("Debian 13: %s\n", debian13_versions().c_str());
      PluginSetup setup;
      setup.module.clear(); // the package's, where it installed it
      setup.private_network = true;
      setup.private_pids = true;
      d.skip = enter_plugin_namespace(setup);
      if (!d.skip.empty())
        return;
      SambaDcOptions options;
      options.functional_level = "2016";
      d.dc = std::make_unique<SambaDc>(options);
      d.dc->add_claim_type("department");
      SambaUserSpec wanted;
      wanted.name = "alice";
      wanted.password = "Pw-alice-4711!";
      wanted.groups = {"qrl-claims-a", "qrl-claims-b"};
      wanted.attributes = {{"department", kDepartment}};
      d.user = d.dc->add_user(wanted);
      SambaServiceSpec service;
      service.spns = {kSpn};
      d.dc->add_service(service);
      std::printf("Samba AD DC at level 2016 provisioned in %.0f ms, claim "
                  "type on department\n",
                  d.dc->provision_ms());
    } catch (const std::exception &e) {
      d.error = e.what();
    }
  }
  void TearDown() override { domain().dc.reset(); }
};

const auto *const kDomain =
    ::testing::AddGlobalTestEnvironment(new ClaimsDomain);

class ClientClaims : public AgentTestBase {
protected:
  void SetUp() override {
    const Domain &d = domain();
    if (!d.skip.empty())
      GTEST_SKIP() << d.skip;
    ASSERT_TRUE(d.error.empty()) << "setting up the domain failed: " << d.error;
    start_agent();
  }
};

TEST_F(ClientClaims, LoginDeliversThePacWithTheClaimsAsTheTicketCarriesThem) {
  const Domain &d = domain();
  d.dc->kinit(d.user);
  GssServer server(kGssService);
  const CommandResult login = gss_login(server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(d.user.principal), 1U) << server.output();

  const TicketContents t = cached_ticket(ctx(), d.dc->principal(kSpn));
  ASSERT_EQ(t.pacs.size(), 1U) << "the DC's ticket carries no PAC";
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of(records[0], t, t.pacs[0], ctx());
  const Bytes received = agent().received_pac(records[0].seq);
  EXPECT_EQ(received, t.pacs[0])
      << "the PAC the agent received differs from the ticket's";
  EXPECT_EQ(agent().records_after().size(), 1U) << "one login, one delivery";

  // Read from what the agent received, by Debian 13's python3-samba.
  const PacInfo p = pac_info(received);
  const auto &types = p.buffer_types;
  EXPECT_NE(std::find(types.begin(), types.end(), kClientClaims), types.end())
      << "no client-claims buffer in the PAC";
  ASSERT_TRUE(p.client_claims.has_value());
  ASSERT_EQ(p.client_claims->size(), 1U) << "one claim type, one claim";
  const PacClaim &claim = p.client_claims->at(0);
  EXPECT_EQ(claim.source_type, kSourceAd);
  EXPECT_NE(claim.id.find("department"), std::string::npos) << claim.id;
  EXPECT_EQ(claim.type, kClaimString);
  EXPECT_EQ(claim.values, std::vector<std::string>{kDepartment});
  EXPECT_EQ(p.user_sid, d.user.sid);
  EXPECT_EQ(p.groups.size(), 3U) << "Domain Users and the user's two groups";

  std::string buffers;
  for (const auto &[type, size] : p.buffers)
    buffers += (buffers.empty() ? "" : ", ") + std::to_string(type) + " (" +
               std::to_string(size) + " B)";
  std::string extra;
  for (const PacSid &sid : p.extra_sids)
    extra += (extra.empty() ? "" : ", ") + sid.sid;
  std::printf("level 2016: PAC of %zu bytes delivered, buffers %s; claim %s "
              "= %s; extra SIDs %s\n",
              p.size, buffers.c_str(), claim.id.c_str(),
              claim.values.empty() ? "" : claim.values[0].c_str(),
              extra.c_str());
}

} // namespace
} // namespace qrl_e2e
