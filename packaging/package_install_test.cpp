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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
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

// The lines the package's maintainer scripts printed (they start with
// "qrl-pac: "), from dpkg's or apt's output.
std::vector<std::string> script_lines(const std::string &output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // apt runs dpkg on a terminal, which ends lines with \r\n.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("qrl-pac: ", 0) == 0)
      out.push_back(line);
  }
  return out;
}

// The agent's client library in the module's run path (the stand-in, as the
// agent's package would put the real one there), or not.
void provide_client_library() {
  fs::create_directories(kvex_runpath_dir());
  fs::copy_file(kvex_path(), kvex_runpath_dir() + "/libkvex.so.0",
                fs::copy_options::overwrite_existing);
}
void remove_client_library() {
  fs::remove(kvex_runpath_dir() + "/libkvex.so.0");
}

const std::string kMissingClientLibrary =
    "qrl-pac: /usr/share/quorral/lib/libkvex.so.0 is missing: the Kerberos "
    "library cannot load qrl_pac.so, so logins here go on but no PAC reaches "
    "the directory agent; install the agent (it brings libkvex.so.0), then "
    "run qrl-pac-check";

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

// What dpkg's database (or apt's extended_states) says of each package
// through FIELDS, keyed by Package and Architecture: one line per field
// present. Only the fields an install or removal changes are kept; apt
// rewrites others (a Priority taken from its lists) of packages the test
// never touched.
using PackageState = std::map<std::string, std::string>;
PackageState package_states(const std::string &db,
                            const std::vector<std::string> &fields) {
  PackageState out;
  std::istringstream in(db);
  std::string name, arch, kept;
  const auto flush = [&] {
    if (!name.empty())
      out[name + ":" + arch] = kept;
    name.clear();
    arch.clear();
    kept.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      flush();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || line[0] == ' ')
      continue; // a continuation line of a long field
    const std::string field = line.substr(0, colon);
    const std::string value = line.substr(std::min(line.size(), colon + 2));
    if (field == "Package")
      name = value;
    else if (field == "Architecture")
      arch = value;
    if (std::find(fields.begin(), fields.end(), field) != fields.end())
      kept += (kept.empty() ? "" : ", ") + line;
  }
  flush();
  return out;
}

