// Hostile tickets through the real path: krb5_rd_req in this process, the
// Kerberos library loading qrl_pac.so from its own plug-in directory (in a
// private mount namespace) and the stand-in agent recording what arrives.
// Each ticket gets exactly the outcome that the module's import and verify
// tables give it (the library's built-in PAC module runs after this one),
// and no PAC that does not verify ever reaches the agent.
#include <cerrno>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "authdata_table.h"
#include "e2e_fixture.h"
#include "forged_pacs.h"
#include "pac_builder.h"

namespace {

using qrl_e2e::Bytes;

using Hostile = qrl_e2e::E2eTestBase<qrl_e2e::RealmKind<false>>;

// The PACs a test can put in a ticket for the realm's user.
struct Pacs {
  Bytes valid; // signed with the service key, for the ticket
  // Each forgery of tests/support/forged_pacs.h, by its Forgery.
  std::map<qrl_test::Forgery, Bytes> forged;
  Bytes other_kdc_key; // KDC checksum with another key: not checked
  Bytes truncated;     // valid minus its last byte
  Bytes garbage;       // no PAC at all
};

Pacs make_pacs(krb5_context ctx, const qrl_e2e::ServiceKey &key,
               const std::string &client, krb5_timestamp authtime) {
  qrl_test::Krb5 k;
  krb5_keyblock *kdc = k.random_key();
  krb5_keyblock *other = k.random_key();
  krb5_principal me = k.principal(client);
  using qrl_test::signed_pac;
  Pacs p;
  p.valid = signed_pac(ctx, me, authtime, key.key, kdc, 600);
  const qrl_test::PacFor genuine{me, authtime, key.key, kdc, 600};
  for (const qrl_test::ForgedPacCase &c : qrl_test::kForgedPacCases)
    p.forged[c.forgery] = qrl_test::forged_pac(ctx, c.forgery, genuine);
  p.other_kdc_key = signed_pac(ctx, me, authtime, key.key, other, 600);
  p.truncated = Bytes(p.valid.begin(), p.valid.end() - 1);
  p.garbage = Bytes(600);
  for (size_t i = 0; i < p.garbage.size(); ++i)
    p.garbage[i] = static_cast<uint8_t>(i * 31 + 7);
  krb5_free_principal(k.ctx, me);
  krb5_free_keyblock(k.ctx, other);
  krb5_free_keyblock(k.ctx, kdc);
  return p;
}

// What krb5_pac_parse says of the bytes: the module passes it on.
krb5_error_code parse_code(krb5_context ctx, const Bytes &bytes) {
  krb5_pac pac = nullptr;
  const krb5_error_code code =
      krb5_pac_parse(ctx, bytes.data(), bytes.size(), &pac);
  if (code == 0)
    krb5_pac_free(ctx, pac);
  return code;
}

struct HostileCase {
  const char *name;
  std::function<std::vector<Bytes>(const Pacs &)> pacs;
  bool if_relevant;
  // krb5_rd_req's result: 0, EINVAL, or what krb5_pac_parse says of the
  // first PAC (kParseCode).
  krb5_error_code result;
  int delivered; // index of the PAC that must arrive, or -1 for none
};
constexpr krb5_error_code kParseCode = -1;

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileTicket : public Hostile,
                      public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTicket, GetsItsOutcomeAndNoForgedPacIsDelivered) {
  const HostileCase &c = GetParam();
  const qrl_e2e::ServiceKey key(ctx(), realm().keytab(),
                                realm().service_principal());
  qrl_e2e::ForgeSpec forge;
  forge.client = realm().user_principal();
  forge.server = realm().service_principal();
  krb5_timeofday(ctx(), &forge.authtime);
  forge.authtime -= 60;
  const Pacs pacs = make_pacs(ctx(), key, forge.client, forge.authtime);
  forge.pacs = c.pacs(pacs);
  forge.if_relevant = c.if_relevant;

  const qrl_e2e::Accepted a =
      qrl_e2e::accept_ap_req(ctx(), qrl_e2e::forge_ap_req(ctx(), key, forge));
  const krb5_error_code want =
      c.result == kParseCode ? parse_code(ctx(), forge.pacs[0]) : c.result;
  ASSERT_NE(want, kParseCode);
  EXPECT_EQ(a.code, want) << a.error;

  // Delivery happens inside krb5_rd_req; the short wait is for anything
  // that would arrive later, which must not happen either.
  const auto records = agent().records_after(100);
  if (c.delivered < 0) {
    EXPECT_TRUE(records.empty()) << "a PAC was delivered:\n"
                                 << agent().output();
  } else {
    ASSERT_EQ(records.size(), 1U) << agent().output();
    ASSERT_EQ(a.code, 0);
    qrl_e2e::expect_delivery_of(records[0], a.ticket,
                                forge.pacs[static_cast<size_t>(c.delivered)],
                                ctx());
  }
}

