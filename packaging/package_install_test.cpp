// The Debian package installed, used and removed for real: dpkg and apt run
// in a throwaway overlay of this very system (enter_throwaway_root), so the
// package meets the host's real libkrb5, dpkg database and gss-server, and
// the host itself never changes. The package is the one the package.build
// test made.
//
// Built a second time for a Debian 13 host (QRL_E2E_DEBIAN13): the overlay
// is then one of the Debian 13 root (debian13.h), so the same package meets
// Debian 13's dpkg, apt, libkrb5 1.21.3 and gss-server.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#ifdef QRL_E2E_DEBIAN13
#include "debian13.h"
#endif

namespace fs = std::filesystem;

namespace qrl_e2e {
namespace {

const std::string kDeb = QRL_DEB_PATH;
const std::string kExtracted = QRL_DEB_EXTRACTED;
const std::string kPackage = "qrl-pac";

// Runs argv in the throwaway root; fails the test when it does not exit 0.
std::string run_ok(const std::vector<std::string> &argv) {
  const CommandResult r = run_command(
      argv, "", 60000, {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"});
  EXPECT_TRUE(r.ok()) << r.describe(argv);
  return r.output;
}

// The package's state as dpkg knows it, or "" when dpkg knows nothing of it.
std::string package_status() {
  const CommandResult r =
      run_command({"dpkg-query", "-W", "-f", "${Status} ${Version}", kPackage});
  return r.ok() ? r.output : "";
}

// What the overlay holds: every path changed since the host's state, with
// its kind (d directory, f file, l symlink, w deletion).
std::map<std::string, char> changes() {
  std::map<std::string, char> out;
  const fs::path top = throwaway_changes_dir();
  for (const auto &e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0)
      continue;
    char kind = 'f';
    if (S_ISDIR(st.st_mode))
      kind = 'd';
    else if (S_ISLNK(st.st_mode))
      kind = 'l';
    else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0))
      kind = 'w';
    out["/" + fs::relative(e.path(), top).string()] = kind;
  }
  return out;
}

// Files that dpkg and apt keep for themselves and may leave changed: their
// databases (compared separately), locks, logs and caches; and the index of
// manual pages that man-db's trigger rebuilds.
bool is_bookkeeping(const std::string &path) {
  static const std::regex kept(
      "/var/lib/dpkg/(status|status-old|available|available-old|lock|"
      "lock-frontend|triggers/Lock|triggers/Unincorp)|"
      "/var/lib/apt/(extended_states|lists/lock)|/var/cache/apt/.+|"
      "/var/cache/debconf/[^/]+|/var/log/dpkg\\.log|/var/log/apt/[^/]+|"
      "/var/lib/apt/lists/(partial|auxfiles)|/var/cache/man/.+");
  return std::regex_match(path, kept);
}

// The files and directories of the package, as absolute paths.
struct Contents {
  std::set<std::string> files;
  std::set<std::string> dirs;
};
Contents package_contents() {
  Contents c;
  for (const auto &e : fs::recursive_directory_iterator(kExtracted)) {
    const std::string path = "/" + fs::relative(e.path(), kExtracted).string();
    (e.is_directory() ? c.dirs : c.files).insert(path);
  }
  return c;
}

class ThrowawaySystem : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::is_regular_file(kDeb))
      GTEST_FAIL() << kDeb << " not found: the package.build test makes it";
#ifdef QRL_E2E_DEBIAN13
    const std::string why = enter_debian13();
#else
    const std::string why = enter_throwaway_root();
#endif
    if (!why.empty())
      GTEST_SKIP() << why;
  }
};

// --- Installing and removing ------------------------------------------------

struct Lifecycle {
  const char *name;
  std::vector<std::string> install;
  std::vector<std::string> remove;
};

void PrintTo(const Lifecycle &c, std::ostream *os) { *os << c.name; }

class PackageLifecycle : public ThrowawaySystem,
                         public ::testing::WithParamInterface<Lifecycle> {};

