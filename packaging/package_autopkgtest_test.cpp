// The package's own tests (debian/tests/control) run by autopkgtest against
// the installed package, as a distribution's CI runs them: autopkgtest's
// null runner inside a throwaway overlay of a fresh Debian 12 and a fresh
// Debian 13 test bed (testbed_root.sh: apt, autopkgtest, the packages
// the tests' Depends name and what the guides install), in a PID namespace of
// its own so that the check sees only the test bed's processes. autopkgtest
// installs the package and the tests' Depends with that root's apt, every
// test runs on that root's libkrb5, KDC and gss-server, and the tests build
// the stand-ins from the source tree (@builddeps@), as on any fresh test
// bed; the host is never touched.
//
// The source tree autopkgtest reads the tests from is the source package's
// (the tarball package.build made).
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "e2e_fixture.h"

namespace fs = std::filesystem;

namespace qrl_e2e {
namespace {

struct Release {
  const char *name;
  const char *root; // the test bed, built by testbed_root.sh
};

void PrintTo(const Release &r, std::ostream *os) { *os << r.name; }

// Runs argv on the host.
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
  if (!fs::is_regular_file(std::string(release.root) + ".stamp"))
    GTEST_SKIP() << "no test bed in " << release.root << " (package.testbed."
                 << release.name << " builds it; it needs the Debian mirror)";
  if (geteuid() != 0)
    GTEST_SKIP() << "not root: the test bed is entered through private "
                    "namespaces and chroot, which need root";
  // A built tree (the trailing slash): autopkgtest takes the tests from it
  // and builds nothing. Each test's output, then the summary, follow it on
  // stdout, between marker lines.
  const std::string script =
      "autopkgtest --output-dir /tmp/out --summary /tmp/summary " QRL_DEB_PATH
      " " +
      source +
      "/ -- null; rc=$?; for t in module-loads check-runs gss-login; do "
      "echo \"@@output $t\"; cat /tmp/out/$t-stdout /tmp/out/$t-stderr; "
      "done; echo @@summary; cat /tmp/summary; exit $rc";
  const std::vector<std::string> argv = {QRL_E2E_TOOL,
                                         "in-root",
                                         release.root,
                                         "--",
                                         "/usr/bin/env",
                                         "DEBIAN_FRONTEND=noninteractive",
                                         "LC_ALL=C.UTF-8",
                                         "/bin/sh",
                                         "-c",
                                         script};
  const CommandResult r = run_command(argv, "", 900000);
  const size_t at = r.output.find("@@summary\n");
  const std::string summary =
      at == std::string::npos ? "" : r.output.substr(at + 10);
  (void)std::printf("[output] autopkgtest on %s:\n%s", release.name,
                    r.output.c_str());
  // autopkgtest exits 0 when every test passed (2: one was skipped, 4: one
  // failed, 8: none ran, 12 or 16: the testbed or the harness failed).
  EXPECT_TRUE(r.ok()) << r.describe(argv);
  std::istringstream lines(summary);
  int passed = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" PASS"), std::string::npos) << line;
    passed += line.find(" PASS") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(passed, 3) << "expected module-loads, check-runs and gss-login";
}

INSTANTIATE_TEST_SUITE_P(
    , Autopkgtest,
    ::testing::Values(Release{"debian12", QRL_TESTBED_DEBIAN12},
                      Release{"debian13", QRL_TESTBED_DEBIAN13}),
    [](const ::testing::TestParamInfo<Release> &info) {
      return std::string(info.param.name);
    });

} // namespace
} // namespace qrl_e2e