// The packages whose state differs, each with its fields before (-) and
// after (+); "" when none does. Only these, never the whole database.
std::string state_changes(const PackageState &before,
                          const PackageState &after) {
  std::set<std::string> names;
  for (const auto &[name, state] : before)
    names.insert(name);
  for (const auto &[name, state] : after)
    names.insert(name);
  std::string out;
  for (const auto &name : names) {
    const auto b = before.find(name);
    const auto a = after.find(name);
    const std::string was = b == before.end() ? "(not listed)" : b->second;
    const std::string is = a == after.end() ? "(not listed)" : a->second;
    if (was != is)
      out += "  " + name + "\n    - " + was + "\n    + " + is + "\n";
  }
  return out;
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
  // A host without the agent: the install goes through and says, in one
  // line, what that means and what to do.
  remove_client_library();
  const Contents contents = package_contents();
  std::set<std::string> new_dirs;
  for (const auto &d : contents.dirs)
    if (!fs::exists(d))
      new_dirs.insert(d);
  const auto before = changes();
  const std::string dpkg_db = "/var/lib/dpkg/status";
  const std::vector<std::string> dpkg_fields = {"Status", "Version"};
  const PackageState dpkg_before =
      package_states(read_file(dpkg_db), dpkg_fields);
  const std::string apt_states = "/var/lib/apt/extended_states";
  const std::vector<std::string> apt_fields = {"Auto-Installed"};
  const PackageState apt_before =
      fs::exists(apt_states) ? package_states(read_file(apt_states), apt_fields)
                             : PackageState{};

  const std::string installed = run_ok(c.install);
  EXPECT_EQ(script_lines(installed),
            std::vector<std::string>{kMissingClientLibrary})
      << installed;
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

  const std::string removed = run_ok(c.remove);
  EXPECT_EQ(script_lines(removed), std::vector<std::string>{}) << removed;
  EXPECT_EQ(package_status(), "") << "dpkg still knows the package";
  for (const auto &f : contents.files)
    EXPECT_FALSE(fs::exists(f)) << f << " left behind";
  for (const auto &d : new_dirs)
    EXPECT_FALSE(fs::exists(d)) << d << " (made by the install) left behind";
  // Every package is as it was: none installed, removed or marked by the
  // install and removal of this one.
  const std::string dpkg_changed = state_changes(
      dpkg_before, package_states(read_file(dpkg_db), dpkg_fields));
  EXPECT_TRUE(dpkg_changed.empty())
      << "packages in " << dpkg_db << " changed by the install and removal:\n"
      << dpkg_changed;
  if (fs::exists(apt_states)) {
    const std::string apt_changed = state_changes(
        apt_before, package_states(read_file(apt_states), apt_fields));
    EXPECT_TRUE(apt_changed.empty())
        << "packages in " << apt_states << " changed:\n"
        << apt_changed;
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

// --- What the maintainer scripts say -----------------------------------------

const std::string kPostinst = "/var/lib/dpkg/info/qrl-pac.postinst";
const std::string kPreinst = "/var/lib/dpkg/info/qrl-pac.preinst";

// On a host with the agent's client library, installing, upgrading (no
// process maps the module) and removing print nothing of the package's, and
// the scripts themselves print nothing at all.
TEST_F(ThrowawaySystem, MaintainerScriptsSayNothingOnAGoodHost) {
  provide_client_library();
  const std::string installed = run_ok({"dpkg", "-i", kDeb});
  (void)std::printf("[output] dpkg -i on a good host:\n%s", installed.c_str());
  EXPECT_EQ(script_lines(installed), std::vector<std::string>{}) << installed;
  const std::string again = run_ok({"dpkg", "-i", kDeb});
  EXPECT_EQ(script_lines(again), std::vector<std::string>{}) << again;
  for (const std::vector<std::string> &argv :
       std::vector<std::vector<std::string>>{
           {"sh", kPostinst, "configure", ""},
           {"sh", kPostinst, "configure", QRL_PACKAGE_VERSION},
           {"sh", kPreinst, "upgrade", QRL_PACKAGE_VERSION}}) {
    const CommandResult r = run_command(argv);
    EXPECT_TRUE(r.ok()) << r.describe(argv);
    EXPECT_EQ(r.output, "") << r.describe(argv);
  }
  const std::string purged = run_ok({"dpkg", "--purge", kPackage});
  EXPECT_EQ(script_lines(purged), std::vector<std::string>{}) << purged;
}

// `cmake --install` and the package write the same file: neither replaces
// the other's unseen. The build's install script of the module is run as
// `cmake --install` runs it (the build tree is read-only here).
TEST_F(ThrowawaySystem,
       CmakeInstallAndThePackageDoNotOverwriteEachOtherUnseen) {
#ifdef QRL_E2E_DEBIAN13
  GTEST_SKIP() << "cmake --install runs where the module is built; the "
                  "Debian 13 root has no build tree or cmake";
#endif
  provide_client_library();
  const std::string module = host_plugin_dir() + "/authdata/qrl_pac.so";
  const std::vector<std::string> cmake_install = {
      "cmake", "-P", build_dir() + "/pac_plugin/cmake_install.cmake"};
  const std::string by_hand = run_ok(cmake_install);
  EXPECT_EQ(by_hand.find("Debian package"), std::string::npos) << by_hand;
  ASSERT_TRUE(fs::is_regular_file(module)) << by_hand;

  const std::string installed = run_ok({"dpkg", "-i", kDeb});
  EXPECT_EQ(script_lines(installed),
            std::vector<std::string>{
                "qrl-pac: replacing " + module +
                ", which no package installed (a copy from cmake --install?); "
                "from now on install and remove it with apt only"})
      << installed;
  EXPECT_EQ(package_status(), "install ok installed " QRL_PACKAGE_VERSION);

  const std::string over = run_ok(cmake_install);
  (void)std::printf("[output] cmake --install over the package's module:\n%s",
                    over.c_str());
  std::string flat = std::regex_replace(over, std::regex("\\s+"), " ");
  EXPECT_NE(flat.find(module + " belongs to the Debian package qrl-pac, and "
                               "this install overwrites the package's file"),
            std::string::npos)
      << over;
  EXPECT_NE(flat.find("apt purge qrl-pac"), std::string::npos) << over;
}

// The installed README's way back to the package's files, after the module
// was overwritten: `apt install --reinstall` with the package's file. By
// name alone apt cannot reinstall a package installed from a file (it says
// it cannot download it, exits 0 and changes nothing).
TEST_F(ThrowawaySystem, ReinstallingAsTheReadmeSaysPutsThePackagesFileBack) {
  provide_client_library();
  const std::string readme =
      read_file(kExtracted + "/usr/share/doc/qrl-pac/README.md");
  EXPECT_NE(readme.find("apt install --reinstall ./qrl-pac_VERSION_ARCH.deb"),
            std::string::npos);
  EXPECT_EQ(readme.find("apt install --reinstall qrl-pac`"), std::string::npos)
      << "the README still gives the reinstall by name alone";
  run_ok({"apt-get", "install", "-y", kDeb});
  const std::string module = host_plugin_dir() + "/authdata/qrl_pac.so";
  const std::string packaged = read_file(module);
  {
    std::ofstream out(module, std::ios::trunc);
    out << "not the package's module\n";
  }
  const std::vector<std::string> by_name = {"apt", "install", "-y",
                                            "--reinstall", kPackage};
  const std::string name_only = run_ok(by_name);
  (void)std::printf("[output] apt install --reinstall qrl-pac:\n%s",
                    name_only.c_str());
  EXPECT_NE(read_file(module), packaged) << "apt reinstalled it by name";
  const std::vector<std::string> by_file = {"apt", "install", "-y",
                                            "--reinstall", kDeb};
  const std::string from_file = run_ok(by_file);
  (void)std::printf("[output] apt install --reinstall %s:\n%s", kDeb.c_str(),
                    from_file.c_str());
  EXPECT_EQ(read_file(module), packaged);
  EXPECT_EQ(run_ok({"dpkg", "--verify", kPackage}), "");
}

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
  // The agent's client library comes with the agent, not with this package:
  // the stand-in takes its place in the module's run path.
  provide_client_library();
  run_ok({"dpkg", "-i", kDeb});

  Realm realm;
  Agent agent;
  agent.start({"--allow-user", "nobody"});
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

  // The packaged check command finds the host in order, checked as root
  // and nobody: with --as, only as the users given, whatever services this
  // system has that accept tickets (without it the check would also check
  // as their users, whom this agent does not serve).
  const std::string check = "/usr/sbin/qrl-pac-check";
  if (package_contents().files.count(check) != 0) {
    const std::vector<std::string> argv = {check, "--as", "nobody"};
    const CommandResult r = run_command(argv);
    EXPECT_TRUE(r.ok()) << r.describe(argv);
    EXPECT_NE(
        r.output.find("ok   module: qrl_pac.so (qrl-pac " QRL_PACKAGE_VERSION),
        std::string::npos)
        << r.output;
  }
}

// The package of kDeb as a newer version: the same files, Version
// VERSION+upgrade1.
std::string upgraded_package() {
  const std::string tree = "/tmp/qrl-pac-upgrade";
  std::string deb = "/tmp/qrl-pac_" QRL_PACKAGE_VERSION "+upgrade1.deb";
  run_ok({"dpkg-deb", "-R", kDeb, tree});
  const std::string control = tree + "/DEBIAN/control";
  write_file(control, std::regex_replace(
                          read_file(control), std::regex("\nVersion: [^\n]+"),
                          "\nVersion: " QRL_PACKAGE_VERSION "+upgrade1"));
  run_ok({"dpkg-deb", "--root-owner-group", "-b", tree, deb});
  return deb;
}

// After an upgrade, a running service that accepted a login keeps the old
// module mapped until it restarts: the upgrade names it, with what to do,
// and nothing else.
TEST_F(ThrowawaySystem, UpgradeNamesTheRunningServicesThatMapTheOldModule) {
  provide_client_library();
  run_ok({"dpkg", "-i", kDeb});
  const std::string upgrade = upgraded_package();
  const std::string module = host_plugin_dir() + "/authdata/qrl_pac.so";

  Realm realm;
  Agent agent;
  agent.start();
  agent.point_clients_here();
  auto server = std::make_unique<GssServer>(realm);
  const CommandResult login = gss_login(realm, *server);
  ASSERT_TRUE(login.ok()) << login.output;
  const std::string maps =
      read_file("/proc/" + std::to_string(server->pid()) + "/maps");
  ASSERT_NE(maps.find(module), std::string::npos)
      << "gss-server does not map the module after a login";

  const std::string upgraded = run_ok({"dpkg", "-i", upgrade});
  (void)std::printf("[output] dpkg -i of a newer version with gss-server "
                    "running (pid %d):\n%s",
                    static_cast<int>(server->pid()), upgraded.c_str());
  EXPECT_EQ(package_status(),
            "install ok installed " QRL_PACKAGE_VERSION "+upgrade1");
  const std::vector<std::string> lines = script_lines(upgraded);
  ASSERT_EQ(lines.size(), 1U) << upgraded;
  const std::string prefix =
      "qrl-pac: process " + std::to_string(server->pid()) + " (gss-server ";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0U) << lines[0];
  const std::string suffix = ") still maps the old qrl_pac.so: restart it "
                             "to load the new module";
  EXPECT_TRUE(lines[0].size() > suffix.size() &&
              lines[0].compare(lines[0].size() - suffix.size(), suffix.size(),
                               suffix) == 0)
      << lines[0];

  // Restarted, it maps the new file, and the script has nothing to say.
  server.reset();
  server = std::make_unique<GssServer>(realm);
  const CommandResult again = gss_login(realm, *server);
  ASSERT_TRUE(again.ok()) << again.output;
  const std::vector<std::string> argv = {"sh", kPostinst, "configure",
                                         QRL_PACKAGE_VERSION};
  const CommandResult r = run_command(argv);
  EXPECT_TRUE(r.ok()) << r.describe(argv);
  EXPECT_EQ(r.output, "") << r.describe(argv);
}

} // namespace
} // namespace qrl_e2e
