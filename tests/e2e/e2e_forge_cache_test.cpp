// A ticket in the user's ccache replaced by a forged one whose PAC's
// server checksum is made with another key (forge_cache.h): the library
// still accepts the ticket, the PAC no longer verifies, and nothing is
// delivered; accepted in this process with krb5_rd_req.
//
// Built twice (either_realm.h): e2e_forge_cache_test against a throwaway MIT
// realm, with the forger's refusals; e2e_ad_forge_test (QRL_E2E_AD) against
// a throwaway Samba AD DC, AD's PAC layout (logon, client and UPN/DNS
// information, server, KDC, ticket and full checksums), for the smallest
// PAC and the largest (1,000 groups), whose forged PAC the decoder still
// reads as the same user and groups.
#include "forge_cache.h"

#include <algorithm>
#include <cstdio>

#include "either_realm.h"

namespace qrl_e2e {
namespace {

using ForgeCache = EitherRealm<>;

// The ccache as klist lists it: what a failed forge must leave unchanged.
std::string klist() {
  const std::vector<std::string> argv = {"klist"};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error(r.describe(argv));
  return r.output;
}

class ForgedCache : public ForgeCache,
                    public ::testing::WithParamInterface<LoginUser> {};

TEST_P(ForgedCache, ForgedTicketIsAcceptedButItsPacIsNotDelivered) {
  const LoginUser &user = GetParam();
  kinit(user);
  const std::string service = service_principal();
  // The KDC's ticket, fetched into the ccache and delivered once.
  const Accepted first = accept_ap_req(ctx(), kdc_ap_req(ctx(), service));
  ASSERT_EQ(first.code, 0) << first.error;
  ASSERT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
  const TicketContents issued = cached_ticket(ctx(), service);
  ASSERT_EQ(issued.pacs.size(), 1U) << "the KDC issued no PAC";
  EXPECT_EQ(first.ticket.pacs, issued.pacs);

  const ForgedCacheEntry f =
      forge_cached_ticket(ctx(), service, service_keytab());
  EXPECT_EQ(f.entries, 1U);
  EXPECT_EQ(f.client, principal_of(user));
  EXPECT_EQ(f.server, service);
  EXPECT_EQ(f.original_pac, issued.pacs[0]);
  // The server checksum with an AES-256 service key: HMAC-SHA1-96-AES256.
  EXPECT_EQ(f.server_checksum_type, CKSUMTYPE_HMAC_SHA1_96_AES256);

  // The cached ticket is the forged one, with the same client and times.
  const TicketContents cached = cached_ticket(ctx(), service);
  ASSERT_EQ(cached.pacs.size(), 1U);
  EXPECT_EQ(cached.pacs[0], f.forged_pac);
  EXPECT_EQ(cached.client, issued.client);
  EXPECT_EQ(cached.authtime, issued.authtime);
  EXPECT_EQ(cached.endtime, issued.endtime);

  // Only the server checksum's signature bytes differ from the KDC's PAC.
  ASSERT_EQ(f.forged_pac.size(), f.original_pac.size());
  ASSERT_GT(f.signature_length, 0U);
  ASSERT_LE(f.signature_offset + f.signature_length, f.forged_pac.size());
  const auto sig = static_cast<std::ptrdiff_t>(f.signature_offset);
  const auto sig_end = sig + static_cast<std::ptrdiff_t>(f.signature_length);
  EXPECT_TRUE(std::equal(f.forged_pac.begin(), f.forged_pac.begin() + sig,
                         f.original_pac.begin()));
  EXPECT_TRUE(std::equal(f.forged_pac.begin() + sig_end, f.forged_pac.end(),
                         f.original_pac.begin() + sig_end));
  EXPECT_FALSE(std::equal(f.forged_pac.begin() + sig,
                          f.forged_pac.begin() + sig_end,
                          f.original_pac.begin() + sig));

  // The KDC's PAC verifies with the service key; the forged one does not,
  // though it still describes the same user (only the signature differs).
  const ServiceKey key(ctx(), service_keytab(), service);
  EXPECT_EQ(verify_with_service_key(ctx(), f.original_pac, issued, key), 0);
  EXPECT_NE(verify_with_service_key(ctx(), f.forged_pac, issued, key), 0);
  expect_pac_of(user, cached);

  // A client taking its ticket from the ccache presents the forged ticket:
  // accepted, with the forged PAC, and not delivered.
  const Accepted a = accept_ap_req(ctx(), kdc_ap_req(ctx(), service));
  ASSERT_EQ(a.code, 0) << "the forged ticket must be accepted: " << a.error;
  ASSERT_EQ(a.ticket.pacs, std::vector<Bytes>{f.forged_pac});
  EXPECT_EQ(a.ticket.client, issued.client);
  EXPECT_EQ(a.ticket.authtime, issued.authtime);
  EXPECT_EQ(a.ticket.endtime, issued.endtime);
  EXPECT_EQ(agent().records_after().size(), 1U)
      << "the forged PAC was delivered:\n"
      << agent().output();

  // The rest of the cache is kept: the TGT is still there.
  EXPECT_NE(klist().find("krbtgt/" + realm_name()), std::string::npos)
      << klist();
  std::printf("%s (%d groups): forged the %zu-byte PAC's server checksum; "
              "accepted, not delivered\n",
              user.name, user.groups, f.forged_pac.size());
}

// The DC's smallest PAC and its largest (1,000 groups); the realm's one.
std::vector<LoginUser> forge_users() {
  std::vector<LoginUser> users = ForgeCache::users();
  if (users.size() > 2)
    users.erase(users.begin() + 1, users.end() - 1);
  return users;
}

INSTANTIATE_TEST_SUITE_P(E2e, ForgedCache, ::testing::ValuesIn(forge_users()),
                         [](const ::testing::TestParamInfo<LoginUser> &info) {
                           return std::string(info.param.name);
                         });

#ifndef QRL_E2E_AD
// --- What the forger refuses -----------------------------------------------

using ForgeCacheNoPac = E2eTestBase<RealmKind<true>>;

struct RefusalCase {
  const char *name;
  bool fetch_ticket;       // get the service ticket into the ccache first
  const char *service;     // null: the realm's service
  const char *keytab_file; // in the realm's dir; null: the service keytab
  const char *message;     // part of the error
};

class ForgeCacheRefuses : public E2eTestBase<RealmKind<false>>,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ForgeCacheRefuses, SaysWhatIsMissingAndLeavesTheCacheAlone) {
  const RefusalCase &c = GetParam();
  if (c.fetch_ticket)
    (void)kdc_ap_req(ctx(), realm().service_principal());
  const std::string service =
      c.service != nullptr ? std::string(c.service) + "@" + realm().name()
                           : realm().service_principal();
  const std::string keytab = c.keytab_file != nullptr
                                 ? "FILE:" + realm().dir() + "/" + c.keytab_file
                                 : realm().keytab();
  const std::string before = klist();
  try {
    (void)forge_cached_ticket(ctx(), service, keytab);
    ADD_FAILURE() << "forge_cached_ticket did not throw";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(klist(), before);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ForgeCacheRefuses,
    ::testing::Values(RefusalCase{"NoTicketForTheService", false, nullptr,
                                  nullptr, "no ticket for svc/localhost@"},
                      RefusalCase{"TicketForAnotherService", true,
                                  "other/localhost", nullptr,
                                  "no ticket for other/localhost@"},
                      RefusalCase{"KeytabWithoutTheKey", true, nullptr,
                                  "missing.keytab",
                                  "no key for svc/localhost@"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
      return std::string(info.param.name);
    });

TEST_F(ForgeCacheNoPac, TicketWithoutPacIsRefused) {
  (void)kdc_ap_req(ctx(), realm().service_principal());
  const std::string before = klist();
  try {
    (void)forge_cached_ticket(ctx(), realm().service_principal());
    ADD_FAILURE() << "forge_cached_ticket did not throw";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("carries no PAC"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(klist(), before);
}
#endif

} // namespace
} // namespace qrl_e2e
