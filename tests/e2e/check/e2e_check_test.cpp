// qrl-pac-check run as a child in the plug-in namespace: a host where
// everything is right, and hosts broken in each way it must name (module
// file, agent's client library, agent, a service user's access), with the
// stand-in agent as the agent.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

#include "check_run.h"
#include "e2e_support.h"

namespace qrl_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using Line = CheckLine;
using Report = CheckRun;

// Runs the check (after prefix, e.g. a command that changes the user) with
// more environment.
Report run_check(const std::vector<std::string> &args = {},
                 const std::vector<std::string> &env = {},
                 const std::vector<std::string> &prefix = {}) {
  // This wrapper takes env before prefix, while run_check_tool takes prefix before env. Both are
  // vectors of strings, so swapped arguments would still compile and the command would run with
  // the wrong meaning.
  Report r = run_check_tool(args, prefix, env, 60000);
  // QRL_CHECK_TEST_SHOW=1 prints every run's output (for the README's
  // examples).
  if (std::getenv("QRL_CHECK_TEST_SHOW") != nullptr)
    std::printf("--- %s\n%s",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                r.run.output.c_str());
  return r;
}

// Tests delete, overwrite and chmod this path, so use it only after SetUp has entered the plug-in
// namespace.
std::string installed_module() {
  return host_plugin_dir() + "/authdata/qrl_pac.so";
}
std::string installed_kvex() { return kvex_runpath_dir() + "/libkvex.so.0"; }

