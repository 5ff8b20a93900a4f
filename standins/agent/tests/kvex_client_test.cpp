// libkvex.so.0 against agents played by the test: absent, hung, stalled,
// full, impostors and wrong answers. Every call must come back within the
// session's deadline, and a PAC must never go to a socket or a peer that is
// not the configured agent user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "kvex_standin.h"
#include "kvex_wire.h"
#include "qrl_posix.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::ms_since;
using qrl_agent_test::ScopedEnv;
using qrl_agent_test::TempDir;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kDeadlineMs = 250;

// An agent played by the test: listens at path and runs behaviour on each
// accepted connection in a thread of its own, until the object goes.
class FakeAgent {
public:
  using Behaviour = std::function<void(int fd, int stop_fd)>;

  FakeAgent(const std::string &path, const Behaviour &behaviour,
            int backlog = 16)
      : fd_(qrl_agent_test::listen_at(path, backlog)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    if (behaviour) {
      thread_ = std::thread([this, behaviour] {
        for (;;) {
          pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
          if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) {
            return;
          }
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) {
            continue;
          }
          ++accepted_;
          behaviour(c, stop_[0]);
          close(c);
        }
      });
    }
  }
  ~FakeAgent() {
    if (write(stop_[1], "x", 1) < 0) {
      // the thread is gone already
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    close(stop_[0]);
    close(stop_[1]);
    close(fd_);
  }
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

  int listen_fd() const { return fd_; }
  int accepted() const { return accepted_.load(); }

private:
  int fd_;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Waits on the stop pipe only: holds the connection open, reads nothing.
void hold(int, int stop_fd) {
  pollfd p{stop_fd, POLLIN, 0};
  poll(&p, 1, -1);
}

bool read_hello(int fd) {
  uint8_t hello[kvex_wire::kHeaderSize + kvex_wire::kHelloBodySize];
  size_t got = 0;
  while (got < sizeof hello) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
      return false;
    }
    const ssize_t n = read(fd, hello + got, sizeof hello - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return hello[5] == static_cast<uint8_t>(kvex_wire::FrameType::Hello);
}

void send_welcome(int fd) {
  uint8_t w[kvex_wire::kHeaderSize];
  kvex_wire::encode_header(w, kvex_wire::FrameType::Welcome, 0);
  ASSERT_EQ(write(fd, w, sizeof w), static_cast<ssize_t>(sizeof w));
}

// Greets the client, then neither reads nor answers any more.
void welcome_then_stall(int fd, int stop_fd) {
  if (read_hello(fd)) {
    send_welcome(fd);
  }
  hold(fd, stop_fd);
}

// Greets, then reads everything but never acknowledges or closes.
void welcome_then_swallow(int fd, int stop_fd) {
  if (read_hello(fd)) {
    send_welcome(fd);
  }
  uint8_t buf[65536];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) {
      return;
    }
    if (read(fd, buf, sizeof buf) <= 0) {
      hold(fd, stop_fd); // the client shut down its side: still no answer
      return;
    }
  }
}

struct Session {
  int open_rc = 0;
  int send_rc = 0;
  int close_rc = 0;
  bool opened = false;
  double ms = 0;
};

// One whole session as the module runs it: open, and when that left a
// handle, one send and the close.
Session run_session(const Bytes &pac, const char *client = "alice@R") {
  Session s;
  const auto t0 = Clock::now();
  qrl_session *h = nullptr;
  s.open_rc = qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h);
  s.opened = h != nullptr;
  if (h != nullptr) {
    s.send_rc = qrlSendKVEXUserADW2KPAC(h, client, 1000, 2000, pac.data(),
                                        static_cast<uint32_t>(pac.size()));
    s.close_rc = qrlSessionClose(h);
  }
  s.ms = ms_since(t0);
  return s;
}

// One session against a fake agent of the given behaviour on a socket of its
// own, with the client library's deadline kDeadlineMs.
Session session_with(FakeAgent::Behaviour behaviour, const Bytes &pac) {
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const FakeAgent agent(path, behaviour);
  const ClientSettings settings(path, kDeadlineMs);
  return run_session(pac);
}

