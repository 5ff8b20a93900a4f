// The check "agent session as USER": the agent unreachable in each way, and
// --as service users (their groups, their access, the agent refusing them,
// users named, numbered and unknown, and a child ended by its own user).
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

// A socket file with nothing listening on it, as a stopped agent leaves.
void make_stale_socket(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    for (gid_ = 4200; getgrgid(gid_) != nullptr; ++gid_) {
    }
    const std::string copy = dir_ / "group";
    write_file(copy, read_file("/etc/group") + "qrl-check:x:" +
                         std::to_string(gid_) + ":" + member + "\n");
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
    if (mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("cannot bind-mount a copy over /etc/group");
  }
  ~ExtraGroup() { umount2("/etc/group", MNT_DETACH); }
  ExtraGroup(const ExtraGroup &) = delete;
  ExtraGroup &operator=(const ExtraGroup &) = delete;
  gid_t gid() const { return gid_; }

private:
  TempDir dir_{"qrl-group"};
  gid_t gid_ = 0;
};

// --- The agent
// ----------------------------------------------------------------

enum class AgentState {
  absent,
  absent_default,
  stale_socket,
  stalled,
  other_owner
};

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
    fs::permissions(dir_.path(), fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    path_ = dir_ / "kvex.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                        path_.c_str());
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
            0 ||
        chmod(path_.c_str(), 0666) != 0 || listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~WelcomesRootOnly() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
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
      if (c < 0)
        return;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
          cred.uid == 0) {
        char hello[20];
        (void)!read(c, hello, sizeof hello);
        // WELCOME: magic QKVX, type 2, reserved 0, empty body.
        const unsigned char welcome[12] = {'Q', 'K', 'V', 'X', 0, 2,
                                           0,   0,   0,   0,   0, 0};
        (void)!write(c, welcome, sizeof welcome);
        close(c);
      } else {
        held_.push_back(c);
      }
    }
  }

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
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::string status;
      try {
        status = read_file(entry.path() / "status");
      } catch (const std::exception &) {
        continue;
      }
      const auto field = [&](const std::string &key) {
        const size_t at = status.find("\n" + key + ":\t");
        return at == std::string::npos
                   ? -1L
                   : std::strtol(status.c_str() + at + key.size() + 3, nullptr,
                                 10);
      };
      if (field("PPid") == parent && field("Uid") == static_cast<long>(uid))
        return static_cast<pid_t>(std::stol(name));
    }
    usleep(10000);
  }
  return -1;
}

// Sends sig to pid from a process running as uid, as a user may signal its
// own processes.
void signal_as(uid_t uid, pid_t pid, int sig) {
  const pid_t sender = fork();
  if (sender == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0 || kill(pid, sig) != 0)
      _exit(1);
    _exit(0);
  }
  int status = 0;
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

INSTANTIATE_TEST_SUITE_P(
    Signals, AsChildEndedByItsUser,
    ::testing::Values(
        EndedChildCase{"Stopped", SIGSTOP, "was stopped (SIGSTOP)"},
        EndedChildCase{"Killed", SIGKILL, "was killed (SIGKILL) from outside"},
        EndedChildCase{"Terminated", SIGTERM,
                       "was killed by SIGTERM sent by a process in another "
                       "PID namespace (nobody)"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qrl_e2e
