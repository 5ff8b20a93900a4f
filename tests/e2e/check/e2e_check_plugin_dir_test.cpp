// The check "plug-in directory": the directory compiled into the libkrb5 in
// use, and files and trees there that someone other than root could change
// (nothing there is then loaded).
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

// A copy of the host's libkrb5 whose compiled-in authorization-data plug-in
// directory is changed to another path of the same length: the library then
// loads its modules from there, and so must the check look there.
TEST_F(Check, PluginDirectoryIsTheOneCompiledIntoTheLibraryInUse) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&krb5_init_context), &info), 0);
  std::string bytes = read_file(info.dli_fname);
  const std::string host_dir = host_plugin_dir() + "/authdata";
  const size_t at = bytes.find(host_dir + '\0');
  ASSERT_NE(at, std::string::npos) << info.dli_fname;

  TempDir tmp("qrl-krb5");
  const std::string tail = "/krb5/plugins/authdata";
  if (tmp.path().size() + 1 + tail.size() >= host_dir.size())
    GTEST_SKIP() << "the temp dir's path is too long to stand in for "
                 << host_dir;
  const std::string dir =
      tmp.path() + "/" +
      std::string(host_dir.size() - tmp.path().size() - 1 - tail.size(), 'l') +
      tail;
  ASSERT_EQ(dir.size(), host_dir.size());
  bytes.replace(at, dir.size(), dir);
  fs::create_directories(tmp / "lib");
  write_file(tmp / "lib/libkrb5.so.3", bytes);
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + (tmp / "lib")};

  const Report before = run_check({}, env);
  const Line missing = before.line("plug-in directory");
  EXPECT_EQ(missing.status, "FAIL") << before.run.output;
  EXPECT_THAT(missing.text, HasSubstr(dir + " (compiled into " +
                                      (tmp / "lib/libkrb5.so.3") + ")"))
      << before.run.output;

  Agent agent;
  agent.start();
  agent.point_clients_here();
  fs::create_directories(dir);
  fs::copy_file(installed_module(), dir + "/qrl_pac.so");
  // Service users must be able to reach it.
  fs::permissions(tmp.path(), fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  const Report after = run_check({}, env);
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
  EXPECT_THAT(after.line("plug-in directory").text, HasSubstr(dir + " "))
      << after.run.output;
}

// --- Files that only root may change (nothing else is run)
// -----------------------------

void chown_to_nobody(const std::string &path) {
  if (lchown(path.c_str(), nobody(), static_cast<gid_t>(-1)) != 0)
    throw std::runtime_error("cannot chown " + path);
}

enum class Untrusted {
  user_owned_file,     // a user's file with a constructor beside the module
  root_owned_copy,     // root's file with a table named qrl_pac, read only
  symlink_to_user_dir, // qrl_pac.so -> a directory a user owns
  user_owned_parent,   // a user owns the directory above the plug-in one
  fifo,                // a FIFO in the directory
  device,              // a character device in the directory
  marking_module,      // control: the marking file as qrl_pac.so is loaded
};

struct UntrustedCase {
  const char *name;
  Untrusted kind;
  const char *failing_check;
  const char *fact;
  bool ran; // whether the marking constructor ran (as root)
};