TEST(KvexClient, AbsentAgentFailsAtOnce) {
  TempDir dir;
  const std::string stale = dir.path() + "/stale.sock";
  close(qrl_agent_test::listen_at(stale)); // bound, nobody listens any more
  struct Case {
    const char *what;
    std::string path;
    int rc;
  };
  const std::vector<Case> cases = {
      {"no socket file", dir.path() + "/absent.sock", -ENOENT},
      {"no directory", dir.path() + "/none/kvex.sock", -ENOENT},
      {"socket file, no listener", stale, -ECONNREFUSED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A long deadline: failing at once must not depend on it.
    const ClientSettings settings(c.path, 5000);
    constexpr int kRounds = 1000;
    double worst = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const auto t = Clock::now();
      qrl_session *h = reinterpret_cast<qrl_session *>(&worst); // not null
      ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h),
                c.rc);
      ASSERT_EQ(h, nullptr);
      worst = std::max(worst, ms_since(t));
    }
    const double mean_us = ms_since(t0) * 1000 / kRounds;
    std::printf("[ figures  ] absent agent (%s): mean %.1f us, worst %.3f ms "
                "per qrlSessionOpen, deadline 5000 ms\n",
                c.what, mean_us, worst);
    EXPECT_LT(worst, 500) << "an absent agent must not cost the deadline";
  }
}

