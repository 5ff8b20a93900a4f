// qrl-pac-check for monitoring, as its users run it: the Monitoring Plugins
// status line and exit status (--nagios) for each result, and the node
// exporter textfile (--prometheus) read back through Debian's
// prometheus-node-exporter, started on loopback in the test's own network
// namespace with its textfile collector on the file's directory.
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The host each result needs: an agent at the client library's default
// socket (every check ok), one named in the environment (ok, and a warn
// that services will not have it), none (the session FAILs), and a command
// line the check cannot take.
enum class HostState {
  agent_at_default,
  agent_from_environment,
  no_agent,
  usage_error
};

struct StatusCase {
  const char *name;
  HostState state;
  const char *word;
  int exit_code;
};

class Monitoring : public CheckTest,
                   public ::testing::WithParamInterface<StatusCase> {
protected:
  // The default socket's directory, on a /run of this test's own.
  void use_private_run() {
    const std::string why = mount_tmpfs_keeping_tree("/run", "mode=0755");
    ASSERT_EQ(why, "");
    fs::create_directories("/run/quorral");
    fs::permissions("/run/quorral",
                    fs::perms::owner_all | fs::perms::group_read |
                        fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
  }
};

TEST_P(Monitoring, NagiosLineAndExitStatusFollowTheResult) {
  const StatusCase &c = GetParam();
  use_private_run();
  std::unique_ptr<Agent> agent;
  if (c.state == HostState::agent_at_default) {
    agent = std::make_unique<Agent>("/run/quorral/kvex.sock");
    agent->start();
  } else if (c.state == HostState::agent_from_environment) {
    agent = std::make_unique<Agent>();
    agent->start();
    agent->point_clients_here();
  }
  std::vector<std::string> args = {"--nagios"};
  if (c.state == HostState::usage_error)
    args.emplace_back("--as");
  const CheckRun r = run_check_tool(args);
  EXPECT_EQ(r.exit_code(), c.exit_code) << r.run.output;
  // One line on standard output (stderr also has the usage error's help).
  const std::string first = r.run.output.substr(0, r.run.output.find('\n'));
  EXPECT_THAT(first, StartsWith(std::string("QRL_PAC ") + c.word + " - "))
      << r.run.output;
  if (c.state == HostState::usage_error) {
    EXPECT_THAT(first, HasSubstr("--as needs a user name")) << r.run.output;
    return;
  }
  EXPECT_EQ(r.run.output, first + "\n");
  // The performance data counts what the JSON of the same host counts.
  const CheckRun json = run_check_tool({"--json"});
  const auto doc = nlohmann::json::parse(json.run.output, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.run.output;
  EXPECT_EQ(doc["result"]["exit_status"], json.exit_code());
  const auto &n = doc["result"]["counts"];
  EXPECT_THAT(
      first, testing::EndsWith(" | ok=" + std::to_string(n["ok"].get<int>()) +
                               " warn=" + std::to_string(n["warn"].get<int>()) +
                               " fail=" + std::to_string(n["FAIL"].get<int>()) +
                               " skip=" + std::to_string(n["skip"].get<int>())))
      << first;
  // Exactly one '|': the summary never holds one of its own.
  EXPECT_EQ(std::count(first.begin(), first.end(), '|'), 1) << first;
  if (c.state == HostState::agent_from_environment) {
    EXPECT_THAT(first, HasSubstr("1 warn (environment): environment: "));
  }
  if (c.state == HostState::no_agent) {
    EXPECT_THAT(first, HasSubstr("FAIL (agent session as root)")) << first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, Monitoring,
    ::testing::Values(
        StatusCase{"Ok", HostState::agent_at_default, "OK", 0},
        StatusCase{"Warning", HostState::agent_from_environment, "WARNING", 1},
        StatusCase{"Critical", HostState::no_agent, "CRITICAL", 2},
        StatusCase{"Unknown", HostState::usage_error, "UNKNOWN", 3}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The node exporter ------------------------------------------------------

std::string node_exporter() {
  return std::string(QRL_E2E_BUILD_DIR) +
         "/tests/e2e/node-exporter/root/usr/bin/prometheus-node-exporter";
}

class NodeExporter : public CheckTest {
protected:
  NodeExporter() { private_network_ = true; }
};

// The metric lines of a /metrics page whose name starts with prefix: the
// series (name and labels) and its value.
std::map<std::string, std::string> metrics(const std::string &page,
                                           const std::string &prefix) {
  std::map<std::string, std::string> all;
  std::istringstream in(page);
  for (std::string l; std::getline(in, l);) {
    const size_t space = l.rfind(' ');
    if (l.rfind(prefix, 0) == 0 && space != std::string::npos)
      all[l.substr(0, space)] = l.substr(space + 1);
  }
  return all;
}

TEST_F(NodeExporter, ServesTheChecksMetricsFromItsTextfileDirectory) {
  if (!fs::exists(node_exporter()))
    GTEST_SKIP() << node_exporter()
                 << " is missing: unpack Debian's prometheus-node-exporter "
                    "there (not installed: its postinst starts the service) "
                    "with tests/e2e/support/fetch_unpacked.sh "
                 << QRL_E2E_BUILD_DIR
                 << "/tests/e2e/node-exporter prometheus-node-exporter "
                    "(./run test does)";
  Agent agent;
  agent.start();
  agent.point_clients_here(); // ok, and the environment's warn
  TempDir textfiles("qrl-textfiles");
  const std::string file = textfiles / "qrl-pac.prom";
  const CheckRun r = run_check_tool({"--prometheus", file});
  ASSERT_EQ(r.exit_code(), 0) << r.run.output;
  // The file is whole, and nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles.path()),
                          fs::directory_iterator()),
            1);

  Process exporter({node_exporter(), "--web.listen-address=127.0.0.1:9100",
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + textfiles.path()},
                   textfiles.path() + ".log");
  std::string page;
  for (int i = 0; i < 100 && page.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const CommandResult got =
        run_command({"curl", "-q", "-sS", "--fail", "--noproxy", "*",
                     "http://127.0.0.1:9100/metrics"},
                    "", 5000);
    if (got.status == 0)
      page = got.output;
  }
  ASSERT_FALSE(page.empty()) << exporter.output();
  const auto served = metrics(page, "qrl_pac_check_");
  EXPECT_EQ(served.at("qrl_pac_check_result"), "1") << page; // the warn
  // Every finding of the run, by check and status, as the JSON has them.
  std::map<std::string, int> expected;
  for (const auto &f : r.json["findings"])
    ++expected["qrl_pac_check_findings{check=\"" +
               f["check"].get<std::string>() + "\",status=\"" +
               f["status"].get<std::string>() + "\"}"];
  ASSERT_FALSE(expected.empty());
  for (const auto &[series, count] : expected)
    EXPECT_EQ(served.count(series) ? served.at(series) : "missing",
              std::to_string(count))
        << series << "\n"
        << page;
  EXPECT_EQ(served.at("qrl_pac_check_findings{check=\"environment\","
                      "status=\"warn\"}"),
            "1");
  EXPECT_EQ(
      served.at("qrl_pac_check_findings{check=\"module\",status=\"FAIL\"}"),
      "0");
  EXPECT_THAT(served.at("qrl_pac_check_last_run_timestamp_seconds"),
              MatchesRegex("[0-9.e+]+"));
  EXPECT_EQ(served.count("qrl_pac_check_info{version=\"" QRL_VERSION "\"}"), 1U)
      << page;
  // The collector read the file without complaint.
  EXPECT_THAT(page, HasSubstr("node_textfile_scrape_error 0")) << page;
}

} // namespace
} // namespace qrl_e2e