class UntrustedFile : public Check,
                      public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedFile, IsAFailAndNothingUncheckedRuns) {
  const UntrustedCase &c = GetParam();
  const std::string dir = host_plugin_dir() + "/authdata";
  TempDir elsewhere("qrl-check-user");
  fs::permissions(elsewhere.path(),
                  fs::perms::group_exec | fs::perms::others_exec |
                      fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  const std::string mark = elsewhere / "ran";
  switch (c.kind) {
  case Untrusted::user_owned_file:
    fs::copy_file(QRL_FIXTURE_MARKING, dir + "/helper.so");
    chown_to_nobody(dir + "/helper.so");
    break;
  case Untrusted::root_owned_copy:
    fs::copy_file(QRL_FIXTURE_MARKING, dir + "/helper.so");
    break;
  case Untrusted::symlink_to_user_dir: {
    const std::string user_dir = elsewhere / "lib";
    fs::create_directory(user_dir);
    fs::copy_file(installed_module(), user_dir + "/qrl_pac.so");
    chown_to_nobody(user_dir);
    fs::remove(installed_module());
    fs::create_symlink(user_dir + "/qrl_pac.so", installed_module());
    break;
  }
  case Untrusted::user_owned_parent:
    chown_to_nobody(host_plugin_dir());
    break;
  case Untrusted::fifo:
    if (mkfifo((dir + "/pipe").c_str(), 0644) != 0)
      FAIL() << "mkfifo: " << std::strerror(errno);
    break;
  case Untrusted::device:
    if (mknod((dir + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
      FAIL() << "mknod: " << std::strerror(errno);
    break;
  case Untrusted::marking_module:
    fs::copy_file(QRL_FIXTURE_MARKING, installed_module(),
                  fs::copy_options::overwrite_existing);
    break;
  }
  Agent agent;
  agent.start();
  agent.point_clients_here();

  const Report r = run_check({}, {"QRL_FIXTURE_MARK=" + mark});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line failing = r.line(c.failing_check);
  EXPECT_EQ(failing.status, "FAIL") << r.run.output;
  EXPECT_THAT(failing.text, HasSubstr(c.fact)) << c.fact << "\n"
                                               << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr("result: ")) << "it finished\n"
                                                   << r.run.output;
  if (c.ran) {
    EXPECT_EQ(read_file(mark), "0\n") << r.run.output;
  } else {
    EXPECT_FALSE(fs::exists(mark))
        << "the check ran the file's constructor as uid " << read_file(mark)
        << "\n"
        << r.run.output;
  }
  if (std::string(c.failing_check) == "plug-in directory") {
    EXPECT_EQ(r.line("module").status, "skip") << r.run.output;
    EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedFile,
    ::testing::Values(
        UntrustedCase{"UserOwnedFileWithAConstructor",
                      Untrusted::user_owned_file, "plug-in directory",
                      "helper.so is owned by uid 65534 (nobody), not root",
                      false},
        UntrustedCase{"RootOwnedCopyIsReadNotLoaded",
                      Untrusted::root_owned_copy, "module",
                      "also holds helper.so, whose table is named qrl_pac "
                      "too (read from the file, not loaded)",
                      false},
        UntrustedCase{"SymlinkIntoAUsersDirectory",
                      Untrusted::symlink_to_user_dir, "plug-in directory",
                      "/lib is owned by uid 65534 (nobody), not root", false},
        UntrustedCase{"UserOwnedParentDirectory", Untrusted::user_owned_parent,
                      "plug-in directory",
                      "/krb5/plugins is owned by uid 65534 (nobody), not root",
                      false},
        UntrustedCase{"Fifo", Untrusted::fifo, "plug-in directory",
                      "pipe is a FIFO: the library opens every file there at "
                      "each accept, and opening a FIFO waits for a writer",
                      false},
        UntrustedCase{"Device", Untrusted::device, "plug-in directory",
                      "null is a device", false},
        UntrustedCase{"MarkingModuleIsLoadedAsTheModule",
                      Untrusted::marking_module, "module", "session functions",
                      true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Trees that others could write to (nothing there is loaded)
// --------------------

enum class Tree {
  sticky_plugin_dir,  // the directory itself 1777, like /tmp, all root's
  dangling_into_tmp,  // a link into a sticky directory, to nothing there
  missing_dir_on_way, // a link whose target's directory is not there
  roots_file_via_tmp, // control: a link to root's library in a sticky dir
};

struct TreeCase {
  const char *name;
  Tree tree;
  const char *status; // of the plug-in directory line
  std::vector<std::string> facts;
};

class PluginTree : public Check,
                   public ::testing::WithParamInterface<TreeCase> {};

// Each of these let any local user run code as root in every service once
// she acts: each is a FAIL by itself, before anything is loaded.
TEST_P(PluginTree, WhereOthersCouldAddWhatIsLoadedIsAFail) {
  const TreeCase &c = GetParam();
  // A directory like /tmp: root's, sticky, writable by all.
  TempDir tmp("qrl-check-tree");
  const std::string shared = tmp / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string link = plugin_dir() + "/helper.so";
  switch (c.tree) {
  case Tree::sticky_plugin_dir:
    ASSERT_EQ(chmod(plugin_dir().c_str(), 01777), 0);
    break;
  case Tree::dangling_into_tmp:
    fs::create_symlink(shared + "/helper.so", link);
    break;
  case Tree::missing_dir_on_way:
    fs::create_symlink(shared + "/lib/helper.so", link);
    break;
  case Tree::roots_file_via_tmp:
    // A shared library with no table: the library loads it and passes over
    // it.
    fs::copy_file(QRL_FIXTURE_PLAIN, shared + "/helper.so");
    fs::create_symlink(shared + "/helper.so", link);
    break;
  }
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  const Line dir = r.line("plug-in directory");
  EXPECT_EQ(dir.status, c.status) << r.run.output;
  for (std::string fact : c.facts) {
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"SHARED", shared},
          {"DIR", plugin_dir()}})
      for (size_t at = fact.find(from); at != std::string::npos;
           at = fact.find(from))
        fact.replace(at, from.size(), to);
    EXPECT_THAT(dir.text, HasSubstr(fact)) << r.run.output;
  }
  if (std::string(c.status) == "FAIL") {
    EXPECT_EQ(r.exit_code(), 1) << r.run.output;
    EXPECT_EQ(r.line("module").status, "skip") << r.run.output;
    EXPECT_EQ(r.line("first accept").status, "skip") << r.run.output;
  } else {
    EXPECT_EQ(r.exit_code(), 0) << r.run.output;
    EXPECT_EQ(r.line("first accept").status, "ok") << r.run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PluginTree,
    ::testing::Values(
        TreeCase{
            "StickyWorldWritablePluginDirectory",
            Tree::sticky_plugin_dir,
            "FAIL",
            {"DIR is writable by any local user (mode 1777)",
             "can add one and run code as root in every service",
             "what to do: make it writable by root alone (chmod 0755 DIR)"}},
        TreeCase{"DanglingLinkIntoAStickyDirectory",
                 Tree::dangling_into_tmp,
                 "FAIL",
                 {"DIR/helper.so is a symlink to SHARED/helper.so, and "
                  "SHARED/helper.so does not exist",
                  "any local user (SHARED is mode 1777) can create it",
                  "what to do: remove the link (rm DIR/helper.so)"}},
        TreeCase{"LinkWhoseTargetsDirectoryIsMissing",
                 Tree::missing_dir_on_way,
                 "FAIL",
                 {"DIR/helper.so is a symlink to SHARED/lib/helper.so, and "
                  "SHARED/lib (on its way) does not exist",
                  "any local user (SHARED is mode 1777) can create it"}},
        TreeCase{"LinkToRootsFileThroughAStickyDirectoryPasses",
                 Tree::roots_file_via_tmp,
                 "ok",
                 {"only root can change it, the 1 other file there"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