TEST(KvexClient, HungAgentCostsAtMostTheDeadline) {
  struct Case {
    const char *what;
    FakeAgent::Behaviour behaviour;
  };
  const std::vector<Case> cases = {
      {"accepts, never reads or answers", hold},
      {"never accepts (connection left in the listen queue)", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Session s = session_with(c.behaviour, Bytes(144, 1));
    std::printf("[ figures  ] hung agent (%s): qrlSessionOpen returned after "
                "%.1f ms, deadline %d ms\n",
                c.what, s.ms, kDeadlineMs);
    EXPECT_EQ(s.open_rc, -ETIMEDOUT);
    EXPECT_FALSE(s.opened);
    EXPECT_GE(s.ms, kDeadlineMs - 1);
    EXPECT_LT(s.ms, 10 * kDeadlineMs);
  }
}

// The one deadline covers the whole session: an agent that greets and then
// stops reading makes send give up at the deadline that open started. Close
// never waits for the agent: once a delivery is written whole, an agent
// that never acknowledges it or never closes costs the login nothing more.
TEST(KvexClient, StalledSessionEndsAtTheSameDeadline) {
  struct Case {
    const char *what;
    FakeAgent::Behaviour behaviour;
    size_t pac_size;
    int send_rc;
    int close_rc;
    bool waits_for_deadline;
  };
  const std::vector<Case> cases = {
      {"stops reading; PAC larger than the socket buffers", welcome_then_stall,
       4U << 20, -ETIMEDOUT, -EPIPE, true},
      {"reads all, never acknowledges or closes", welcome_then_swallow, 1024, 0,
       0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Session s = session_with(c.behaviour, Bytes(c.pac_size, 2));
    std::printf("[ figures  ] agent that %s: open+send+close took %.1f ms, "
                "deadline %d ms\n",
                c.what, s.ms, kDeadlineMs);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.send_rc, c.send_rc);
    EXPECT_EQ(s.close_rc, c.close_rc);
    if (c.waits_for_deadline) {
      EXPECT_GE(s.ms, kDeadlineMs - 1);
      EXPECT_LT(s.ms, 10 * kDeadlineMs);
    } else {
      EXPECT_LT(s.ms, kDeadlineMs / 2) << "close waited for the agent";
    }
  }
}

TEST(KvexClient, FullListenQueueCostsAtMostTheDeadline) {
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const FakeAgent agent(path, nullptr, 0); // never accepts
  std::vector<int> queued;
  for (int i = 0; i < 4096; ++i) {
    const int fd = qrl_posix::connect_unix(path, SOCK_NONBLOCK);
    if (fd < 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 4096U) << "the listen queue never filled";
  const ClientSettings settings(path, kDeadlineMs);
  const Session s = run_session(Bytes(144, 1));
  std::printf("[ figures  ] full listen queue (%zu queued): qrlSessionOpen "
              "returned after %.1f ms, deadline %d ms\n",
              queued.size(), s.ms, kDeadlineMs);
  EXPECT_EQ(s.open_rc, -ETIMEDOUT);
  EXPECT_FALSE(s.opened);
  EXPECT_GE(s.ms, kDeadlineMs - 1);
  EXPECT_LT(s.ms, 10 * kDeadlineMs);
  for (const int fd : queued) {
    close(fd);
  }
}

TEST(KvexClient, DeadlineIsASetting) {
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const FakeAgent agent(path, hold);
  const ScopedEnv socket("QRL_KVEX_SOCKET", path);
  const ScopedEnv user("QRL_KVEX_AGENT_USER", std::to_string(geteuid()));
  struct Case {
    const char *setting;
    double at_least_ms;
  };
  const std::vector<Case> cases = {
      {"40", 40},  {"600", 600}, {"junk", 250},      {"0", 250},
      {"-5", 250}, {"", 250},    {"999999999", 250}, {"12ms", 250},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    const ScopedEnv timeout("QRL_KVEX_TIMEOUT_MS", c.setting);
    const Session s = run_session(Bytes(1, 1));
    EXPECT_EQ(s.open_rc, -ETIMEDOUT);
    EXPECT_GE(s.ms, c.at_least_ms - 1);
    EXPECT_LT(s.ms, 10 * c.at_least_ms);
  }
}

// Only the configured user's socket file is used: anything else is refused
// before a connection is made.
TEST(KvexClient, RefusesWhatIsNotTheAgentsSocket) {
  TempDir dir;
  const std::string real = dir.path() + "/real.sock";
  const FakeAgent agent(real, welcome_then_stall);
  const std::string file = dir.path() + "/file.sock";
  close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
  const std::string link = dir.path() + "/link.sock";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.sock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {file, link, fifo}) {
    SCOPED_TRACE(path);
    const ClientSettings settings(path, kDeadlineMs);
    const Session s = run_session(Bytes(1, 1));
    EXPECT_EQ(s.open_rc, -EPERM);
    EXPECT_FALSE(s.opened);
  }
  {
    const ClientSettings settings(real, kDeadlineMs);
    const ScopedEnv user("QRL_KVEX_AGENT_USER", "no-such-user-qrl");
    EXPECT_EQ(run_session(Bytes(1, 1)).open_rc, -ESRCH);
  }
  EXPECT_EQ(agent.accepted(), 0);
}

TEST(KvexClient, RefusesASocketOwnedByAnotherUser) {
  QRL_SKIP_UNLESS_ROOT("chown of the socket file to another user");
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const FakeAgent agent(path, welcome_then_stall);
  const ScopedEnv socket("QRL_KVEX_SOCKET", path);
  const ScopedEnv timeout("QRL_KVEX_TIMEOUT_MS", "250");
  struct Case {
    const char *what;
    uid_t owner;
    const char *agent_user; // nullptr: the default, root
  };
  const std::vector<Case> cases = {
      {"socket owned by nobody, agent user root (default)",
       qrl_agent_test::nobody_uid(), nullptr},
      {"socket owned by nobody, agent user root by name",
       qrl_agent_test::nobody_uid(), "root"},
      {"socket owned by root, agent user nobody", 0, "nobody"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    unsetenv("QRL_KVEX_AGENT_USER");
    if (c.agent_user != nullptr) {
      setenv("QRL_KVEX_AGENT_USER", c.agent_user, 1);
    }
    const Session s = run_session(Bytes(1, 1));
    EXPECT_EQ(s.open_rc, -EPERM);
    EXPECT_FALSE(s.opened);
  }
  unsetenv("QRL_KVEX_AGENT_USER");
  EXPECT_EQ(agent.accepted(), 0) << "a refused socket must not be connected";
  // The control: owned by root and the default user, the same agent serves.
  ASSERT_EQ(chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
  qrl_session *h = nullptr;
  EXPECT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h), 0);
  ASSERT_NE(h, nullptr);
  qrlSessionClose(h);
}

// The socket file is root's, but the process listening on it is not: the
// peer's credentials give it away, and not a byte is sent to it.
TEST(KvexClient, RefusesAPeerThatIsNotTheAgentUser) {
  QRL_SKIP_UNLESS_ROOT(
      "a listener that binds as root and then drops to nobody");
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  int ready[2];
  int report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const uid_t nobody = qrl_agent_test::nobody_uid();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        setresuid(nobody, nobody, nobody) != 0 || listen(fd, 4) != 0 ||
        write(ready[1], "r", 1) != 1) {
      _exit(2);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      _exit(3);
    }
    const int c = accept(fd, nullptr, nullptr);
    const auto got =
        static_cast<uint32_t>(qrl_agent_test::read_until_eof(c, 10000).size());
    _exit(write(report[1], &got, sizeof got) == sizeof got ? 0 : 4);
  }
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the listener did not start";
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0U) << "the socket file must look like the agent's";
  const ScopedEnv socket("QRL_KVEX_SOCKET", path);
  const ScopedEnv timeout("QRL_KVEX_TIMEOUT_MS", "2000");
  const Session s = run_session(Bytes(144, 1));
  EXPECT_EQ(s.open_rc, -EPERM);
  EXPECT_FALSE(s.opened);
  uint32_t got = 99;
  EXPECT_EQ(read(report[0], &got, sizeof got),
            static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0U) << "bytes reached a peer that is not the agent user";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const int fd : {ready[0], ready[1], report[0], report[1]}) {
    close(fd);
  }
}

