// Tickets from a real Active Directory KDC (a throwaway Samba AD DC)
// accepted in this process with krb5_rd_req, the library loading qrl_pac.so
// from its plug-in directory: a PAC changed after the DC signed it is not
// delivered, while the login still succeeds; deliveries name the client as
// the ticket does; and the DC kit's keytabs. (The DC's PACs delivered whole,
// with the users' SIDs and groups: e2e_acceptor_test.cpp, built for the DC
// as e2e_ad_acceptor_test.)
//
// Client names: users kinit with their lower-case account names ("alice"),
// so tickets and deliveries name alice@SAMBA.TEST; ClientNames shows the
// other spellings.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "e2e_ad_fixture.h"
#include "pac_buffers.h"

namespace qrl_e2e {
namespace {

// --- The DC's PAC changed after it was signed -------------------------------

// Replaces the one occurrence, inside the logon information, of the 32-bit
// value `from` followed by the 32-bit value `next` with `to`.
void replace_in_logon_info(Bytes *pac, uint32_t from, uint32_t next,
                           uint32_t to) {
  const qrl_test::PacBuffer logon = qrl_test::pac_buffer(*pac, 1);
  std::vector<size_t> hits;
  for (size_t at = logon.offset; at + 8 <= logon.offset + logon.size; at += 4)
    if (qrl_test::le32(*pac, at) == from &&
        qrl_test::le32(*pac, at + 4) == next)
      hits.push_back(at);
  if (hits.size() != 1)
    throw std::runtime_error("expected the value " + std::to_string(from) +
                             " once in the logon information, found it " +
                             std::to_string(hits.size()) + " times");
  qrl_test::put_le32(*pac, hits[0], to);
}

enum class Change {
  none,                   // re-encrypted as it is
  group_to_domain_admins, // a group RID becomes 512
  user_to_administrator,  // the user's RID becomes 500
  server_signature_bit,   // one bit of the server signature flipped
};

struct ChangedCase {
  const char *name;
  Change change;
  bool delivered;
};

class AdChangedPac : public AdTest,
                     public ::testing::WithParamInterface<ChangedCase> {};

TEST_P(AdChangedPac, IsDeliveredOnlyAsTheDcSignedIt) {
  const ChangedCase &c = GetParam();
  const SambaUser &user = dc().user("bob");
  dc().kinit(user);
  (void)kdc_ap_req(ctx(), service_principal()); // the ticket into the ccache
  const TicketContents t = cached_ticket(ctx(), service_principal());
  ASSERT_EQ(t.pacs.size(), 1U) << "the DC's ticket carries no PAC";
  ASSERT_FALSE(user.groups.empty());

  Bytes pac = t.pacs[0];
  switch (c.change) {
  case Change::none:
    break;
  case Change::group_to_domain_admins:
    // Each group is its RID followed by its attributes (7).
    replace_in_logon_info(&pac, user.groups[0].rid, 7, 512);
    break;
  case Change::user_to_administrator:
    // The user's RID is followed by its primary group's, Domain Users.
    replace_in_logon_info(&pac, user.rid, 513, 500);
    break;
  case Change::server_signature_bit: {
    // The checksum type (4 bytes), then the signature.
    const qrl_test::PacBuffer server = qrl_test::pac_buffer(pac, 6);
    pac[server.offset + 4] ^= 0x01;
    break;
  }
  }
  ASSERT_EQ(pac != t.pacs[0], c.change != Change::none);
  if (c.change == Change::group_to_domain_admins) {
    // What the change means, as Samba's decoder reads it.
    const PacInfo p = pac_info(pac);
    ASSERT_FALSE(p.groups.empty());
    bool admins = false;
    for (const PacGroupRid &g : p.groups)
      admins = admins || g.rid == 512;
    EXPECT_TRUE(admins);
  }

  // The same client, times and PAC in a ticket encrypted with the service
  // key, as the DC made it but for the change.
  const ServiceKey key(ctx(), dc().keytab(), service_principal());
  ForgeSpec forge;
  forge.client = t.client;
  forge.server = service_principal();
  forge.authtime = t.authtime;
  forge.pacs = {pac};
  const Accepted a = accept_ap_req(ctx(), forge_ap_req(ctx(), key, forge));
  ASSERT_EQ(a.code, 0) << "the login must succeed: " << a.error;
  ASSERT_EQ(a.ticket.pacs, forge.pacs);

  if (c.delivered) {
    const auto records = agent().wait_for_records(1);
    ASSERT_EQ(records.size(), 1U) << agent().output();
    EXPECT_EQ(received_pac(records[0]), t.pacs[0]);
    EXPECT_EQ(records[0].client, t.client);
    EXPECT_EQ(records[0].authtime, t.authtime);
  } else {
    EXPECT_TRUE(agent().records_after().empty())
        << "a PAC changed after the DC signed it was delivered:\n"
        << agent().output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AdChangedPac,
    ::testing::Values(ChangedCase{"Unchanged", Change::none, true},
                      ChangedCase{"GroupBecomesDomainAdmins",
                                  Change::group_to_domain_admins, false},
                      ChangedCase{"UserBecomesAdministrator",
                                  Change::user_to_administrator, false},
                      ChangedCase{"ServerSignatureBitFlipped",
                                  Change::server_signature_bit, false}),
    [](const ::testing::TestParamInfo<ChangedCase> &info) {
      return std::string(info.param.name);
    });

// --- Client names as the user typed them ------------------------------------

struct NameCase {
  const char *name;
  std::vector<std::string> kinit_args; // after "kinit"
  const char *client;                  // as the ticket and the delivery say
};

class AdClientNames : public AdTest,
                      public ::testing::WithParamInterface<NameCase> {};

TEST_P(AdClientNames, DeliveryNamesTheClientAsTheTicketDoes) {
  const NameCase &c = GetParam();
  const SambaUser &user = dc().user("alice");
  std::vector<std::string> argv = {"kinit"};
  argv.insert(argv.end(), c.kinit_args.begin(), c.kinit_args.end());
  const CommandResult kinit = run_command(argv, user.password + "\n");
  ASSERT_TRUE(kinit.ok()) << kinit.describe(argv);

  const Accepted a =
      accept_ap_req(ctx(), kdc_ap_req(ctx(), service_principal()));
  ASSERT_EQ(a.code, 0) << a.error;
  EXPECT_EQ(a.ticket.client, c.client);
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of_ticket(records[0], a.ticket);
  EXPECT_EQ(records[0].client, c.client);
  // Whatever the spelling, the PAC names the one account.
  const PacInfo p = pac_info(a.ticket.pacs[0]);
  EXPECT_EQ(p.account_name, user.name);
  EXPECT_EQ(p.user_sid, user.sid);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, AdClientNames,
    ::testing::Values(NameCase{"AsCreated", {"alice"}, "alice@SAMBA.TEST"},
                      NameCase{"UpperCase", {"ALICE"}, "ALICE@SAMBA.TEST"},
                      NameCase{"Enterprise",
                               {"-E", "alice@samba.test"},
                               "alice\\@samba.test@SAMBA.TEST"}),
    [](const ::testing::TestParamInfo<NameCase> &info) {
      return std::string(info.param.name);
    });

} // namespace
} // namespace qrl_e2e

// --- The test kit's DC itself ------------------------------------------------

namespace qrl_e2e {
namespace {

using SambaDcKit = AdTest;

std::string read_file_link(const char *path) {
  char buf[256];
  const ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// What services running as other users (www-data, postgres) rely on: a
// keytab of their own, readable by them, with AES keys for each SPN.
TEST_F(SambaDcKit, ServiceKeytabHoldsAesKeysOfEachSpnWithTheChosenOwner) {
  TempDir dir("qrl-ad-keytab");
  const gid_t www_data = 33;
  const KeytabFile keytab{dir / "web.keytab", 0640, 0, www_data};
  SambaServiceSpec wanted;
  wanted.name = "qrlweb";
  wanted.spns = {"HTTP/localhost", "postgres/localhost"};
  dc().add_service(wanted, keytab);

  struct stat st {};
  ASSERT_EQ(stat(keytab.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, www_data);

  const std::vector<std::string> klist = {"klist", "-k", "-e", keytab.path};
  const CommandResult listed = run_command(klist);
  ASSERT_TRUE(listed.ok()) << listed.describe(klist);
  for (const std::string &spn : wanted.spns)
    for (const char *enctype :
         {"aes256-cts-hmac-sha1-96", "aes128-cts-hmac-sha1-96"})
      EXPECT_NE(listed.output.find(dc().principal(spn) + " (" + enctype + ")"),
                std::string::npos)
          << spn << " " << enctype << " missing:\n"
          << listed.output;

  // A ticket for one of them: AES, and its PAC signed with the AES key
  // (server checksum HMAC-SHA1-96-AES256, type 16), delivered.
  dc().kinit(dc().user("alice"));
  const std::string http = dc().principal("HTTP/localhost");
  const Accepted a = accept_ap_req(ctx(), kdc_ap_req(ctx(), http), keytab.path);
  ASSERT_EQ(a.code, 0) << a.error;
  ASSERT_EQ(a.ticket.pacs.size(), 1U);
  const Bytes &pac = a.ticket.pacs[0];
  const qrl_test::PacBuffer server = qrl_test::pac_buffer(pac, 6);
  EXPECT_EQ(qrl_test::le32(pac, server.offset), 16U);
  const std::vector<std::string> klist_cc = {"klist", "-e"};
  const CommandResult cc = run_command(klist_cc);
  EXPECT_NE(cc.output.find("Etype (skey, tkt): aes256-cts-hmac-sha1-96, "
                           "aes256-cts-hmac-sha1-96"),
            std::string::npos)
      << cc.output;
  const auto records = agent().wait_for_records(1);
  ASSERT_EQ(records.size(), 1U) << agent().output();
  expect_delivery_of_ticket(records[0], a.ticket);
}

// The DC runs in a PID namespace of its own: what the children see of it,
// and that this process keeps starting threads.
TEST_F(SambaDcKit, ChildrenRunInThePrivatePidNamespaceWithItsProc) {
  const std::vector<std::string> argv = {
      "sh", "-c",
      "readlink /proc/self/ns/pid; echo ppid=$PPID; "
      "cat /proc/[0-9]*/comm 2>/dev/null; true"};
  const CommandResult r = run_command(argv);
  ASSERT_TRUE(r.ok()) << r.describe(argv);
  const std::string own = read_file_link("/proc/self/ns/pid");
  EXPECT_EQ(r.output.find(own), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ppid=0\n"), std::string::npos) << r.output;
  // Its /proc lists the namespace: its init, the DC and the agent, not this
  // program.
  EXPECT_EQ(r.output.find("qrl-pid-init\n"), r.output.find("ppid=0\n") + 7)
      << "pid 1 comes first:\n"
      << r.output;
  EXPECT_NE(r.output.find("\nsamba\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nqrl_standin_age"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("e2e_ad_pac_test"), std::string::npos) << r.output;

  bool ran = false;
  std::thread([&ran] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

TEST_F(SambaDcKit, RefusalsSayWhatWentWrong) {
  struct Refusal {
    const char *what;
    std::function<void()> action;
    const char *says;
  };
  const Refusal refusals[] = {
      {"a user that exists",
       [] {
         dc().add_user({"alice", "Pw-alice-4711!", {}, {}});
       },
       "an account named alice exists already"},
      {"a group name AD refuses",
       [] {
         dc().add_user({"dave", "Pw-dave-4711!", {"a,b"}, {}});
       },
       "sAMAccountName contains invalid ','"},
      {"a password AD refuses",
       [] {
         dc().add_user({"erin", "short", {}, {}});
       },
       "password"},
      {"a wrong password", [] { dc().kinit("alice", "not-the-password"); },
       "kinit failed against the Samba DC"},
      {"a user that was not created", [] { (void)dc().user("mallory"); },
       "no user mallory"},
      {"bytes that are no PAC",
       [] {
         (void)pac_info(Bytes{1, 2, 3});
       },
       "is not a PAC that Samba can decode"},
  };
  for (const Refusal &r : refusals) {
    try {
      r.action();
      ADD_FAILURE() << r.what << " was not refused";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(r.says), std::string::npos)
          << r.what << ": " << e.what();
    }
  }
  // Nothing of a refused user stays behind: a later try with a good
  // password works.
  EXPECT_NO_THROW(dc().add_user({"erin", "Pw-erin-4711!", {}, {}}));
}

} // namespace
} // namespace qrl_e2e
