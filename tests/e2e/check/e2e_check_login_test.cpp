// qrl-pac-check --login against a throwaway MIT realm whose service is
// host/localhost (so that the keytab's first host principal is found): the
// ticket the KDC issues is accepted as root and as a service user, and the
// module in the check's process delivers its PAC exactly once per
// acceptance; a ticket without a PAC (+no_auth_data_required), a stale
// keytab and wrong keytabs or principals are FAILs that say what to do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "check_run.h"
#include "e2e_fixture.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct HostRealm {
  // The check looks at every running process: only this test's are seen.
  static constexpr bool private_pids = true;
  static RealmOptions options() {
    RealmOptions o;
    o.service = "host/localhost";
    return o;
  }
};

class CheckLogin : public E2eTestBase<HostRealm> {
protected:
  static std::string principal() { return realm().service_principal(); }
};

// The checks a good host passes before the login lines.
void expect_plain_checks_pass(const CheckRun &r) {
  for (const char *check :
       {"plug-in directory", "module", "agent session as root"})
    EXPECT_EQ(r.line(check).status, "ok") << check << "\n" << r.run.output;
}

TEST_F(CheckLogin, DeliversTheTicketsPacOnceAndDescribesIt) {
  const CheckRun r = run_check_tool({"--login"});
  std::printf("qrl-pac-check --login:\n%s", r.run.output.c_str());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  expect_plain_checks_pass(r);
  const CheckLine ticket = r.line("login ticket");
  EXPECT_EQ(ticket.status, "ok") << r.run.output;
  // The default keytab (KRB5_KTNAME) and its first host principal.
  for (const std::string &fact :
       {principal(), "keytab FILE:" + realm().keytab(),
        std::string("the first host principal in the keytab"),
        std::string("aes256-cts-hmac-sha1-96, kvno ")})
    EXPECT_THAT(ticket.text, HasSubstr(fact)) << fact << "\n" << r.run.output;

  const std::vector<AgentRecord> records = agent().wait_for_records(1);
  ASSERT_EQ(agent().records_after().size(), 1U) << agent().output();
  const AgentRecord &d = records[0];
  EXPECT_EQ(d.client, principal());
  EXPECT_EQ(d.peer_uid, 0);

  // The PAC line shows the very bytes the agent received: size, digest,
  // buffers; an MIT KDC's PAC has no logon information.
  const CheckLine pac = r.line("login PAC");
  EXPECT_EQ(pac.status, "ok") << r.run.output;
  EXPECT_THAT(pac.text, HasSubstr("a PAC of " + std::to_string(d.pac_size) +
                                  " bytes, sha256 " + d.sha256))
      << r.run.output << "\n"
      << d.sha256;
  for (const char *fact : {"10 client info", "6 server checksum",
                           "7 KDC checksum", "no logon information"})
    EXPECT_THAT(pac.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  // It is the ticket's own PAC: it verifies with the service key for the
  // ticket's client and authtime.
  const Bytes received = agent().received_pac(d.seq);
  const ServiceKey key(ctx(), realm().keytab(), principal());
  TicketContents t;
  t.client = d.client;
  t.authtime = static_cast<krb5_timestamp>(d.authtime);
  EXPECT_EQ(verify_with_service_key(ctx(), received, t, key), 0);

  const CheckLine root = r.line("login as root");
  EXPECT_EQ(root.status, "ok") << r.run.output;
  for (const std::string &fact :
       {std::string("krb5_rd_req accepted the ticket"),
        std::string("memory keytab"), std::string("PAC verified"),
        "pid " + std::to_string(d.peer_pid), std::string("uid 0")})
    EXPECT_THAT(root.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
}

TEST_F(CheckLogin, AsServiceUserAcceptsWithKeysItCannotReadAndDelivers) {
  // The keytab stays root's (0600): www-data gets the keys in memory.
  ASSERT_EQ(fs::status(realm().keytab()).permissions() & fs::perms::others_read,
            fs::perms::none);
  Agent agent;
  agent.start({"--allow-user", "www-data"});
  agent.point_clients_here();

  const CheckRun r = run_check_tool({"--login", "--as", "www-data"});
  std::printf("qrl-pac-check --login --as www-data:\n%s", r.run.output.c_str());
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const passwd *www = getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  const CheckLine line = r.line("login as www-data");
  EXPECT_EQ(line.status, "ok") << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("PAC verified")) << r.run.output;
  EXPECT_THAT(line.text, HasSubstr("uid " + std::to_string(www->pw_uid)))
      << r.run.output;

  // One delivery per acceptance: root's and www-data's, of the same PAC.
  agent.wait_for_records(2);
  const std::vector<AgentRecord> records = agent.records_after();
  ASSERT_EQ(records.size(), 2U) << agent.output();
  std::set<int64_t> senders;
  for (const AgentRecord &d : records) {
    senders.insert(d.peer_uid);
    EXPECT_EQ(d.sha256, records[0].sha256);
    if (d.peer_uid == static_cast<int64_t>(www->pw_uid)) {
      EXPECT_THAT(line.text, HasSubstr("pid " + std::to_string(d.peer_pid)))
          << r.run.output;
    }
  }
  EXPECT_EQ(senders, (std::set<int64_t>{0, www->pw_uid}));
}

// A module beside ours whose constructor prints and leaves a detached
// process: each accepting child (root's, and www-data's after it takes on
// www-data's ids) loads it, and what it left is gone when the check ends;
// nothing it writes comes after the result.
TEST_F(CheckLogin, AcceptingChildsLeftoversAreGoneWhenItEnds) {
  const std::string sibling = plugin_dir() + "/zz-other.so";
  fs::copy_file(QRL_FIXTURE_FORKING_OTHER, sibling);
  TempDir tmp("qrl-check-login-fork");
  fs::permissions(tmp.path(), fs::perms::all);
  const std::string mark = tmp / "leftover";
  write_file(mark, "");
  fs::permissions(mark, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::group_write |
                            fs::perms::others_read | fs::perms::others_write);
  Agent agent;
  agent.start({"--allow-user", "www-data"});
  agent.point_clients_here();
  const CheckRun r = run_check_tool({"--login", "--as", "www-data"}, {},
                                    {"QRL_FIXTURE_MARK=" + mark});
  const std::string &out = r.run.output;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("forged"))) << out;
  for (const char *check : {"login as root", "login as www-data"})
    EXPECT_THAT(r.line(check).text,
                HasSubstr("it left 1 process running, which the check killed"))
        << check << "\n"
        << out;
  // Each leftover holds a shared lock on the mark as long as it lives.
  const int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0)
      << "a leftover outlived the check: " << read_file(mark);
  close(fd);
}