// A handle only when the agent really welcomed the session.
TEST(KvexClient, NoHandleUnlessWelcomed) {
  struct Case {
    const char *what;
    Bytes answer;
    int rc;
    bool read_hello_first = true;
  };
  Bytes refused(kvex_wire::kHeaderSize + kvex_wire::kRefusedBodySize);
  kvex_wire::encode_refused(refused.data(),
                            kvex_wire::RefuseReason::NotAllowed);
  Bytes ack(kvex_wire::kHeaderSize + kvex_wire::kAckBodySize);
  kvex_wire::encode_ack(ack.data(), kvex_wire::AckStatus::Recorded);
  Bytes bad_magic(kvex_wire::kHeaderSize);
  kvex_wire::encode_header(bad_magic.data(), kvex_wire::FrameType::Welcome, 0);
  bad_magic[0] = 'X';
  Bytes welcome_with_body(kvex_wire::kHeaderSize + 1);
  kvex_wire::encode_header(welcome_with_body.data(),
                           kvex_wire::FrameType::Welcome, 1);
  const std::vector<Case> cases = {
      {"closes without answering", {}, -ECONNRESET},
      {"answers with an ack", ack, -EPROTO},
      {"answers with a bad magic", bad_magic, -EPROTO},
      {"answers with a welcome that has a body", welcome_with_body, -EPROTO},
      {"answers half a header", Bytes(5, 'Q'), -ECONNRESET},
      {"refuses", refused, -ECONNABORTED},
      // As the agent does: answers at once and closes with the hello
      // unread, so that sending the hello can fail.
      {"refuses before the hello arrives", refused, -ECONNABORTED, false},
      {"refuses with half the reason",
       Bytes(refused.begin(), refused.end() - 2), -ECONNRESET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/kvex.sock";
    const Bytes answer = c.answer;
    const bool first = c.read_hello_first;
    const FakeAgent agent(path, [answer, first](int fd, int) {
      if ((!first || read_hello(fd)) && !answer.empty()) {
        ASSERT_EQ(write(fd, answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
      }
    });
    const ClientSettings settings(path, 2000);
    const Session s = run_session(Bytes(1, 1));
    EXPECT_EQ(s.open_rc, c.rc);
    EXPECT_FALSE(s.opened);
    EXPECT_LT(s.ms, 1000) << "a clear answer must not wait for the deadline";
  }
}

// An agent that goes away mid-session makes send fail, never raises
// SIGPIPE in the host (which would kill it).
TEST(KvexClient, AgentGoneMidSessionRaisesNoSignal) {
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const FakeAgent agent(path, [](int fd, int) {
    if (read_hello(fd)) {
      send_welcome(fd);
    }
  });
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  const ClientSettings settings(path, 2000);
  qrl_session *h = nullptr;
  ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h), 0);
  ASSERT_NE(h, nullptr);
  // Wait until the agent has closed its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Bytes pac(1U << 20, 3);
  EXPECT_NE(qrlSendKVEXUserADW2KPAC(h, "alice@R", 1, 2, pac.data(),
                                    static_cast<uint32_t>(pac.size())),
            0);
  EXPECT_NE(qrlSendKVEXUserADW2KPAC(h, "alice@R", 1, 2, pac.data(), 10), 0);
  EXPECT_NE(qrlSessionClose(h), 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(KvexClient, ArgumentsThatCannotBeSent) {
  TempDir dir;
  const AgentProcess agent(dir.path());
  const ClientSettings settings(agent.socket_path(), 2000);
  EXPECT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, nullptr),
            -EINVAL);
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(nullptr, "a@R", 1, 2, "x", 1), -EINVAL);
  EXPECT_EQ(qrlSessionClose(nullptr), -EINVAL);
  qrl_session *h = nullptr;
  ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h), 0);
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(h, nullptr, 1, 2, "x", 1), -EINVAL);
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(h, "a@R", 1, 2, nullptr, 1), -EINVAL);
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(h, "", 1, 2, "x", 1), -EMSGSIZE);
  const std::string long_name(kvex_wire::kMaxNameLength + 1, 'n');
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(h, long_name.c_str(), 1, 2, "x", 1),
            -EMSGSIZE);
  // Nothing went out, so the session is still good for a real delivery.
  EXPECT_EQ(qrlSendKVEXUserADW2KPAC(h, "a@R", 1, 2, nullptr, 0), 0);
  EXPECT_EQ(qrlSessionClose(h), 0);
  EXPECT_EQ(agent.wait_for_records(1).size(), 1U);
}

