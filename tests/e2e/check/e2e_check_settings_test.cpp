// The check "client library settings".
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

// --- Settings
// ------------------------------------------------------------------

TEST_F(Check, SettingsSayWhereEachCameFrom) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check({}, {"QRL_KVEX_TIMEOUT_MS=soon"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const Line settings = r.line("client library settings");
  EXPECT_EQ(settings.status, "ok") << r.run.output;
  for (const std::string &fact :
       {"socket " + agent.socket_path() +
            " (QRL_KVEX_SOCKET in this command's environment)",
        std::string("deadline 250 ms (the client library's default, since "
                    "QRL_KVEX_TIMEOUT_MS='soon' in this command's "
                    "environment is not valid)"),
        std::string("agent user root (the client library's default)"),
        "root's socket " + agent.socket_path() +
            ".root beside it (sessions as root or as the agent user go "
            "there first)"})
    EXPECT_THAT(settings.text, HasSubstr(fact)) << fact << "\n" << r.run.output;
  const Line env = r.line("environment");
  EXPECT_EQ(env.status, "warn") << r.run.output;
  EXPECT_THAT(env.text, HasSubstr("QRL_KVEX_SOCKET=" + agent.socket_path()))
      << r.run.output;
  EXPECT_THAT(env.text, HasSubstr("use socket /run/quorral/kvex.sock"))
      << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr("but see the warn lines"))
      << r.run.output;
}

} // namespace
} // namespace qrl_e2e