TEST_P(PackageLifecycle, InstallsWhereTheLibraryLooksAndRemovesWithoutATrace) {
  const Lifecycle &c = GetParam();
  const Contents contents = package_contents();
  std::set<std::string> new_dirs;
  for (const auto &d : contents.dirs)
    if (!fs::exists(d))
      new_dirs.insert(d);
  const auto before = changes();
  const std::string status_before = read_file("/var/lib/dpkg/status");
  const std::string apt_states = "/var/lib/apt/extended_states";
  const std::string states_before =
      fs::exists(apt_states) ? read_file(apt_states) : "";

  run_ok(c.install);
  EXPECT_EQ(package_status(), "install ok installed " QRL_PACKAGE_VERSION);
  // Into the directory the library reads its modules from, and readable.
  const fs::path module = host_plugin_dir() + "/authdata/qrl_pac.so";
  EXPECT_EQ(contents.files.count(module.string()), 1U)
      << module << " is not in the package";
  ASSERT_TRUE(fs::is_regular_file(module)) << module << " not installed";
  EXPECT_EQ(fs::status(module).permissions(),
            fs::perms::owner_read | fs::perms::owner_write |
                fs::perms::group_read | fs::perms::others_read);
  // dpkg's list is the package's, and every file matches its checksum.
  std::set<std::string> listed;
  std::istringstream list(run_ok({"dpkg", "-L", kPackage}));
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && !fs::is_directory(line))
      listed.insert(line);
  EXPECT_EQ(listed, contents.files);
  EXPECT_EQ(run_ok({"dpkg", "--verify", kPackage}), "");

  run_ok(c.remove);
  EXPECT_EQ(package_status(), "") << "dpkg still knows the package";
  for (const auto &f : contents.files)
    EXPECT_FALSE(fs::exists(f)) << f << " left behind";
  for (const auto &d : new_dirs)
    EXPECT_FALSE(fs::exists(d)) << d << " (made by the install) left behind";
  EXPECT_EQ(read_file("/var/lib/dpkg/status"), status_before)
      << "the dpkg database differs from before the install";
  if (!states_before.empty()) {
    EXPECT_EQ(read_file(apt_states), states_before);
  }
  // Nothing else changed: what the overlay holds now, beyond what it held
  // before, is bookkeeping or a directory that already existed.
  for (const auto &[path, kind] : changes()) {
    if (before.count(path) != 0 || is_bookkeeping(path))
      continue;
    if (kind == 'd' && new_dirs.count(path) == 0)
      continue; // an existing directory, touched
    ADD_FAILURE() << path << " (" << kind << ") changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Package, PackageLifecycle,
    ::testing::Values(Lifecycle{"dpkg_install_remove",
                                {"dpkg", "-i", kDeb},
                                {"dpkg", "--remove", kPackage}},
                      Lifecycle{"dpkg_install_purge",
                                {"dpkg", "-i", kDeb},
                                {"dpkg", "--purge", kPackage}},
                      Lifecycle{"apt_install_purge",
                                {"apt-get", "install", "-y", "-q",
                                 "--no-install-recommends", kDeb},
                                {"apt-get", "purge", "-y", "-q", kPackage}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The Kerberos library it depends on -------------------------------------

struct LibraryRelease {
  const char *name;
  const char *version; // of libkrb5-3, as the dpkg database says
  bool installs;
};

void PrintTo(const LibraryRelease &c, std::ostream *os) { *os << c.name; }

class KerberosRelease : public ThrowawaySystem,
                        public ::testing::WithParamInterface<LibraryRelease> {};

// The module takes its Kerberos functions from the host, so only the
// package's Depends keeps it from a library too old for it.
TEST_P(KerberosRelease, InstallsOnlyWithASupportedLibrary) {
  const LibraryRelease &c = GetParam();
  const std::string db = "/var/lib/dpkg/status";
  const std::string status = read_file(db);
  const std::regex stanza("(Package: libkrb5-3\\n(?:[^\\n]+\\n)*?Version: )"
                          "[^\\n]+");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, stanza))
      << "libkrb5-3 is not in the dpkg database";
  write_file(db, m.prefix().str() + m[1].str() + c.version + m.suffix().str());

  const std::vector<std::string> argv = {"dpkg", "-i", kDeb};
  const CommandResult r = run_command(argv, "", 60000, {"LC_ALL=C"});
  if (c.installs) {
    EXPECT_TRUE(r.ok()) << r.describe(argv);
    EXPECT_EQ(package_status(), "install ok installed " QRL_PACKAGE_VERSION);
  } else {
    EXPECT_FALSE(r.ok()) << r.describe(argv);
    EXPECT_NE(r.output.find("depends on libkrb5-3 (>= 1.18)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(package_status(), "install ok installed " QRL_PACKAGE_VERSION);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Package, KerberosRelease,
    ::testing::Values(LibraryRelease{"release_1_17", "1.17-6", false},
                      LibraryRelease{"release_1_18", "1.18.3-6", true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- A login with the installed module --------------------------------------

TEST_F(ThrowawaySystem, LoginThroughGssServerDeliversThePac) {
  run_ok({"dpkg", "-i", kDeb});
  // The agent's client library comes with the agent, not with this package:
  // the stand-in takes its place in the module's run path.
  fs::create_directories(kvex_runpath_dir());
  fs::copy_file(kvex_path(), kvex_runpath_dir() + "/libkvex.so.0");

  Realm realm;
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const qrl_test::Krb5 krb5;
  GssServer server(realm);
  const CommandResult login = gss_login(realm, server);
  ASSERT_TRUE(login.ok()) << login.output;
  EXPECT_EQ(server.accepted(realm.user_principal()), 1U) << server.output();

  const TicketContents t = cached_ticket(krb5.ctx, realm.service_principal());
  ASSERT_EQ(t.pacs.size(), 1U) << "the KDC issued no PAC";
  const auto records = agent.wait_for_records(1);
  ASSERT_EQ(records.size(), 1U)
      << "the installed module delivered nothing; agent output:\n"
      << agent.output();
  expect_delivery_of(records[0], t, t.pacs[0], krb5.ctx);

  // The packaged check command finds the host in order.
  const std::string check = "/usr/sbin/qrl-pac-check";
  if (package_contents().files.count(check) != 0) {
    const CommandResult r = run_command({check});
    EXPECT_TRUE(r.ok()) << r.describe({check});
    EXPECT_NE(r.output.find("ok   module: qrl_pac.so loads"), std::string::npos)
        << r.output;
  }
}

} // namespace
} // namespace qrl_e2e
