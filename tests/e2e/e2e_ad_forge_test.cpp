// The DC's service ticket in the user's ccache replaced by one whose PAC's
// server checksum is made with another key (forge_cache.h), against a
// throwaway Samba AD DC: AD's PAC layout (logon, client and UPN/DNS
// information, server, KDC, ticket and full checksums), small and large.
// The library accepts the forged ticket; its PAC does not verify and is not
// delivered, and the decoder still reads the same user and groups from it.
#include <algorithm>
#include <cstdio>

#include "e2e_ad_fixture.h"
#include "forge_cache.h"

namespace qrl_e2e {
namespace {

class AdForgeCache : public AdTest,
                     public ::testing::WithParamInterface<AdUserKind> {};

TEST_P(AdForgeCache, ForgedTicketIsAcceptedAndItsPacIsNotDelivered) {
  const SambaUser &user = dc().user(GetParam().name);
  dc().kinit(user);
  const Accepted issued =
      accept_ap_req(ctx(), kdc_ap_req(ctx(), service_principal()));
  ASSERT_EQ(issued.code, 0) << issued.error;
  ASSERT_EQ(issued.ticket.pacs.size(), 1U) << "the DC's ticket carries no PAC";
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();

  const ForgedCacheEntry f =
      forge_cached_ticket(ctx(), service_principal(), dc().keytab());
  EXPECT_EQ(f.client, user.principal);
  EXPECT_EQ(f.original_pac, issued.ticket.pacs[0]);
  // AD's server checksum with an AES service key: HMAC-SHA1-96-AES256.
  EXPECT_EQ(f.server_checksum_type, CKSUMTYPE_HMAC_SHA1_96_AES256);
  ASSERT_EQ(f.forged_pac.size(), f.original_pac.size());
  Bytes outside_signature = f.forged_pac;
  std::copy_n(f.original_pac.begin() +
                  static_cast<std::ptrdiff_t>(f.signature_offset),
              f.signature_length,
              outside_signature.begin() +
                  static_cast<std::ptrdiff_t>(f.signature_offset));
  EXPECT_EQ(outside_signature, f.original_pac)
      << "bytes outside the server checksum changed";
  EXPECT_NE(f.forged_pac, f.original_pac);

  // The same user and groups to the decoder: only the signature differs.
  const PacInfo p = pac_info(f.forged_pac);
  expect_pac_describes(p, user, issued.ticket);

  const Accepted forged =
      accept_ap_req(ctx(), kdc_ap_req(ctx(), service_principal()));
  ASSERT_EQ(forged.code, 0)
      << "the forged ticket must be accepted: " << forged.error;
  ASSERT_EQ(forged.ticket.pacs, std::vector<Bytes>{f.forged_pac});
  EXPECT_EQ(forged.ticket.client, issued.ticket.client);
  EXPECT_EQ(forged.ticket.authtime, issued.ticket.authtime);
  EXPECT_EQ(forged.ticket.endtime, issued.ticket.endtime);
  EXPECT_EQ(agent().records_after().size(), 1U)
      << "the forged PAC was delivered:\n"
      << agent().output();
  std::printf("%s: forged the %zu-byte PAC's server checksum; accepted, not "
              "delivered\n",
              user.name.c_str(), f.forged_pac.size());
}

INSTANTIATE_TEST_SUITE_P(E2e, AdForgeCache,
                         // The smallest PAC and the largest (1,000 groups).
                         ::testing::Values(kAdUsers[0], kAdUsers[2]),
                         [](const ::testing::TestParamInfo<AdUserKind> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace qrl_e2e
