// The package's own tests (debian/tests/control) run by autopkgtest against
// the installed package, as a distribution's CI runs them: autopkgtest's
// null runner inside a throwaway overlay of a Debian 12 root (this machine's
// own) and of the Debian 13 root, so that autopkgtest installs the package
// and the tests' Depends with that root's apt, and every test runs on that
// root's libkrb5, KDC and gss-server, with the host never touched.
//
// The source tree autopkgtest reads the tests from is the source package's
// (the tarball package.build made). On Debian 12 the tests build the
// stand-ins from it (this machine has their build dependencies); on Debian
// 13 they are brought (QRL_STANDINS), installed from this build with
// `cmake --install --component standins`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debian13.h"
#include "e2e_fixture.h"

namespace fs = std::filesystem;

namespace qrl_e2e {
namespace {

struct Release {
  const char *name;
  bool debian13;       // the Debian 13 root, else this machine's (Debian 12)
  bool bring_standins; // QRL_STANDINS, else the tests build them
};

void PrintTo(const Release &r, std::ostream *os) { *os << r.name; }

// Runs argv on the host, before the throwaway root is entered.
void run_here(const std::vector<std::string> &argv) {
  const CommandResult r = run_command(argv, "", 300000);
  ASSERT_TRUE(r.ok()) << r.describe(argv);
}

class Autopkgtest : public ::testing::TestWithParam<Release> {};

TEST_P(Autopkgtest, PassesEveryTestOfDebianTestsControl) {
  const Release &release = GetParam();
  ASSERT_TRUE(fs::is_regular_file(QRL_DEB_PATH))
      << QRL_DEB_PATH << " not found: the package.build test makes it";
  // Staged in the build tree, which stays reachable (read-only) inside.
  const std::string stage =
      std::string(QRL_AUTOPKGTEST_DIR) + "/" + release.name;
  fs::remove_all(stage);
  fs::create_directories(stage);
  run_here({"tar", "-xf", QRL_SOURCE_TARBALL, "-C", stage});
  const std::string source = stage + "/qrl-pac-" QRL_PACKAGE_VERSION;
  ASSERT_TRUE(fs::is_regular_file(source + "/debian/tests/control"));
  std::vector<std::string> argv = {"autopkgtest", "--output-dir",
                                   "/tmp/autopkgtest-out", "--summary",
                                   "/tmp/autopkgtest-summary"};
  if (release.bring_standins) {
    run_here({"cmake", "--install", build_dir(), "--component", "standins",
              "--prefix", stage + "/standins"});
    argv.push_back("--env=QRL_STANDINS=" + stage + "/standins");
  }
  // A built tree (the trailing slash): autopkgtest takes the tests from it
  // and builds nothing.
  argv.insert(argv.end(), {QRL_DEB_PATH, source + "/", "--", "null"});

  const std::string why =
      release.debian13 ? enter_debian13() : enter_throwaway_root();
  if (!why.empty())
    GTEST_SKIP() << why;
  const CommandResult r = run_command(
      argv, "", 900000, {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"});
  std::ifstream in("/tmp/autopkgtest-summary");
  std::stringstream summary;
  summary << in.rdbuf();
  // Each test's own output, then the summary.
  for (const char *test : {"module-loads", "check-runs", "gss-login"}) {
    std::ifstream out(std::string("/tmp/autopkgtest-out/") + test + "-stdout");
    std::stringstream text;
    text << out.rdbuf();
    (void)std::printf("[output] %s on %s:\n%s", test, release.name,
                      text.str().c_str());
  }
  (void)std::printf("[output] autopkgtest on %s, summary:\n%s", release.name,
                    summary.str().c_str());
  // autopkgtest exits 0 when every test passed (2: one was skipped, 4: one
  // failed, 8: none ran, 12 or 16: the testbed or the harness failed).
  EXPECT_TRUE(r.ok()) << r.describe(argv);
  std::istringstream lines(summary.str());
  int passed = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" PASS"), std::string::npos) << line;
    passed += line.find(" PASS") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(passed, 3) << "expected module-loads, check-runs and gss-login";
}

INSTANTIATE_TEST_SUITE_P(, Autopkgtest,
                         ::testing::Values(Release{"debian12", false, false},
                                           Release{"debian13", true, true}),
                         [](const ::testing::TestParamInfo<Release> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace qrl_e2e
