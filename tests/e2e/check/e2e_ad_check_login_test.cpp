// qrl-pac-check --login against a throwaway Samba AD DC: the service
// account's keytab (host/localhost, the default keytab) gets a real service
// ticket whose PAC the check describes as Samba's own decoder reads it, and
// the module in the check's process delivers exactly that PAC, once. With
// the account's NO_AUTH_DATA_REQUIRED flag set the DC issues no PAC: a FAIL
// that names the flag, and nothing is delivered; cleared, all is well again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "check_run.h"
#include "e2e_ad_fixture.h"

namespace qrl_e2e {
namespace {

using ::testing::HasSubstr;

// userAccountControl: "no authorization data required".
constexpr uint32_t kNoAuthDataRequired = 0x2000000;
constexpr const char *kServiceAccount = "qrlsvc"; // SambaServiceSpec's default

// The keytab of a joined host carries the account's own name beside its
// service names (HOST$ and host/...): the DC gives initial tickets only to
// the former. The default keytab gets it too; the service's own SPN stays
// its first host principal.
class AdCheckLogin : public AdTest {
protected:
  static void SetUpTestSuite() {
    if (AdDomain::get().dc() != nullptr)
      dc().export_keytab(kServiceAccount, {dc().keytab()});
  }
};

// A login through --login delivers the ticket's PAC once, and the check's
// PAC line says what Samba's decoder reads in the PAC the agent received.
void expect_one_described_delivery(const CheckRun &r, Agent &agent) {
  std::printf("qrl-pac-check --login:\n%s", r.run.output.c_str());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_EQ(r.line("login ticket").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("login as root").status, "ok") << r.run.output;
  agent.wait_for_records(1);
  const std::vector<AgentRecord> records = agent.records_after();
  ASSERT_EQ(records.size(), 1U) << agent.output();
  const AgentRecord &d = records[0];
  const Bytes received = agent.received_pac(d.seq);
  ASSERT_EQ(received.size(), d.pac_size);
  const PacInfo p = pac_info(received);
  ASSERT_TRUE(p.has_logon_info);
  EXPECT_EQ(p.account_name, kServiceAccount);

  const CheckLine pac = r.line("login PAC");
  EXPECT_EQ(pac.status, "ok") << r.run.output;
  const std::string groups = std::to_string(p.groups.size()) +
                             (p.groups.size() == 1 ? " group, " : " groups, ");
  const std::string extra =
      std::to_string(p.extra_sids.size()) +
      (p.extra_sids.size() == 1 ? " extra SID" : " extra SIDs");
  std::string user_part = "user " + p.user_sid;
  // The backslash printed escaped, as every byte the PAC brings.
  user_part += " (" + p.logon_domain + "\\\\" + p.account_name + "), ";
  user_part += groups + extra;
  for (const std::string &fact :
       {"a PAC of " + std::to_string(received.size()) + " bytes, sha256 " +
            pac_digest(received),
        std::string("1 logon info, 10 client info, 12 UPN/DNS info"),
        user_part})
    EXPECT_THAT(pac.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  EXPECT_THAT(r.line("login as root").text,
              HasSubstr("pid " + std::to_string(d.peer_pid)))
      << r.run.output;
}

TEST_F(AdCheckLogin, DeliversTheServiceTicketsPacOnceAsTheDecoderReadsIt) {
  const CheckRun r = run_check_tool({"--login"});
  const CheckLine ticket = r.line("login ticket");
  for (const std::string &fact :
       {service_principal(), "keytab FILE:" + dc().keytab(),
        std::string("the first host principal in the keytab"),
        "initial ticket as " + std::string(kServiceAccount) + "@" +
            dc().realm() + ", the account's own name"})
    EXPECT_THAT(ticket.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  expect_one_described_delivery(r, agent());
}

TEST_F(AdCheckLogin, KeytabWithOnlyTheServiceNameSaysWhatToAdd) {
  TempDir tmp("qrl-login");
  dc().export_keytab(kAdServiceSpn, {tmp / "spn-only.keytab"});
  const CheckRun r = run_check_tool(
      {"--login", "--keytab", "FILE:" + (tmp / "spn-only.keytab")});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const CheckLine ticket = r.line("login ticket");
  EXPECT_EQ(ticket.status, "FAIL") << r.run.output;
  for (const char *fact : {"gives no initial ticket to host/localhost@",
                           "add the account's own name"})
    EXPECT_THAT(ticket.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  EXPECT_EQ(r.line("login as root").status, "skip") << r.run.output;
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();
}

TEST_F(AdCheckLogin, NoAuthDataRequiredIsAFailNamingTheFlag) {
  const uint32_t set =
      dc().set_account_flags(kServiceAccount, kNoAuthDataRequired);
  ASSERT_NE(set & kNoAuthDataRequired, 0U);
  const CheckRun without = run_check_tool({"--login"});
  std::printf("with NO_AUTH_DATA_REQUIRED:\n%s", without.run.output.c_str());
  const uint32_t cleared =
      dc().set_account_flags(kServiceAccount, 0, kNoAuthDataRequired);
  ASSERT_EQ(cleared & kNoAuthDataRequired, 0U);

  EXPECT_EQ(without.exit_code(), 1) << without.run.output;
  EXPECT_EQ(without.line("login ticket").status, "ok") << without.run.output;
  const CheckLine pac = without.line("login PAC");
  EXPECT_EQ(pac.status, "FAIL") << without.run.output;
  for (const char *fact :
       {"without a PAC", "Active Directory",
        "\"no authorization data required\"", "NO_AUTH_DATA_REQUIRED",
        "0x2000000 in its userAccountControl"})
    EXPECT_THAT(pac.text, HasSubstr(fact)) << fact << "\n"
                                           << without.run.output;
  const CheckLine root = without.line("login as root");
  EXPECT_EQ(root.status, "ok") << without.run.output;
  EXPECT_THAT(root.text, HasSubstr("carries no PAC")) << without.run.output;
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();

  // With the flag cleared the next login carries the PAC again.
  expect_one_described_delivery(run_check_tool({"--login"}), agent());
}

} // namespace
} // namespace qrl_e2e
