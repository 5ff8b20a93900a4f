// The check "loader environment": LD_LIBRARY_PATH entries a user chose
// (empty, so the current directory, which is hers; a directory of hers,
// with or without her libkvex.so.0 in it) are a FAIL before anything is
// loaded: her library, whose constructor leaves a mark, never runs. A
// root-owned entry is a warn: services do not have it.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct LoaderCase {
  const char *name;
  bool empty_entry; // "/opt/none:" run from her directory; else her dir
  bool her_library; // her libkvex.so.0 (which leaves a mark) is there
  const char *says; // in the FAIL line
};

class UsersLibraryPath : public Check,
                         public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(UsersLibraryPath, IsAFailAndNothingIsLoaded) {
  const LoaderCase &c = GetParam();
  Agent agent;
  agent.start();
  agent.point_clients_here();
  TempDir tmp("qrl-check-ldpath");
  const std::string mark = tmp / "mark";
  const std::string hers = tmp / "hers";
  fs::create_directory(hers);
  if (c.her_library)
    fs::copy_file(QRL_FIXTURE_MARKING_KVEX, hers + "/libkvex.so.0");
  ASSERT_EQ(chown(hers.c_str(), nobody(), 65534), 0);
  const std::string value = c.empty_entry ? "/opt/none:" : hers;
  const Report r =
      run_check({}, {"LD_LIBRARY_PATH=" + value, "QRL_FIXTURE_MARK=" + mark},
                {"env", "-C", hers});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  // After its warn, the FAIL (the last line of a check is the one kept).
  const Line fail = r.line("loader environment");
  EXPECT_EQ(fail.status, "FAIL") << r.run.output;
  EXPECT_THAT(fail.text, HasSubstr(c.says)) << r.run.output;
  EXPECT_THAT(fail.text, HasSubstr("nothing is loaded")) << r.run.output;
  EXPECT_EQ(r.line("module").status, "skip") << r.run.output;
  EXPECT_FALSE(fs::exists(mark))
      << "her library ran, as uid " << read_file(mark) << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, UsersLibraryPath,
    ::testing::Values(
        LoaderCase{"EmptyEntryInHerDirectory", true, true,
                   "LD_LIBRARY_PATH holds an empty entry, which the loader "
                   "takes as the current directory"},
        LoaderCase{"HerDirectoryWithHerLibrary", false, true, "not root"},
        LoaderCase{"HerDirectoryStillEmpty", false, false, "not root"}),
    [](const auto &info) { return std::string(info.param.name); });

// Root's own directory in LD_LIBRARY_PATH: a warn that services do not have
// it, and the checks go on.
TEST_F(Check, RootsLibraryPathIsAWarnSayingServicesDoNotHaveIt) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check({}, {"LD_LIBRARY_PATH=/usr/lib"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  const Line warn = r.line("loader environment");
  EXPECT_EQ(warn.status, "warn") << r.run.output;
  EXPECT_THAT(warn.text, HasSubstr("LD_LIBRARY_PATH=/usr/lib is set in this "
                                   "command's environment"))
      << r.run.output;
  EXPECT_THAT(warn.text, HasSubstr("services started by the init system do "
                                   "not have it"))
      << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
}

} // namespace
} // namespace qrl_e2e