using V = std::vector<Bytes>;
using qrl_test::Forgery;

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases = {
      // The baseline, inside AD-IF-RELEVANT as a KDC puts it, and bare.
      HostileCase{"ValidPac", [](const Pacs &p) { return V{p.valid}; }, true, 0,
                  0},
      HostileCase{"ValidPacBare", [](const Pacs &p) { return V{p.valid}; },
                  false, 0, 0},
      // Two PACs: only the first one counts, for good or bad.
      HostileCase{"TwoPacsValidFirst",
                  [](const Pacs &p) {
                    return V{p.valid, p.forged.at(Forgery::other_server_key)};
                  },
                  true, 0, 0},
      HostileCase{"TwoPacsForgedFirst",
                  [](const Pacs &p) {
                    return V{p.forged.at(Forgery::other_server_key), p.valid};
                  },
                  true, 0, -1},
      HostileCase{"TwoPacsBareOtherClientFirst",
                  [](const Pacs &p) {
                    return V{p.forged.at(Forgery::other_client), p.valid};
                  },
                  false, 0, -1},
      HostileCase{"TwoPacsUnparsableFirst",
                  [](const Pacs &p) {
                    return V{p.garbage, p.valid};
                  },
                  true, kParseCode, -1},
      // No PAC bytes: imported as empty, and verify refuses an empty
      // record, which fails the login.
      HostileCase{"ZeroLengthPac", [](const Pacs &) { return V{Bytes{}}; },
                  true, EINVAL, -1},
      HostileCase{"ZeroLengthPacThenValid",
                  [](const Pacs &p) {
                    return V{Bytes{}, p.valid};
                  },
                  true, EINVAL, -1},
      // Bytes that do not parse fail the login with the parser's code.
      HostileCase{"UnparsablePac", [](const Pacs &p) { return V{p.garbage}; },
                  true, kParseCode, -1},
      HostileCase{"TruncatedPac", [](const Pacs &p) { return V{p.truncated}; },
                  true, kParseCode, -1},
      // The KDC checksum is not checked without the KDC's key: delivered.
      HostileCase{"KdcChecksumWithAnotherKey",
                  [](const Pacs &p) { return V{p.other_kdc_key}; }, true, 0,
                  0}};
  // Forgeries: accepted, never delivered.
  for (const qrl_test::ForgedPacCase &c : qrl_test::kForgedPacCases)
    cases.push_back(HostileCase{c.name,
                                [forgery = c.forgery](const Pacs &p) {
                                  return V{p.forged.at(forgery)};
                                },
                                true, 0, -1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Robust, HostileTicket,
                         ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                           return std::string(info.param.name);
                         });

// The module asks the library for ticket authorization data only (usage
// AD_USAGE_TGS_REQ), never for KDC-issued data, so a PAC wrapped in
// AD-KDCIssued is not handed to it (and would be refused if it were): the
// ticket is accepted and nothing is delivered, however well the PAC
// verifies.
TEST_F(Hostile, PacInsideKdcIssuedContainerIsNotDelivered) {
  const qrl_e2e::ServiceKey key(ctx(), realm().keytab(),
                                realm().service_principal());
  krb5_timestamp authtime = 0;
  krb5_timeofday(ctx(), &authtime);
  authtime -= 60;
  const Pacs pacs = make_pacs(ctx(), key, realm().user_principal(), authtime);

  qrl_e2e::ForgeSpec forge;
  forge.client = realm().user_principal();
  forge.server = realm().service_principal();
  forge.authtime = authtime;
  forge.pacs = {pacs.valid};
  forge.kdc_issued = true;
  const qrl_e2e::Accepted a =
      qrl_e2e::accept_ap_req(ctx(), qrl_e2e::forge_ap_req(ctx(), key, forge));
  EXPECT_EQ(a.code, 0) << a.error;
  EXPECT_TRUE(agent().records_after(100).empty()) << agent().output();

  // The same PAC in the ordinary place is delivered: the test is sound.
  forge.kdc_issued = false;
  ASSERT_EQ(
      qrl_e2e::accept_ap_req(ctx(), qrl_e2e::forge_ap_req(ctx(), key, forge))
          .code,
      0);
  EXPECT_EQ(agent().wait_for_records(1).size(), 1U) << agent().output();
}

} // namespace