// The agent's own directory is private (0700); service users need to reach
// the socket in it.
void open_socket_dir(const std::string &socket_path) {
  // Without a perm_options argument the mode is replaced, not extended: the directory ends as
  // 0755. Only the directory is opened; the socket's own mode and the agent's allow list still
  // decide who is served, which the --as tests depend on.
  fs::permissions(fs::path(socket_path).parent_path(),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
}

// The uid is copied out at once because getpwnam returns a static buffer that the next lookup may
// overwrite. A null result throws, so a missing account ends the test with its name instead of
// comparing against a made-up uid.
uid_t uid_of(const char *user) {
  const passwd *pw = getpwnam(user);
  if (pw == nullptr)
    throw std::runtime_error(std::string("no user ") + user + " on this host");
  return pw->pw_uid;
}

// A socket file with nothing listening on it, as a stopped agent leaves.
void make_stale_socket(const std::string &path) {
  // Value-initialised so that the bytes after the path are zero; bind is given the size of the
  // whole structure.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound =
      fd >= 0 &&
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  // Closing the descriptor does not remove the socket file. Since listen was never called and no
  // process holds the socket any more, a connect to the path gets ECONNREFUSED, not the ENOENT of
  // an absent file.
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
    // Looks for the first gid without an entry, so that the new group does not share its number
    // with an existing one: if 4200 and 4201 are taken, gid_ ends as 4202. A shared number would
    // give the test's access to that group's members too.
    for (gid_ = 4200; getgrgid(gid_) != nullptr; ++gid_) {
    }
    const std::string copy = dir_ / "group";
    // A group line is name:password:gid:members, so with gid 4200 and www-data this appends
    // "qrl-check:x:4200:www-data". The tests look for the name qrl-check in the session line.
    write_file(copy, read_file("/etc/group") + "qrl-check:x:" +
                         std::to_string(gid_) + ":" + member + "\n");
    // Mode 0644, because a process that has given up root must still be able to turn gids into
    // names. The bind mount leads straight to this file, so the temporary directory's own mode
    // does not matter to readers of /etc/group.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
    // If the mount fails the constructor throws and the destructor does not run, so nothing is
    // unmounted that was not mounted; dir_ is already built and still cleans up.
    if (mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind-mount a copy over /etc/group");
  }
  // The destructor's body runs before dir_ is destroyed, so the mount is gone before its source
  // file is deleted. MNT_DETACH lets the unmount succeed even while some process has the file
  // open.
  ~ExtraGroup() { umount2("/etc/group", MNT_DETACH); }
  // Not copyable: a second object would unmount /etc/group a second time and could uncover or
  // remove another mount.
  ExtraGroup(const ExtraGroup &) = delete;
  ExtraGroup &operator=(const ExtraGroup &) = delete;
  gid_t gid() const { return gid_; }

private:
  // Built before the constructor's body runs, which writes the copied group file into it.
  TempDir dir_{"qrl-group"};
  gid_t gid_ = 0;
};

using Check = CheckTest;

TEST_F(Check, GoodHostPassesEveryCheckAsRootAndAsServiceUsers) {
  Agent agent;
  agent.start({"--allow-user", "www-data", "--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data", "--as", "nobody"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  for (const char *check :
       {"plug-in directory", "access for service users", "module",
        "module where libkrb5 is private", "first accept", "running processes",
        "client library settings", "agent session as root",
        "agent session as www-data", "agent session as nobody"})
    EXPECT_EQ(r.line(check).status, "ok") << check << "\n" << r.run.output;
  // The socket the sessions used, and where it came from; and that services
  // started by the init system will not have this environment.
  EXPECT_THAT(r.line("client library settings").text,
              HasSubstr("socket " + agent.socket_path() +
                        " (QRL_KVEX_SOCKET in this command's environment)"))
      << r.run.output;
  EXPECT_EQ(r.line("environment").status, "warn") << r.run.output;
  EXPECT_THAT(r.line("environment").text, HasSubstr("init system"))
      << r.run.output;
  // The directory is the one compiled into the library, and the line names
  // the library file it came from.
  const std::string dir = r.line("plug-in directory").text;
  EXPECT_THAT(dir, HasSubstr(host_plugin_dir() + "/authdata ")) << dir;
  EXPECT_THAT(dir, HasSubstr("libkrb5.so.3")) << dir;
  EXPECT_THAT(r.line("module").text, HasSubstr("from " + installed_kvex()))
      << r.run.output;
  EXPECT_THAT(r.line("agent session as www-data").text,
              HasSubstr("uid " + std::to_string(uid_of("www-data"))))
      << r.run.output;
  EXPECT_THAT(r.run.output,
              HasSubstr("result: logins accepted here reach the agent"))
      << r.run.output;
  // The sessions deliver nothing.
  EXPECT_TRUE(agent.records_after().empty()) << agent.output();
}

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

TEST_F(Check, PlainUserChecksAsItself) {
  Agent agent;
  agent.start({"--allow-user", "nobody"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check(
      {}, {},
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.exit_code(), 0) << r.run.output;
  EXPECT_EQ(r.line("agent session as nobody").status, "ok") << r.run.output;
  // Every check's line, the acceptors' saying that none were found.
  EXPECT_EQ(r.lines.size(), 10U) << r.run.output;
  EXPECT_EQ(r.line("acceptors").status, "ok") << r.run.output;
  EXPECT_THAT(r.line("running processes").text, HasSubstr("only its own"))
      << r.run.output;
}

// --- The module file
// ----------------------------------------------------------

enum class ModuleFault {
  // The file is removed, so the directory itself is what fails and there is no module to judge.
  missing,
  // The good module stays in place and a second copy gets another name. Both then hold a table
  // with the same name, which fails although the module itself is sound.
  stale_copy_beside,
  world_writable,
  // The agent's client library is put in the module's place: a real shared object that loads but
  // has no plug-in table.
  not_a_module,
  // The fixture has a plug-in table, but under the name qrl_pac_old.
  other_name,
  // The fixture's table claims other authorization-data types than the PAC, so it would load and
  // yet receive none.
  other_type
};

// One broken host and what the check must say about it. The name becomes part of the test's name,
// so it must be unique and made of letters, digits or underscores.
struct ModuleCase {
  const char *name;
  ModuleFault fault;
  // The line that must say FAIL. It is not always the module line: a fault in the directory stops
  // the check before the module is loaded.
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
  Agent agent;
  agent.start();
  agent.point_clients_here();

  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line failing = r.line(c.failing_check);
  EXPECT_EQ(failing.status, "FAIL") << r.run.output;
  EXPECT_THAT(failing.text, HasSubstr(c.fact)) << r.run.output;
  EXPECT_EQ(r.line("module").status, c.module_status) << r.run.output;
  EXPECT_THAT(r.run.output,
              HasSubstr("result: logins accepted here do not all"))
      << r.run.output;
}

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
    EXPECT_THAT(module.text, HasSubstr(fact)) << r.run.output;
  EXPECT_THAT(module.text, HasSubstr("or remove " + installed_module()))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;

  // Where dpkg's qrl-pac package owns the file, the way out is the package:
  // a dpkg database in this namespace that says it does.
  if (mount("tmpfs", "/var/lib/dpkg", "tmpfs", 0, "mode=0755") != 0)
    FAIL() << "cannot mount a tmpfs on /var/lib/dpkg: " << std::strerror(errno);
  fs::create_directories("/var/lib/dpkg/info");
  fs::create_directories("/var/lib/dpkg/updates");
  write_file("/var/lib/dpkg/status",
             "Package: qrl-pac\nStatus: install ok installed\nVersion: "
             "0.1\nArchitecture: all\nMaintainer: qrl\nDescription: qrl\n\n");
  write_file("/var/lib/dpkg/info/qrl-pac.list",
             "/.\n/usr\n" + installed_module() + "\n");
  const Report packaged = run_check();
  umount2("/var/lib/dpkg", MNT_DETACH);
  EXPECT_THAT(packaged.line("module").text,
              HasSubstr("or remove the package (apt remove qrl-pac)"))
      << packaged.run.output;
}

TEST_F(Check, ClientLibraryWithoutTheSessionFunctionsIsAnUnresolvedSymbol) {
  PluginSetup setup;
  setup.kvex = QRL_FIXTURE_SHORT_KVEX;
  setup.private_pids = true;
  const std::string why = enter_plugin_namespace(setup);
  ASSERT_TRUE(why.empty()) << why;
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("module").status, "FAIL") << r.run.output;
  EXPECT_THAT(r.line("module").text, HasSubstr("undefined symbol: qrl"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
}

// --- The agent
// ----------------------------------------------------------------

enum class AgentState {
  // The directory exists but holds no socket, so the connect fails with ENOENT.
  absent,
  absent_default,
  stale_socket,
  // Something accepts the connection and never reads from it, so only the library's own deadline
  // ends the session.
  stalled,
  // The agent itself works; it is the library that turns it down, because the agent does not run
  // as the user it was told to expect.
  other_owner
};

struct AgentCase {
  const char *name;
  AgentState state;
  // Compared as a substring of the session line, so the check has to print the error's name and
  // not only its number.
  const char *result; // the client library's result, by name
};

class AgentUnreachable : public Check,
                         public ::testing::WithParamInterface<AgentCase> {};

TEST_P(AgentUnreachable, SessionLineShowsTheLibrarysResult) {
  const AgentCase &c = GetParam();
  TempDir dir("qrl-check");
  std::unique_ptr<Agent> agent;
  std::unique_ptr<StalledAgent> stalled;
  std::vector<std::string> env;
  bool run_mounted = false;
  switch (c.state) {
  case AgentState::absent:
    env.push_back("QRL_KVEX_SOCKET=" + (dir / "kvex.sock"));
    break;
  case AgentState::absent_default:
    // Nothing set: the client library's default socket, under a fresh /run
    // in this namespace.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      FAIL() << "cannot mount a tmpfs on /run: " << std::strerror(errno);
    run_mounted = true;
    break;
  case AgentState::stale_socket:
    make_stale_socket(dir / "kvex.sock");
    env.push_back("QRL_KVEX_SOCKET=" + (dir / "kvex.sock"));
    break;
  case AgentState::stalled:
    stalled =
        std::make_unique<StalledAgent>(StalledAgent::Mode::accepts_never_reads);
    env.push_back("QRL_KVEX_SOCKET=" + stalled->socket_path());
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
  if (run_mounted)
    umount2("/run", MNT_DETACH);
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
  const Line session = r.line("agent session as root");
  EXPECT_EQ(session.status, "FAIL") << r.run.output;
  EXPECT_THAT(session.text, HasSubstr(c.result)) << r.run.output;
  if (c.state == AgentState::stalled) {
    EXPECT_THAT(session.text, HasSubstr("deadline")) << r.run.output;
  }
  // The line names the socket the library tried; the settings line says
  // where it came from.
  const std::string socket =
      c.state == AgentState::absent_default ? "/run/quorral/kvex.sock"
      : c.state == AgentState::stalled      ? stalled->socket_path()
      : c.state == AgentState::other_owner  ? agent->socket_path()
                                            : dir / "kvex.sock";
  EXPECT_THAT(session.text, HasSubstr(socket)) << r.run.output;
  const std::string source = c.state == AgentState::absent_default
                                 ? "the client library's default"
                                 : "QRL_KVEX_SOCKET in this command's "
                                   "environment";
  EXPECT_THAT(r.line("client library settings").text,
              HasSubstr("socket " + socket + " (" + source + ")"))
      << r.run.output;
  EXPECT_EQ(r.line("environment").status,
            c.state == AgentState::absent_default ? "" : "warn")
      << r.run.output;
}

// The results follow from how far a session gets: ENOENT when no socket file exists, ECONNREFUSED
// when a file exists without a listener, ETIMEDOUT when the peer stays silent, and EPERM when the
// agent runs as another user than the one expected.
INSTANTIATE_TEST_SUITE_P(
    States, AgentUnreachable,
    ::testing::Values(
        AgentCase{"Absent", AgentState::absent, "-ENOENT"},
        AgentCase{"AbsentAtTheDefaultSocket", AgentState::absent_default,
                  "-ENOENT"},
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
  const std::string gid = std::to_string(group.gid());
  Agent agent;
  agent.start({"--socket-mode", "0660", "--group", gid, "--allow-group", gid});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data", "--as", "nobody"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line www = r.line("agent session as www-data");
  EXPECT_EQ(www.status, "ok") << r.run.output;
  EXPECT_THAT(www.text, HasSubstr("qrl-check")) << "its groups\n"
                                                << r.run.output;
  const Line nobody = r.line("agent session as nobody");
  EXPECT_EQ(nobody.status, "FAIL") << r.run.output;
  // The socket's mode keeps nobody out (EACCES); the agent's refusal socket
  // then tells the library that it does not serve nobody.
  EXPECT_THAT(nobody.text, HasSubstr("-ECONNABORTED")) << r.run.output;
}

TEST_F(Check, AsUserThatCannotReadTheModuleFails) {
  fs::permissions(installed_module(),
                  fs::perms::owner_read | fs::perms::owner_write);
  Agent agent;
  agent.start({"--allow-user", "www-data"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();

  const Report r = run_check({"--as", "www-data"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line www = r.line("agent session as www-data");
  EXPECT_EQ(www.status, "FAIL") << r.run.output;
  EXPECT_THAT(www.text, HasSubstr("cannot read " + installed_module()))
      << r.run.output;
  // Said without --as too: root can read it, service users cannot.
  const Report plain = run_check();
  EXPECT_EQ(plain.exit_code(), 1) << plain.run.output;
  EXPECT_EQ(plain.line("access for service users").status, "FAIL")
      << plain.run.output;
  EXPECT_THAT(plain.line("access for service users").text,
              HasSubstr("is mode 0600 (others cannot read it)"))
      << plain.run.output;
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
  EXPECT_THAT(www.text, HasSubstr("-ECONNABORTED")) << r.run.output;
  EXPECT_THAT(www.text, HasSubstr("allow list")) << r.run.output;
  refusing.stop();

  Agent allowing;
  allowing.start({"--allow-user", "www-data"});
  open_socket_dir(allowing.socket_path());
  allowing.point_clients_here();
  const Report after = run_check({"--as", "www-data"});
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
}

// --- Loading where libkrb5 is private
// -------------------------------------------------

// A module that does not name libkrb5.so.3 loads in a process that links
// libkrb5 and not where libkrb5 was opened RTLD_LOCAL (PAM, SASL, Python).
TEST_F(Check, ModuleWithoutLibkrb5InItsNeededLibrariesFailsWherePamLoadsIt) {
  fs::copy_file(QRL_FIXTURE_NO_KRB5, installed_module(),
                fs::copy_options::overwrite_existing);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
  const Line private_load = r.line("module where libkrb5 is private");
  EXPECT_EQ(private_load.status, "FAIL") << r.run.output;
  for (const char *fact : {"undefined symbol: krb5_", "PAM", "SASL",
                           "deliver nothing", "install the current module"})
    EXPECT_THAT(private_load.text, HasSubstr(fact)) << fact << "\n"
                                                    << r.run.output;
  // Where libkrb5 is linked the module still works: the session passes.
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
}

// --- Files that only root may change (nothing else is run)
// -----------------------------

uid_t nobody() { return uid_of("nobody"); }

// lchown changes a symbolic link itself and not its target, and a gid of -1 leaves the group as it
// is. Ownership by the user is therefore the only difference from a file root installed.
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
  // Either the directory is rejected outright or, for a file root owns, the check goes on and the
  // module line fails.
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

// The expected texts spell nobody's uid as 65534, while the helper nobody() looks it up; on a host
// where nobody has another number these cases fail.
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

std::string plugin_dir() { return host_plugin_dir() + "/authdata"; }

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

// --- Files crafted to make reading them slow
// ----------------------------------------

// A shared object of this machine's kind with `loads` PT_LOAD headers that
// each map the whole file at another address (so that every address in
// loads times the file's size reads back from the file), a dynamic section
// and a DT_HASH table that claims 2^32-1 symbols: 1.2 MB whose symbols,
// read through every header for each, would take hours. Never loaded.
std::string crafted_elf(size_t loads) {
  const std::string self = read_file("/proc/self/exe");
  ElfW(Ehdr) eh{};
  std::memcpy(&eh, self.data(), sizeof eh);
  const size_t phoff = sizeof(ElfW(Ehdr));
  const size_t dynoff = phoff + ((loads + 1) * sizeof(ElfW(Phdr)));
  const size_t ndyn = 6;
  const size_t hashoff = dynoff + (ndyn * sizeof(ElfW(Dyn)));
  const size_t stroff = hashoff + 16;
  // No symbol can be named authdata_client_0, so a reader that believes the
  // hash table reads every symbol the headers let it reach.
  const std::string strings("\0zz\0", 4);
  // Symbols tile the file and every copy of it exactly (offset and size
  // multiples of a symbol's size), so none straddles the end of a header's
  // range.
  const size_t symoff = (stroff + strings.size() + sizeof(ElfW(Sym)) - 1) /
                        sizeof(ElfW(Sym)) * sizeof(ElfW(Sym));
  const size_t size = symoff + (4096 * sizeof(ElfW(Sym)));
  std::string file(size, '\0');
  eh.e_type = ET_DYN;
  eh.e_phoff = phoff;
  eh.e_phentsize = sizeof(ElfW(Phdr));
  eh.e_phnum = static_cast<uint16_t>(loads + 1);
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  std::memcpy(file.data(), &eh, sizeof eh);
  ElfW(Phdr) dyn{};
  dyn.p_type = PT_DYNAMIC;
  dyn.p_offset = dynoff;
  dyn.p_vaddr = dynoff;
  dyn.p_filesz = dyn.p_memsz = ndyn * sizeof(ElfW(Dyn));
  std::memcpy(file.data() + phoff, &dyn, sizeof dyn);
  for (size_t k = 0; k < loads; ++k) {
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_offset = 0;
    load.p_vaddr = k * size;
    load.p_filesz = load.p_memsz = size;
    std::memcpy(file.data() + phoff + ((k + 1) * sizeof load), &load,
                sizeof load);
  }
  const ElfW(Dyn) entries[ndyn] = {{DT_HASH, {hashoff}},
                                   {DT_STRTAB, {stroff}},
                                   {DT_STRSZ, {strings.size()}},
                                   {DT_SYMTAB, {symoff}},
                                   {DT_SYMENT, {sizeof(ElfW(Sym))}},
                                   {DT_NULL, {0}}};
  std::memcpy(file.data() + dynoff, entries, sizeof entries);
  const uint32_t hash[4] = {1, 0xffffffffU, 0, 0};
  std::memcpy(file.data() + hashoff, hash, sizeof hash);
  std::memcpy(file.data() + stroff, strings.data(), strings.size());
  for (size_t i = 1; i < 4096; ++i) {
    ElfW(Sym) sym{};
    sym.st_shndx = 1; // defined, so its (empty) name is read
    std::memcpy(file.data() + symoff + (i * sizeof sym), &sym, sizeof sym);
  }
  return file;
}

struct CraftedCase {
  const char *name;
  size_t loads;
  const char *says;
};

class CraftedElf : public Check,
                   public ::testing::WithParamInterface<CraftedCase> {};

// A root-owned file beside the module whose headers claim more than any
// shared object holds: read in time bounded by its size, and named.
TEST_P(CraftedElf, BesideTheModuleIsNamedMalformedAtOnce) {
  const CraftedCase &c = GetParam();
  const std::string crafted = plugin_dir() + "/crafted.so";
  write_file(crafted, crafted_elf(c.loads));
  ASSERT_EQ(chmod(crafted.c_str(), 0644), 0);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  std::printf("the check took %.0f ms with a %ju-byte file of %zu PT_LOAD "
              "headers\n",
              r.run.millis, static_cast<uintmax_t>(fs::file_size(crafted)),
              c.loads);
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  EXPECT_THAT(module.text, HasSubstr(crafted + " is malformed: "))
      << r.run.output;
  EXPECT_THAT(module.text, HasSubstr(c.says)) << r.run.output;
  EXPECT_EQ(r.line("first accept").status, "skip") << r.run.output;
  // It ends, where reading each symbol through every header never did.
  EXPECT_LT(r.run.millis, 20000) << r.run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CraftedElf,
    ::testing::Values(CraftedCase{"ManyOverlappingLoadHeaders", 20000,
                                  "20000 PT_LOAD program headers"},
                      CraftedCase{
                          "HashTableClaimingTooManySymbols", 2,
                          "its symbol hash table claims 4294967295 symbols"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Check, ModuleWhoseConstructorNeverReturnsIsAFailWithinTheLimit) {
  fs::copy_file(QRL_FIXTURE_HANGING, installed_module(),
                fs::copy_options::overwrite_existing);
  Agent agent;
  agent.start();
  agent.point_clients_here();
  const Report r = run_check();
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  const Line module = r.line("module");
  EXPECT_EQ(module.status, "FAIL") << r.run.output;
  EXPECT_THAT(module.text, HasSubstr("did not return within 10 s"))
      << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "skip") << r.run.output;
  EXPECT_LT(r.run.millis, 30000) << r.run.output;
}

// --- Processes that still map an older module
// ----------------------------------------

// A process that still maps the module it loaded before an upgrade keeps
// delivering with it until it restarts: a warning that says so, not a
// failure.
TEST_F(Check, ProcessStillMappingAReplacedModuleIsAWarning) {
  Agent agent;
  agent.start();
  agent.point_clients_here();
  // A process that maps the installed module (preloaded: the module has no
  // constructor), then an upgrade that puts a new file in its place.
  TempDir out("qrl-check-proc");
  Process service({"sleep", "60"}, out / "sleep.log",
                  {"LD_PRELOAD=" + installed_module()});
  const Report before = run_check();
  EXPECT_EQ(before.line("running processes").status, "ok") << before.run.output;
  EXPECT_THAT(before.line("running processes").text,
              HasSubstr("1 process maps the current one"))
      << before.run.output;

  const std::string fresh = installed_module() + ".dpkg-new";
  fs::copy_file(module_path(), fresh);
  fs::rename(fresh, installed_module());
  const Report after = run_check();
  EXPECT_EQ(after.exit_code(), 0) << after.run.output;
  const Line processes = after.line("running processes");
  EXPECT_EQ(processes.status, "warn") << after.run.output;
  EXPECT_THAT(processes.text,
              HasSubstr("(sleep) maps " + installed_module() + " (deleted)"))
      << after.run.output;
  EXPECT_THAT(processes.text,
              HasSubstr("still delivers with that old module until it is "
                        "restarted"))
      << after.run.output;
  EXPECT_THAT(processes.text, HasSubstr("restart each")) << after.run.output;
  // For a program: the process and the old file as fields (its pid as the
  // check's PID namespace numbers it).
  const auto found = std::find_if(
      after.json["findings"].begin(), after.json["findings"].end(),
      [](const auto &f) { return f["check"] == "running processes"; });
  ASSERT_NE(found, after.json["findings"].end()) << after.json;
  EXPECT_EQ((*found)["subjects"]["pids"].size(), 1U) << *found;
  EXPECT_EQ((*found)["subjects"]["paths"],
            nlohmann::json::array({installed_module()}))
      << *found;
  EXPECT_EQ(after.line("agent session as root").status, "ok")
      << after.run.output;
  EXPECT_THAT(after.run.output, HasSubstr("result: logins accepted here reach "
                                          "the agent"))
      << after.run.output;
  service.stop(SIGKILL);
}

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

// --- --as: users named, numbered, unknown, and a child someone else ends
// ----------------

TEST_F(Check, AsTakesUidsAndAnUnknownUserIsOneFailLine) {
  Agent agent;
  agent.start({"--allow-user", "nobody", "--allow-user", "4242"});
  open_socket_dir(agent.socket_path());
  agent.point_clients_here();
  const Report r = run_check({"--as", std::to_string(nobody()), "--as",
                              "no-such-user-qrl", "--as", "4242"});
  EXPECT_EQ(r.exit_code(), 1) << r.run.output;
  EXPECT_EQ(r.line("agent session as root").status, "ok") << r.run.output;
  const Line by_number = r.line("agent session as nobody");
  EXPECT_EQ(by_number.status, "ok") << r.run.output;
  EXPECT_THAT(by_number.text, HasSubstr("uid " + std::to_string(nobody())))
      << r.run.output;
  const Line no_entry = r.line("agent session as uid 4242");
  EXPECT_EQ(no_entry.status, "ok") << r.run.output;
  EXPECT_THAT(no_entry.text, HasSubstr("uid 4242, gid 4242")) << r.run.output;
  const Line unknown = r.line("agent session as no-such-user-qrl");
  EXPECT_EQ(unknown.status, "FAIL") << r.run.output;
  EXPECT_THAT(unknown.text, HasSubstr("no user named 'no-such-user-qrl'"))
      << r.run.output;
  // The other checks ran.
  EXPECT_EQ(r.line("plug-in directory").status, "ok") << r.run.output;
  EXPECT_EQ(r.line("module").status, "ok") << r.run.output;
}

// Something on the agent's socket that welcomes root's sessions at once and
// never answers anyone else's, so that a test can catch the check's --as
// child in the middle of its session.
class WelcomesRootOnly {
public:
  WelcomesRootOnly() {
    // The session of nobody has to pass through this directory to reach the socket.
    fs::permissions(dir_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    path_ = dir_ / "kvex.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                        path_.c_str());
    // The order matters and the first failure ends the chain: bind creates the file that chmod
    // then opens to everyone, and listen comes last, so no client can connect before the mode is
    // right.
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
            0 ||
        chmod(path_.c_str(), 0666) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    // Started last, when path_ and fd_ are set and everything that can fail has succeeded; a throw
    // before this leaves no running thread behind.
    thread_ = std::thread([this] { serve(); });
  }
  ~WelcomesRootOnly() {
    // Wakes the thread from accept4, which then fails and makes serve return. The descriptor is
    // closed only after the join, so the thread cannot use a number that has been given to another
    // file.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    // held_ has no lock: only the serving thread touches it until the join, and only this
    // destructor afterwards.
    for (const int c : held_)
      close(c);
  }
  WelcomesRootOnly(const WelcomesRootOnly &) = delete;
  WelcomesRootOnly &operator=(const WelcomesRootOnly &) = delete;
  const std::string &socket_path() const { return path_; }

private:
  void serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Any error ends the loop, which is how the shutdown in the destructor stops the thread.
      if (c < 0)
        return;
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the credentials the peer had when it connected, so a child that changed
      // its uid before connecting counts as its new user. If the call fails, the connection is
      // held like a stranger's.
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
          cred.uid == 0) {
        // The client's greeting is read before the answer is sent, and its content is not looked
        // at. The negation before each void cast silences the unused-result warning, which a plain
        // cast does not.
        char hello[20];
        (void)!read(c, hello, sizeof hello);
        // WELCOME: magic QKVX, type 2, reserved 0, empty body.
        const unsigned char welcome[12] = {'Q', 'K', 'V', 'X', 0, 2,
                                           0,   0,   0,   0,   0, 0};
        (void)!write(c, welcome, sizeof welcome);
        close(c);
      } else {
        // Kept open on purpose: closing it would end the client's session at once, and the test
        // needs the child to be still waiting when the signal arrives.
        held_.push_back(c);
      }
    }
  }

  // Declared first and so destroyed last, after the destructor has stopped the thread and closed
  // the sockets.
  TempDir dir_{"qrl-check-agent"};
  std::string path_;
  int fd_ = -1;
  std::vector<int> held_;
  std::thread thread_;
};

// The pid of a process of uid whose parent is parent, within timeout_ms.
pid_t child_of(pid_t parent, uid_t uid, int timeout_ms) {
  const double until = now_ms() + timeout_ms;
  while (now_ms() < until) {
    for (const auto &entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only the entries made of digits are processes; /proc also holds names such as self and
      // meminfo.
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::string status;
      // A process can end between the listing and the read, so an unreadable status file is passed
      // over and does not fail the search.
      try {
        status = read_file(entry.path() / "status");
      } catch (const std::exception &) {
        continue;
      }
      // The leading newline ties the key to the start of a line, so Pid would not match inside
      // PPid. The 3 covers the newline, the colon and the tab: for "PPid:\t42" the number starts 4
      // + 3 = 7 characters after the match. A missing key gives -1.
      const auto field = [&](const std::string &key) {
        const size_t at = status.find("\n" + key + ":\t");
        return at == std::string::npos
                   ? -1L
                   : std::strtol(status.c_str() + at + key.size() + 3, nullptr,
                                 10);
      };
      // The Uid line lists four ids and strtol stops after the first, the real one. The child
      // starts with its parent's uid, so it matches only after it has changed user.
      if (field("PPid") == parent && field("Uid") == static_cast<long>(uid))
        return static_cast<pid_t>(std::stol(name));
    }
    usleep(10000);
  }
  // Returned when the time is up, so callers must test for a positive pid before they use it; kill
  // gives -1 a meaning of its own.
  return -1;
}

// Sends sig to pid from a process running as uid, as a user may signal its
// own processes.
void signal_as(uid_t uid, pid_t pid, int sig) {
  const pid_t sender = fork();
  if (sender == 0) {
    // The gid is changed first, because after setuid the process no longer has the right to do so.
    // The uid's number serves as the gid too, which is enough as kill compares only uids.
    if (setgid(uid) != 0 || setuid(uid) != 0 || kill(pid, sig) != 0)
      _exit(1);
    // _exit and not exit: the forked copy must not run the test program's exit handlers or flush
    // its buffered output a second time.
    _exit(0);
  }
  int status = 0;
  // An ASSERT returns only from the function it stands in, so the calling test goes on after a
  // failure here, which is still recorded.
  ASSERT_EQ(waitpid(sender, &status, 0), sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "nobody could not signal its own process " << pid;
}

struct EndedChildCase {
  const char *name;
  int sig;
  const char *says;
};

class AsChildEndedByItsUser
    : public Check,
      public ::testing::WithParamInterface<EndedChildCase> {};

TEST_P(AsChildEndedByItsUser, IsReportedAsSuchNotAsTheAgentsFault) {
  const EndedChildCase &c = GetParam();
  const WelcomesRootOnly agent;
  TempDir out("qrl-check-out");
  Process check(
      {QRL_CHECK_TOOL, "--as", "nobody"}, out / "check.log",
      {"QRL_KVEX_SOCKET=" + agent.socket_path(), "QRL_KVEX_TIMEOUT_MS=60000"});
  const pid_t child = child_of(check.pid(), nobody(), 20000);
  ASSERT_GT(child, 0) << "no --as child appeared\n" << check.output();
  usleep(100000); // into its session
  signal_as(nobody(), child, c.sig);
  const auto status = check.wait(30000);
  ASSERT_TRUE(status.has_value()) << check.output();
  const std::string output = check.output();
  if (std::getenv("QRL_CHECK_TEST_SHOW") != nullptr)
    std::printf("--- %s\n%s", c.name, output.c_str());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << output;
  EXPECT_THAT(output, HasSubstr("ok   agent session as root:")) << output;
  EXPECT_THAT(output, HasSubstr("\nFAIL agent session as nobody: ")) << output;
  const CheckLine nobody_line =
      parse_check_output(output).at("agent session as nobody");
  EXPECT_EQ(nobody_line.status, "FAIL") << output;
  const std::string &line = nobody_line.text;
  EXPECT_THAT(line, HasSubstr(c.says)) << c.says << "\n" << output;
  EXPECT_THAT(line, HasSubstr("this says nothing about the agent")) << output;
  for (const char *blame : {"agent's maker", "restart it", "hung"})
    EXPECT_THAT(line, Not(HasSubstr(blame))) << blame << "\n" << output;
}

// SIGSTOP and SIGKILL cannot be caught, so only the child's wait status tells of them. SIGTERM can
// have a handler that learns who sent it, which is why only that text names a sender.
INSTANTIATE_TEST_SUITE_P(
    Signals, AsChildEndedByItsUser,
    ::testing::Values(
        EndedChildCase{"Stopped", SIGSTOP, "was stopped (SIGSTOP)"},
        EndedChildCase{"Killed", SIGKILL, "was killed (SIGKILL) from outside"},
        EndedChildCase{"Terminated", SIGTERM,
                       "was killed by SIGTERM sent by a process in another "
                       "PID namespace (nobody)"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The command line
// ---------------------------------------------------------

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  bool as_nobody;
  // 0 for requests that are answered, such as --help, and 2 for a refused command line, which
  // keeps both apart from the 1 of a failed check.
  int exit_code;
  const char *says;
};

class Usage : public Check, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsRefusedBeforeAnyCheck) {
  const UsageCase &c = GetParam();
  const std::vector<std::string> prefix =
      c.as_nobody
          ? std::vector<std::string>{"setpriv", "--reuid=nobody",
                                     "--regid=nogroup", "--clear-groups"}
          : std::vector<std::string>{};
  const Report r = run_check(c.args, {}, prefix);
  EXPECT_EQ(r.exit_code(), c.exit_code) << r.run.output;
  EXPECT_THAT(r.run.output, HasSubstr(c.says)) << r.run.output;
  EXPECT_TRUE(r.lines.empty()) << r.run.output;
  // A usage error is its message and where the help is, not the help.
  if (c.exit_code == 2) {
    EXPECT_THAT(r.run.output, HasSubstr("try 'qrl-pac-check --help'"))
        << r.run.output;
    EXPECT_THAT(r.run.output, Not(HasSubstr("Options:"))) << r.run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Usage,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, false, 0, "--as USER"},
        UsageCase{
            "AsWithoutRoot", {"--as", "root"}, true, 2, "--as needs root"},
        UsageCase{"AsWithoutUser", {"--as"}, false, 2, "needs a user name"},
        UsageCase{"Version",
                  {"--version"},
                  false,
                  0,
                  "qrl-pac-check (qrl-pac) " QRL_VERSION "\n"},
        UsageCase{"UnknownOption",
                  {"--bogus"},
                  false,
                  2,
                  "qrl-pac-check: unknown option '--bogus'\n"},
        UsageCase{"StrayArgument",
                  {"www-data"},
                  false,
                  2,
                  "unexpected argument 'www-data'"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
