// The check "first accept": what a service's first accept loads.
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

// --- What a service's first accept loads
// ------------------------------------------

struct SiblingCase {
  const char *name;
  const char *fixture;
  const char *says;
};

class SiblingModule : public Check,
                      public ::testing::WithParamInterface<SiblingCase> {};

// Every service loads every root-owned file there at its first accept: one
// whose constructor blocks or crashes, or whose table makes the library
// refuse the directory, is named, and the check still ends.
TEST_P(SiblingModule, ThatBlocksOrCrashesTheFirstAcceptIsAFailNamingIt) {
  const SiblingCase &c = GetParam();
  const std::string sibling = plugin_dir() + "/zz-other.so";
  fs::copy_file(c.fixture, sibling);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
  const Line first = r.line("first accept");
  EXPECT_EQ(first.status, "FAIL") << r.run.output;
  EXPECT_THAT(first.text, HasSubstr(sibling + c.says)) << r.run.output;
  EXPECT_THAT(first.text, HasSubstr("what to do: remove " + sibling))
      << r.run.output;
  EXPECT_LT(r.run.millis, 30000) << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, SiblingModule,
    ::testing::Values(SiblingCase{"Blocking", QRL_FIXTURE_HANGING_OTHER,
                                  " did not return within 10 s"},
                      SiblingCase{"Crashing", QRL_FIXTURE_CRASHING_OTHER,
                                  " was killed by SIGSEGV"},
                      // The library gives up on the whole directory for a table
                      // without an init function: every accept fails.
                      SiblingCase{"TableWithoutInit", QRL_FIXTURE_OTHER_NAME,
                                  " (its table has no init function)"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