// --- Hosts where a login gives the module nothing, or fails
// -------------------

enum class Fault {
  no_auth_data_required,
  stale_keytab,
  missing_keytab,
  no_host_principal,
  principal_not_in_keytab
};

struct FaultCase {
  const char *name;
  Fault fault;
  const char *failing_check;
  std::vector<std::string> facts;
  const char *root_line; // the status of "login as root"
};

class CheckLoginFault : public CheckLogin,
                        public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CheckLoginFault, IsAFailThatNamesTheCause) {
  const FaultCase &c = GetParam();
  std::vector<std::string> args = {"--login"};
  TempDir tmp("qrl-login");
  switch (c.fault) {
  case Fault::no_auth_data_required:
    realm().kadmin("modprinc +no_auth_data_required " + principal());
    break;
  case Fault::stale_keytab:
    // A new key in the database, the old one in the keytab, as after the
    // account's password was changed elsewhere.
    realm().kadmin("cpw -randkey " + principal());
    break;
  case Fault::missing_keytab:
    args.insert(args.end(), {"--keytab", tmp / "none.keytab"});
    break;
  case Fault::no_host_principal:
    realm().kadmin("addprinc -randkey svc2/localhost");
    realm().kadmin("ktadd -k " + (tmp / "svc2.keytab") + " svc2/localhost");
    args.insert(args.end(), {"--keytab", "FILE:" + (tmp / "svc2.keytab")});
    break;
  case Fault::principal_not_in_keytab:
    args.insert(args.end(), {"--principal", "svc3/localhost"});
    break;
  }
  const CheckRun r = run_check_tool(args);
  std::printf("qrl-pac-check %s:\n%s", c.name, r.run.output.c_str());
  switch (c.fault) {
  case Fault::no_auth_data_required:
    realm().kadmin("modprinc -no_auth_data_required " + principal());
    break;
  case Fault::stale_keytab:
    realm().kadmin("ktadd -k " + realm().keytab() + " " + principal());
    break;
  default:
    break;
  }

  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  expect_plain_checks_pass(r);
  const CheckLine failing = r.line(c.failing_check);
  EXPECT_EQ(failing.status, "FAIL") << r.run.output;
  for (const std::string &fact : c.facts)
    EXPECT_THAT(failing.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  EXPECT_EQ(r.line("login as root").status, c.root_line) << r.run.output;
  EXPECT_THAT(r.run.output,
              HasSubstr("result: logins accepted here do not all"))
      << r.run.output;
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckLoginFault,
    ::testing::Values(
        FaultCase{"TicketWithoutPac",
                  Fault::no_auth_data_required,
                  "login PAC",
                  {"without a PAC", "NO_AUTH_DATA_REQUIRED",
                   "userAccountControl", "+no_auth_data_required"},
                  "ok"},
        FaultCase{"StaleKeytab",
                  Fault::stale_keytab,
                  "login ticket",
                  {"not the account's current key", "write the keytab again"},
                  "skip"},
        FaultCase{"MissingKeytab",
                  Fault::missing_keytab,
                  "login ticket",
                  {"cannot read the keytab", "none.keytab"},
                  "skip"},
        FaultCase{"NoHostPrincipal",
                  Fault::no_host_principal,
                  "login ticket",
                  {"holds no host/... principal", "--principal"},
                  "skip"},
        FaultCase{"PrincipalNotInKeytab",
                  Fault::principal_not_in_keytab,
                  "login ticket",
                  {"svc3/localhost@QRL.TEST"},
                  "skip"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- A KDC that takes the request and never answers
// ----------------------------------

// The check says what it waits for as it starts waiting, and gives up on
// that exchange after the bound it states, naming it.
TEST_F(CheckLogin, KdcThatNeverAnswersIsAFailAfterTheStatedBound) {
  // Connections complete in the listen queue; nothing ever reads them.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr *>(&addr), len), 0);
  ASSERT_EQ(listen(silent, 64), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  TempDir tmp("qrl-silent-kdc");
  const std::string conf = tmp / "krb5.conf";
  write_file(conf, "[libdefaults]\n default_realm = " + realm().name() +
                       "\n udp_preference_limit = 1\n[realms]\n " +
                       realm().name() + " = {\n  kdc = 127.0.0.1:" +
                       std::to_string(ntohs(addr.sin_port)) + "\n }\n");

  const CheckRun r = run_check_tool({"--login"}, {}, {"KRB5_CONFIG=" + conf});
  close(silent);
  std::printf("qrl-pac-check --login, a KDC that never answers (%.0f ms):\n%s",
              r.run.millis, r.run.output.c_str());
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const std::string step = "the KDC of " + realm().name() +
                           " to give an initial ticket to " + principal() +
                           " (giving up after 10 s)";
  EXPECT_THAT(unwrapped(r.run.output),
              HasSubstr("\nwait login ticket: waiting for " + step + "\n"))
      << r.run.output;
  const CheckLine ticket = r.line("login ticket");
  EXPECT_EQ(ticket.status, "FAIL") << r.run.output;
  EXPECT_THAT(ticket.text, HasSubstr("gave up waiting for " + step))
      << r.run.output;
  EXPECT_EQ(r.line("login as root").status, "skip") << r.run.output;
  // One step's bound, not the library's own retries.
  EXPECT_LT(r.run.millis, 25000) << r.run.output;
  EXPECT_TRUE(agent().records_after().empty()) << agent().output();
}

// --- The command line
// -----------------------------------------------------------

TEST_F(CheckLogin, CommandLineIsRefusedBeforeAnyCheck) {
  struct Case {
    std::vector<std::string> args;
    bool as_nobody;
    const char *says;
  };
  for (const Case &c : std::vector<Case>{
           {{"--login"}, true, "--login needs root"},
           {{"--keytab", "/etc/krb5.keytab"}, false, "go with --login"},
           {{"--login", "--principal"}, false, "--principal needs a value"}}) {
    const std::vector<std::string> prefix =
        c.as_nobody
            ? std::vector<std::string>{"setpriv", "--reuid=nobody",
                                       "--regid=nogroup", "--clear-groups"}
            : std::vector<std::string>{};
    const CheckRun r = run_check_tool(c.args, prefix);
    EXPECT_EQ(r.exit_code(), 2) << r.run.output;
    EXPECT_THAT(r.run.output, HasSubstr(c.says)) << r.run.output;
    EXPECT_TRUE(r.lines.empty()) << r.run.output;
  }
}

} // namespace
} // namespace qrl_e2e