// Sessions leak no descriptor, and the one they hold is close-on-exec, so a
// service that runs a program during a login does not hand it the socket.
TEST(KvexClient, DescriptorsAreCloseOnExecAndNeverLeak) {
  TempDir dir;
  const AgentProcess agent(dir.path());
  const int before = qrl_agent_test::open_fd_count();
  std::set<int> fds_before;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      fds_before.insert(fd);
    }
  }
  {
    const ClientSettings settings(agent.socket_path(), 2000);
    qrl_session *h = nullptr;
    ASSERT_EQ(qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h), 0);
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && fds_before.count(fd) == 0) {
        ++found;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
      }
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(qrlSessionClose(h), 0);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(run_session(Bytes(10, 1)).close_rc, 0);
    }
  }
  for (const std::string &path :
       {dir.path() + "/absent.sock", agent.records_path()}) {
    const ClientSettings settings(path, 2000);
    for (int i = 0; i < 50; ++i) {
      EXPECT_NE(run_session(Bytes(10, 1)).open_rc, 0);
    }
  }
  EXPECT_EQ(qrl_agent_test::open_fd_count(), before);
}

// The answer is 1 only in the very process that marked itself; its forked
// children are not the agent. This test process never marks itself.
TEST(KvexClient, IsSelfQuorraldOnlyInTheMarkedProcess) {
  EXPECT_EQ(qrlIsSelfQuorrald(), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (qrlIsSelfQuorrald() != 0) {
      _exit(1);
    }
    qrlMarkSelfQuorrald();
    if (qrlIsSelfQuorrald() != 1) {
      _exit(2);
    }
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      _exit(qrlIsSelfQuorrald() == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(grandchild, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      _exit(4);
    }
    _exit(qrlIsSelfQuorrald() == 1 ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: unmarked child answered 1; 2: marked process answered not 1; "
         "3/4: forked child of the agent answered 1; 5: mark lost";
  EXPECT_EQ(qrlIsSelfQuorrald(), 0) << "the child's mark reached the parent";
}

} // namespace
