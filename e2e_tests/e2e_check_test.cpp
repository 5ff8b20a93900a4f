// qrl-pac-check run as a child in the plug-in namespace: a host where
// everything is right, and hosts broken in each way it must name (module
// file, agent's client library, agent, a service user's access), with the
// stand-in agent as the agent.
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;

// One line of the check's output: its status word and what follows the
// check's name.
struct Line {
  std::string status; // ok, FAIL or skip; empty when the line is missing
  std::string text;
};

struct Report {
  CommandResult run;
  std::map<std::string, Line> lines; // by check name

  // Returns -1 when the run has no exit code, because its status is negative or a signal ended it,
  // so a crash matches none of the codes the tests expect (0, 1 and 2).
  int exit_code() const {
    return run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status)
                                                    : -1;
  }
  // A check that printed no line gives an empty status, so a comparison with ok, FAIL or skip
  // fails in the test instead of throwing here.
  Line line(const std::string &check) const {
    const auto it = lines.find(check);
    return it == lines.end() ? Line{} : it->second;
  }
};

// Runs the check (after prefix, e.g. a command that changes the user) with
// more environment.
Report run_check(const std::vector<std::string> &args = {},
                 const std::vector<std::string> &env = {},
                 const std::vector<std::string> &prefix = {}) {
  // The prefix must come first: it is the command that is run, and it in turn starts the check
  // with args as its arguments.
  std::vector<std::string> argv = prefix;
  argv.emplace_back(QRL_CHECK_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  Report r;
  r.run = run_command(argv, "", 60000, env);
  std::istringstream in(r.run.output);
  // "FAIL  module: undefined symbol: x" gives status FAIL, name "module" and text "undefined
  // symbol: x": the spaces after the status are skipped, and the first ": " ends the name, so
  // later ones stay in the text. Lines with another first word, such as "result: ...", are not
  // stored, and tests look for those in run.output. If a name appears twice, the last line counts.
  for (std::string text; std::getline(in, text);) {
    const size_t space = text.find(' ');
    const std::string status = text.substr(0, space);
    if (space == std::string::npos ||
        (status != "ok" && status != "FAIL" && status != "skip"))
      continue;
    const size_t start = text.find_first_not_of(' ', space);
    const size_t colon = text.find(": ", start);
    if (colon == std::string::npos)
      continue;
    r.lines[text.substr(start, colon - start)] = {status,
                                                  text.substr(colon + 2)};
  }
  return r;
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string installed_module() {
  return host_plugin_dir() + "/authdata/qrl_pac.so";
}
std::string installed_kvex() { return kvex_runpath_dir() + "/libkvex.so.0"; }

// The agent's own directory is private (0700); service users need to reach
// the socket in it.
void open_socket_dir(const std::string &socket_path) {
  // Replaces the mode with 0755: others may list and enter the directory but not change it. The
  // socket's own mode still decides who can connect.
  fs::permissions(fs::path(socket_path).parent_path(),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
}

uid_t uid_of(const char *user) {
  const passwd *pw = getpwnam(user);
  if (pw == nullptr)
    throw std::runtime_error(std::string("no user ") + user + " on this host");
  return pw->pw_uid;
}

// A socket file with nothing listening on it, as a stopped agent leaves.
void make_stale_socket(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the file, nothing here calls listen, and close leaves the file in place, so a
  // later connect finds a socket and gets ECONNREFUSED. The outcome is kept in bound so that fd is
  // closed before a failure is thrown.
  const bool bound =
      fd >= 0 &&
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  if (fd >= 0)
    close(fd);
  if (!bound)
    throw std::runtime_error("cannot make a socket at " + path);
}

// In this process's mount namespace, /etc/group gets one more group whose
// only member is `member` (a supplementary group, as initgroups gives it).
class ExtraGroup {
public:
  explicit ExtraGroup(const std::string &member) {
    // Takes the first group id from 4200 up that no group uses, so the new line cannot clash with
    // an existing group.
    for (gid_ = 4200; getgrgid(gid_) != nullptr; ++gid_) {
    }
    const std::string copy = dir_ / "group";
    // With gid 4200 and member www-data the added line is "qrl-check:x:4200:www-data".
    write_file(copy, read_file("/etc/group") + "qrl-check:x:" +
                         std::to_string(gid_) + ":" + member + "\n");
    // Mode 0644, because programs running as other users must be able to look groups up in the
    // copy.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
    // The bind mount shows the copy in place of /etc/group without changing the host's file, so
    // the caller must already be in its own mount namespace, as Check::SetUp arranges. If it
    // fails, the constructor throws and the destructor does not run, so nothing is unmounted.
    if (mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind-mount a copy over /etc/group");
  }
  // Runs before dir_ is destroyed, so the mount is taken away before the directory that holds the
  // copy. MNT_DETACH lets the unmount succeed even while some process still has the file open.
  ~ExtraGroup() { umount2("/etc/group", MNT_DETACH); }
  ExtraGroup(const ExtraGroup &) = delete;
  ExtraGroup &operator=(const ExtraGroup &) = delete;
  gid_t gid() const { return gid_; }

private:
  TempDir dir_{"qrl-group"};
  gid_t gid_ = 0;
};

class Check : public ::testing::Test {
protected:
  // Agent::point_clients_here sets QRL_KVEX_SOCKET in this process, so a value left by an earlier
  // test or by the calling shell must be cleared, or the check would inherit it. A skip here also
  // keeps the test body from running.
  void SetUp() override {
    unsetenv("QRL_KVEX_SOCKET");
    unsetenv("QRL_KVEX_TIMEOUT_MS");
    unsetenv("QRL_KVEX_AGENT_USER");
    const std::string why = enter_plugin_namespace();
    if (!why.empty())
      GTEST_SKIP() << why;
  }
};

TEST_F(Check, GoodHostPassesEveryCheckAsRootAndAsServiceUsers) {
  Agent agent;
  agent.start({"--allow-user", "www-data", "--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data", "--as", "nobody"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  for (const char *check :
       {"plug-in directory", "module", "agent session as root",
        "agent session as www-data", "agent session as nobody"})
    EXPECT_EQ(r.line(check).status, "ok") << check << "\n" << r.run.output;
  // The directory is the one compiled into the library, and the line names
  // the library file it came from.
  const std::string dir = r.line("plug-in directory").text;
  // The space after the path pins its end, so a longer path that merely starts with it does not
  // match.
  EXPECT_TRUE(has(dir, host_plugin_dir() + "/authdata ")) << dir;
  EXPECT_TRUE(has(dir, "libkrb5.so.3")) << dir;
  EXPECT_TRUE(has(r.line("module").text, "from " + installed_kvex()))
      << r.run.output;
  EXPECT_TRUE(has(r.line("agent session as www-data").text,
                  "uid " + std::to_string(uid_of("www-data"))))
      << r.run.output;
  EXPECT_TRUE(has(r.run.output, "result: logins accepted here reach the agent"))
      << r.run.output;
  // The sessions deliver nothing.
  EXPECT_TRUE(agent.records_after().empty()) << agent.output();
}

// A copy of the host's libkrb5 whose compiled-in authorization-data plug-in
// directory is changed to another path of the same length: the library then
// loads its modules from there, and so must the check look there.
TEST_F(Check, PluginDirectoryIsTheOneCompiledIntoTheLibraryInUse) {
  Dl_info info{};
  // Finds the libkrb5 file loaded into this process from the address of one of its functions;
  // dladdr returns 0 on failure.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&krb5_init_context), &info), 0);
  std::string bytes = read_file(info.dli_fname);
  const std::string host_dir = host_plugin_dir() + "/authdata";
  // The terminating null is part of the search, so a longer string that only begins with this path
  // does not match.
  const size_t at = bytes.find(host_dir + '\0');
  ASSERT_NE(at, std::string::npos) << info.dli_fname;

  TempDir tmp("qrl-krb5");
  const std::string tail = "/krb5/plugins/authdata";
  // The path needs room for the temp dir, a slash, at least one filler letter and the tail. With a
  // host_dir of 47 characters and a temp path of 20, the filler is 47 - 20 - 1 - 22 = 4 letters.
  if (tmp.path().size() + 1 + tail.size() >= host_dir.size())
    GTEST_SKIP() << "the temp dir's path is too long to stand in for "
                 << host_dir;
  const std::string dir =
      tmp.path() + "/" +
      std::string(host_dir.size() - tmp.path().size() - 1 - tail.size(), 'l') +
      tail;
  ASSERT_EQ(dir.size(), host_dir.size());
  // Replacing the path by one of equal length keeps every offset in the library, and the string's
  // terminator, where they were.
  bytes.replace(at, dir.size(), dir);
  fs::create_directories(tmp / "lib");
  write_file(tmp / "lib/libkrb5.so.3", bytes);
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + (tmp / "lib")};

  // The new directory does not exist yet, so this run must fail and name it, which shows that the
  // check takes the path from the copied library. It is created only for the second run.
  const Report before = run_check({}, env);
  const Line missing = before.line("plug-in directory");
  EXPECT_EQ(missing.status, "FAIL") << before.run.output;
  EXPECT_TRUE(has(missing.text,
                  dir + " (compiled into " + (tmp / "lib/libkrb5.so.3") + ")"))
      << before.run.output;

  Agent agent;
  agent.start();
  agent.point_clients_here();
  fs::create_directories(dir);
  fs::copy_file(installed_module(), dir + "/qrl_pac.so");
  const Report after = run_check({}, env);
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
  EXPECT_TRUE(has(after.line("plug-in directory").text, dir + " "))
      << after.run.output;
}

TEST_F(Check, PlainUserChecksAsItself) {
  Agent agent;
  agent.start({"--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  // setpriv changes the user before the check starts, and --clear-groups drops root's
  // supplementary groups, which the check would otherwise keep.
  const Report r = run_check(
      {}, {},
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_EQ(r.line("agent session as nobody").status, "ok") << r.run.output;
  // Plug-in directory, module and one session: there is no session line for root or anybody else.
  EXPECT_EQ(r.lines.size(), 3U) << r.run.output;
}

// --- The module file
// ----------------------------------------------------------

enum class ModuleFault {
  missing,
  stale_copy_beside,
  world_writable,
  not_a_module,
  other_name,
  other_type
};

struct ModuleCase {
  const char *name;
  ModuleFault fault;
  // The line that must say FAIL. When it is "plug-in directory", the module line is expected to
  // say skip; otherwise this and module_status describe the same line.
  const char *failing_check;
  const char *fact;
  const char *module_status; // what the module line says then
};

class ModuleFile : public Check,
                   public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleFile, IsNamedAsTheFailure) {
  const ModuleCase &c = GetParam();
  const std::string module = installed_module();
  const auto replace_with = [&](const std::string &file) {
    // Without overwrite_existing, copy_file would throw, since a module is already in place.
    fs::copy_file(file, module, fs::copy_options::overwrite_existing);
  };
  switch (c.fault) {
  case ModuleFault::missing:
    fs::remove(module);
    break;
  case ModuleFault::stale_copy_beside:
    fs::copy_file(module, module + ".dpkg-old");
    break;
  case ModuleFault::world_writable:
    fs::permissions(module, fs::perms::others_write | fs::perms::group_write,
                    fs::perm_options::add);
    break;
  case ModuleFault::not_a_module:
    replace_with(kvex_path());
    break;
  case ModuleFault::other_name:
    replace_with(QRL_FIXTURE_OTHER_NAME);
    break;
  case ModuleFault::other_type:
    replace_with(QRL_FIXTURE_OTHER_TYPE);
    break;
  }
  // A working agent rules out the session as the cause of exit code 1.
  Agent agent;
  agent.start();
  agent.point_clients_here();

  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line failing = r.line(c.failing_check);
  EXPECT_EQ(failing.status, "FAIL") << r.run.output;
  EXPECT_TRUE(has(failing.text, c.fact)) << r.run.output;
  EXPECT_EQ(r.line("module").status, c.module_status) << r.run.output;
  EXPECT_TRUE(has(r.run.output, "result: logins accepted here do not all"))
      << r.run.output;
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores, and they must differ within the suite.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModuleFile,
    ::testing::Values(
        ModuleCase{"Missing", ModuleFault::missing, "plug-in directory",
                   "holds no qrl_pac.so", "skip"},
        ModuleCase{"StaleCopyBeside", ModuleFault::stale_copy_beside, "module",
                   "qrl_pac.so.dpkg-old, whose table is named "
                   "qrl_pac too",
                   "FAIL"},
        ModuleCase{"WritableByOthers", ModuleFault::world_writable,
                   "plug-in directory", "writable by group or others", "skip"},
        ModuleCase{"NotAModule", ModuleFault::not_a_module, "module",
                   "no table authdata_client_0", "FAIL"},
        ModuleCase{"OtherModulesTable", ModuleFault::other_name, "module",
                   "named 'qrl_pac_old'", "FAIL"},
        ModuleCase{"ClaimsNoPac", ModuleFault::other_type, "module",
                   "claims types [1]", "FAIL"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The agent's client library
// -----------------------------------------------

TEST_F(Check, MissingClientLibraryIsTheLoadersMessageAndWhatItMeans) {
  fs::remove(installed_kvex());
  ASSERT_FALSE(fs::exists(installed_kvex()));
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  // The loader's own message, then what it means for the host.
  for (const char *fact :
       {"libkvex.so.0: cannot open shared object file", "at every accept",
        "logins go on and nothing is delivered", "loader assertion",
        "glibc 2.36", "only on hosts that have the agent"})
    EXPECT_TRUE(has(module.text, fact)) << fact << "\n" << r.run.output;
  // The module could not be loaded, so no session is tried.
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
}

TEST_F(Check, ClientLibraryWithoutTheSessionFunctionsIsAnUnresolvedSymbol) {
  PluginSetup setup;
  setup.kvex = QRL_FIXTURE_SHORT_KVEX;
  // SetUp has already entered a namespace with the usual files; this second call puts in the
  // client library set above. A failure is asserted, not skipped, because the same step has just
  // worked in SetUp.
  const std::string why = enter_plugin_namespace(setup);
  ASSERT_TRUE(why.empty()) << why;
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("module").status, "FAIL") << r.run.output;
  // The library file is found this time, but a symbol in it is not. "qrl" is only the start of the
  // name, so the test does not depend on which function is missed first.
  EXPECT_TRUE(has(r.line("module").text, "undefined symbol: qrl"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
}

// --- The agent
// ----------------------------------------------------------------

enum class AgentState { absent, stale_socket, stalled, other_owner };

struct AgentCase {
  const char *name;
  AgentState state;
  const char *result; // the client library's result, by name
};

class AgentUnreachable : public Check,
                         public ::testing::WithParamInterface<AgentCase> {};

TEST_P(AgentUnreachable, SessionLineShowsTheLibrarysResult) {
  const AgentCase &c = GetParam();
  TempDir dir("qrl-check");
  // Declared outside the switch so that an agent started in one of the cases is still alive when
  // run_check runs after it.
  std::unique_ptr<Agent> agent;
  std::unique_ptr<StalledAgent> stalled;
  std::vector<std::string> env;
  switch (c.state) {
  case AgentState::absent:
    // No file is created at this path, so connecting to it fails with ENOENT.
    env.push_back("QRL_KVEX_SOCKET=" + (dir / "kvex.sock"));
    break;
  case AgentState::stale_socket:
    make_stale_socket(dir / "kvex.sock");
    env.push_back("QRL_KVEX_SOCKET=" + (dir / "kvex.sock"));
    break;
  case AgentState::stalled:
    stalled =
        std::make_unique<StalledAgent>(StalledAgent::Mode::accepts_never_reads);
    env.push_back("QRL_KVEX_SOCKET=" + stalled->socket_path());
    // This agent accepts and never reads, so the client has to give up by itself; the short
    // timeout keeps the test quick.
    env.emplace_back("QRL_KVEX_TIMEOUT_MS=100");
    break;
  case AgentState::other_owner:
    // A working agent, but the client library expects another user's.
    agent = std::make_unique<Agent>();
    agent->start();
    env.push_back("QRL_KVEX_SOCKET=" + agent->socket_path());
    env.emplace_back("QRL_KVEX_AGENT_USER=nobody");
    break;
  }
  const Report r = run_check({}, env);
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  // The first two checks do not depend on the agent and must still pass, which pins the failure to
  // the session.
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
  const Line session = r.line("agent session as root");
  EXPECT_EQ(session.status, "FAIL") << r.run.output;
  EXPECT_TRUE(has(session.text, c.result)) << r.run.output;
  if (c.state == AgentState::stalled) {
    EXPECT_TRUE(has(session.text, "deadline")) << r.run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, AgentUnreachable,
    ::testing::Values(
        AgentCase{"Absent", AgentState::absent, "-ENOENT"},
        AgentCase{"StaleSocket", AgentState::stale_socket, "-ECONNREFUSED"},
        AgentCase{"Stalled", AgentState::stalled, "-ETIMEDOUT"},
        AgentCase{"OtherOwner", AgentState::other_owner, "-EPERM"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- --as: service users
// --------------------------------------------------------

TEST_F(Check, AsUserGetsTheUsersGroupsAndIsRefusedWhereTheyAreNotEnough) {
  // The socket is root's and one group's, 0660, and the agent serves that
  // group; www-data is in it only as a supplementary member, which
  // initgroups gives it; nobody is not in it.
  const ExtraGroup group("www-data");
  // group is declared before agent, so the entry exists when the agent starts and is removed only
  // after the agent has been destroyed.
  const std::string gid = std::to_string(group.gid());
  Agent agent;
  agent.start({"--socket-mode", "0660", "--group", gid, "--allow-group", gid});
  // With the directory opened, the socket's 0660 mode is what decides who can connect.
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data", "--as", "nobody"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line www = r.line("agent session as www-data");
  EXPECT_EQ(www.status, "ok") << r.run.output;
  // The group's name in the line shows that the supplementary groups were set; without them
  // www-data would be kept out like nobody.
  EXPECT_TRUE(has(www.text, "qrl-check")) << "its groups\n" << r.run.output;
  const Line nobody = r.line("agent session as nobody");
  EXPECT_EQ(nobody.status, "FAIL") << r.run.output;
  // The socket's mode keeps nobody out (EACCES); the agent's refusal socket
  // then tells the library that it does not serve nobody.
  EXPECT_TRUE(has(nobody.text, "-ECONNABORTED")) << r.run.output;
}

TEST_F(Check, AsUserThatCannotReadTheModuleFails) {
  // Mode 0600: root can still read the module and pass its own session, while www-data cannot.
  fs::permissions(installed_module(),
                  fs::perms::owner_read | fs::perms::owner_write);
  Agent agent;
  // www-data is allowed here, so a refusal by the agent cannot be the reason for its failure.
  agent.start({"--allow-user", "www-data"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line www = r.line("agent session as www-data");
  EXPECT_EQ(www.status, "FAIL") << r.run.output;
  EXPECT_TRUE(has(www.text, "cannot read " + installed_module()))
      << r.run.output;
}

TEST_F(Check, AgentRefusingAUserIsNamedWithWhatToDo) {
  // By default the agent serves root alone, on a socket that anyone may
  // reach.
  Agent refusing;
  refusing.start();
  open_socket_dir(refusing.socket_path());
  refusing.point_clients_here();
  const Report r = run_check({"--as", "www-data"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line www = r.line("agent session as www-data");
  EXPECT_EQ(www.status, "FAIL") << r.run.output;
  EXPECT_TRUE(has(www.text, "-ECONNABORTED")) << r.run.output;
  EXPECT_TRUE(has(www.text, "allow list")) << r.run.output;
  refusing.stop();

  // The same host with www-data on the list passes, so the list alone made the difference.
  // point_clients_here overwrites the first agent's socket path, which the check would otherwise
  // still inherit.
  Agent allowing;
  allowing.start({"--allow-user", "www-data"});
  open_socket_dir(allowing.socket_path());
  allowing.point_clients_here();
  const Report after = run_check({"--as", "www-data"});
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
}

// --- The command line
// ---------------------------------------------------------

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  bool as_nobody;
  // 0 for help and 2 for a wrong command line, as distinct from the 1 that a failed check gives.
  int exit_code;
  const char *says;
};

class Usage : public Check, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsRefusedBeforeAnyCheck) {
  const UsageCase &c = GetParam();
  // An empty prefix starts the tool directly, as the test's own user; the case that expects "--as
  // needs root" has to run as nobody.
  const std::vector<std::string> prefix =
      c.as_nobody
          ? std::vector<std::string>{"setpriv", "--reuid=nobody",
                                     "--regid=nogroup", "--clear-groups"}
          : std::vector<std::string>{};
  const Report r = run_check(c.args, {}, prefix);
  EXPECT_EQ(r.exit_code(), c.exit_code) << r.run.output;
  EXPECT_TRUE(has(r.run.output, c.says)) << r.run.output;
  // The absence of any status line shows that the arguments were answered or rejected before a
  // check began.
  EXPECT_TRUE(r.lines.empty()) << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Usage,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, false, 0, "--as USER"},
        UsageCase{
            "AsWithoutRoot", {"--as", "root"}, true, 2, "--as needs root"},
        UsageCase{"AsWithoutUser", {"--as"}, false, 2, "needs a user name"},
        UsageCase{"AsUnknownUser",
                  {"--as", "no-such-user-qrl"},
                  false,
                  2,
                  "no user named 'no-such-user-qrl'"},
        UsageCase{"UnknownOption",
                  {"--verbose"},
                  false,
                  2,
                  "unknown argument '--verbose'"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
