// qrl-pac-check as a whole, run as a child in the plug-in namespace: a host
// where everything is right (as root, as a plain user) and the command
// line. Each check's own cases are in e2e_check_NAME_test.cpp beside it.
#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(Check, GoodHostPassesEveryCheckAsRootAndAsServiceUsers) {
  Agent agent;
  agent.start({"--allow-user", "www-data", "--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data", "--as", "nobody"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  for (const char *check :
       {"plug-in directory", "access for service users", "module",
        "module where libkrb5 is private", "first accept", "running processes",
        "client library settings", "agent session as root",
        "agent session as www-data", "agent session as nobody"})
    EXPECT_EQ(r.line(check).status, "ok") << check << "\n" << r.run.output;
  // The socket the sessions used, and where it came from; and that services
  // started by the init system will not have this environment.
  EXPECT_THAT(r.line("client library settings").text,
              HasSubstr("socket " + agent.socket_path() +
                        " (QRL_KVEX_SOCKET in this command's environment)"))
      << r.run.output;
  EXPECT_EQ(r.line("environment").status, "warn") << r.run.output;
  EXPECT_THAT(r.line("environment").text, HasSubstr("init system"))
      << r.run.output;
  // The directory is the one compiled into the library, and the line names
  // the library file it came from.
  const std::string dir = r.line("plug-in directory").text;
  EXPECT_THAT(dir, HasSubstr(host_plugin_dir() + "/authdata ")) << dir;
  EXPECT_THAT(dir, HasSubstr("libkrb5.so.3")) << dir;
  EXPECT_THAT(r.line("module").text, HasSubstr("from " + installed_kvex()))
      << r.run.output;
  EXPECT_THAT(r.line("agent session as www-data").text,
              HasSubstr("uid " + std::to_string(uid_of("www-data"))))
      << r.run.output;
  EXPECT_THAT(r.run.output,
              HasSubstr("result: logins accepted here reach the agent"))
      << r.run.output;
  // The sessions deliver nothing.
  EXPECT_TRUE(agent.records_after().empty()) << agent.output();
}

TEST_F(Check, PlainUserChecksAsItself) {
  Agent agent;
  agent.start({"--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check(
      {}, {},
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_EQ(r.line("agent session as nobody").status, "ok") << r.run.output;
  // Every check's line, the acceptors' saying that none were found.
  EXPECT_EQ(r.lines.size(), 10U) << r.run.output;
  EXPECT_EQ(r.line("acceptors").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("running processes").text, HasSubstr("only its own"))
      << r.run.output;
}

// --- The command line
// ---------------------------------------------------------

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  bool as_nobody;
  int exit_code;
  const char *says;
};

class Usage : public Check, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsRefusedBeforeAnyCheck) {
  const UsageCase &c = GetParam();
  const std::vector<std::string> prefix =
      c.as_nobody
          ? std::vector<std::string>{"setpriv", "--reuid=nobody",
                                     "--regid=nogroup", "--clear-groups"}
          : std::vector<std::string>{};
  const Report r = run_check(c.args, {}, prefix);
  EXPECT_EQ(r.exit_code(), c.exit_code) << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr(c.says)) << r.run.output;
  EXPECT_TRUE(r.lines.empty()) << r.run.output;
  // A usage error is its message and where the help is, not the help.
  if (c.exit_code == 2) {
    EXPECT_THAT(r.run.output, HasSubstr("try 'qrl-pac-check --help'"))
        << r.run.output;
    EXPECT_THAT(r.run.output, Not(HasSubstr("Options:"))) << r.run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Usage,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, false, 0, "--as USER"},
        UsageCase{
            "AsWithoutRoot", {"--as", "root"}, true, 2, "--as needs root"},
        UsageCase{"AsWithoutUser", {"--as"}, false, 2, "needs a user name"},
        UsageCase{"Version",
                  {"--version"},
                  false,
                  0,
                  "qrl-pac-check (qrl-pac) " QRL_VERSION "\n"},
        UsageCase{"UnknownOption",
                  {"--bogus"},
                  false,
                  2,
                  "qrl-pac-check: unknown option '--bogus'\n"},
        UsageCase{"StrayArgument",
                  {"www-data"},
                  false,
                  2,
                  "unexpected argument 'www-data'"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
