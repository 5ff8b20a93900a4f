// The check "first accept": what a service's first accept loads.
#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/file.h>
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

// A module whose constructor prints and leaves a detached process behind:
// what it printed shows in the first accept line, quoted and escaped, and
// its leftover is gone when the check ends, so it can neither write a line
// after the result nor hold the check's output open (the run reads the
// output to its end, as `qrl-pac-check | cat` does).
TEST_F(Check, ModuleThatForksLeavesNothingAfterTheResult) {
  const std::string sibling = plugin_dir() + "/zz-other.so";
  fs::copy_file(QRL_FIXTURE_FORKING_OTHER, sibling);
  TempDir tmp("qrl-check-fork");
  const std::string mark = tmp / "leftover";
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check({}, {"QRL_FIXTURE_MARK=" + mark});
  std::printf("the check ran %.0f ms\n", r.run.millis);
  const std::string &out = r.run.output;
  ASSERT_GT(out.size(), 1U);
  const size_t last = out.rfind('\n', out.size() - 2);
  EXPECT_EQ(
      out.compare(last == std::string::npos ? 0 : last + 1, 8, "result: "), 0)
      << out;
  EXPECT_THAT(r.run.output, Not(HasSubstr("forged"))) << r.run.output;
  EXPECT_THAT(r.run.output, Not(HasSubstr("\x1b"))) << r.run.output;
  const Line first = r.line("first accept");
  EXPECT_EQ(first.status, "warn") << out;
  EXPECT_THAT(first.text, HasSubstr("started processes that were still "
                                    "running after it"))
      << out;
  EXPECT_THAT(first.text, HasSubstr("the child printed \"\\x1b[2Jloaded zz"))
      << r.run.output;
  EXPECT_THAT(first.text,
              HasSubstr("it left 1 process running, which the check killed"))
      << r.run.output;
  // The leftover holds a shared lock on the mark as long as it lives.
  ASSERT_FALSE(read_file(mark).empty()) << "the fixture's leftover never ran";
  const int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0)
      << "the leftover " << read_file(mark) << " outlived the check";
  close(fd);
}

} // namespace
} // namespace qrl_e2e
