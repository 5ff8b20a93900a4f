// Who the agent serves: real client processes running as other users and
// groups (children that drop to them) against the real daemon. A refused
// client gets -ECONNABORTED from the real client library and delivers
// nothing; the agent logs who it was and the setting that would serve it,
// and a flood of refused clients neither fills its log nor keeps allowed
// ones out. No user but root gets into root's socket, and no user but
// www-data into www-data's, which its sessions take first; a user past its
// share of the slots gets -EBUSY, and root finds its reserved slots free
// while other users hold all the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "kvex_wire.h"
#include "qrl_posix.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::login;
using qrl_agent_test::TempDir;
using Bytes = std::vector<uint8_t>;

// Ids with no user or group of that number on a Debian machine.
constexpr uid_t kStranger = 12345;
constexpr gid_t kSomeGroup = 4242;
constexpr gid_t kAllowedGroup = 4243;

struct Credentials {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups; // supplementary
};

// What connecting to the socket at path gives the caller: 0, or -errno.
int connect_result(const std::string &path) {
  const int fd = qrl_posix::connect_unix(path);
  if (fd < 0)
    return -errno;
  close(fd);
  return 0;
}

// Runs fn in a child process that has dropped to who; returns fn's result
// and the child's pid.
int run_as(const Credentials &who, const std::function<int()> &fn, pid_t *pid) {
  int report[2];
  if (pipe(report) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -9999;
  }
  *pid = fork();
  if (*pid == 0) {
    close(report[0]);
    int rc = -9998;
    if (setgroups(who.groups.size(), who.groups.data()) == 0 &&
        setresgid(who.gid, who.gid, who.gid) == 0 &&
        setresuid(who.uid, who.uid, who.uid) == 0) {
      rc = fn();
    }
    _exit(write(report[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
  }
  close(report[1]);
  int rc = -9997;
  if (read(report[0], &rc, sizeof rc) != sizeof rc) {
    ADD_FAILURE() << "the child reported nothing";
  }
  close(report[0]);
  int status = 0;
  waitpid(*pid, &status, 0);
  return rc;
}

// A child process, dropped to who, that opens sessions and holds them open
// until it is destroyed: the open results, in order, come back from
// open(n) (n more sessions), close_one() closes the oldest.
class SessionHolder {
public:
  explicit SessionHolder(const Credentials &who) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve(who, to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~SessionHolder() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  SessionHolder(const SessionHolder &) = delete;
  SessionHolder &operator=(const SessionHolder &) = delete;

  std::vector<int> open(int n) {
    std::vector<int> rcs(static_cast<size_t>(n), -9999);
    if (write(to_, &n, sizeof n) != sizeof n ||
        read(from_, rcs.data(), rcs.size() * sizeof(int)) !=
            static_cast<ssize_t>(rcs.size() * sizeof(int))) {
      ADD_FAILURE() << "the holder did not answer";
    }
    return rcs;
  }
  // Opens one session, trying again (every 10 ms, up to 1 s) while it is
  // -EBUSY: the agent frees a slot when it reads the end of the stream,
  // a moment after close_one. Its result.
  int open_once_not_busy() {
    std::vector<int> again;
    for (int i = 0; i < 100; ++i) {
      again = open(1);
      if (again[0] != -EBUSY) {
        break;
      }
      usleep(10000);
    }
    return again[0];
  }
  void close_one() {
    const int zero = 0;
    int done = -1;
    if (write(to_, &zero, sizeof zero) != sizeof zero ||
        read(from_, &done, sizeof done) != sizeof done) {
      ADD_FAILURE() << "the holder did not answer";
    }
  }

private:
  // Each request: n > 0 opens n sessions and answers their results; 0
  // closes the oldest open one and answers 0 once it is closed.
  [[noreturn]] static void serve(const Credentials &who, int in, int out) {
    std::deque<qrl_session *> open;
    if (setgroups(who.groups.size(), who.groups.data()) != 0 ||
        setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0) {
      _exit(1);
    }
    int n = 0;
    while (read(in, &n, sizeof n) == sizeof n) {
      std::vector<int> rcs;
      if (n == 0) {
        if (!open.empty()) {
          qrlSessionClose(open.front());
          open.pop_front();
        }
        rcs.push_back(0);
      }
      for (int i = 0; i < n; ++i) {
        qrl_session *h = nullptr;
        rcs.push_back(
            qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h));
        if (h != nullptr) {
          open.push_back(h);
        }
      }
      if (write(out, rcs.data(), rcs.size() * sizeof(int)) < 0) {
        _exit(1);
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

uid_t www_data_uid() {
  const passwd *pw = getpwnam("www-data");
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

gid_t www_data_gid() {
  const group *gr = getgrnam("www-data");
  return gr != nullptr ? gr->gr_gid : static_cast<gid_t>(-1);
}

class AgentAccess : public ::testing::Test {
protected:
  void SetUp() override {
    QRL_SKIP_UNLESS_ROOT("client processes that run as other users");
    if (www_data_uid() == static_cast<uid_t>(-1) ||
        www_data_gid() == static_cast<gid_t>(-1)) {
      GTEST_SKIP() << "no www-data user and group on this machine";
    }
    // Other users must reach the socket inside the test's directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  TempDir dir_;
};

TEST_F(AgentAccess, ServesAllowedUsersAndGroupsAndRefusesTheRest) {
  const uid_t www = www_data_uid();
  const AgentProcess agent(dir_.path(),
                           {"--allow-user", "www-data", "--allow-group",
                            std::to_string(kAllowedGroup)});
  const ClientSettings settings(agent.socket_path(), 5000);
  struct Case {
    const char *what;
    Credentials who;
    bool served;
  };
  const std::vector<Case> cases = {
      {"root", {0, 0, {}}, true},
      {"allowed user, by name", {www, kSomeGroup, {}}, true},
      {"allowed primary group", {kStranger, kAllowedGroup, {}}, true},
      {"allowed supplementary group only",
       {kStranger, kStranger, {kSomeGroup, kAllowedGroup}},
       true},
      {"neither user nor any group allowed",
       {kStranger, kStranger, {kSomeGroup}},
       false},
  };
  std::set<std::string> delivered;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string client = std::string(c.what) + "@R";
    pid_t pid = 0;
    const int rc = run_as(
        c.who, [&client] { return login(client); }, &pid);
    if (c.served) {
      EXPECT_EQ(rc, 0);
      delivered.insert(client);
    } else {
      EXPECT_EQ(rc, -ECONNABORTED) << "refused by the allow list";
      EXPECT_TRUE(agent.wait_for_stderr(
          "refused a connection from pid " + std::to_string(pid) + ", uid " +
          std::to_string(kStranger) + ", gid " + std::to_string(kStranger) +
          ": not allowed; to serve it, start the agent with --allow-user " +
          std::to_string(kStranger) + " or --allow-group " +
          std::to_string(kStranger) + "\n"))
          << agent.stderr_text();
    }
  }
  const auto records = agent.wait_for_records(delivered.size());
  std::set<std::string> recorded;
  for (const qrl_agent_test::Record &r : records) {
    recorded.insert(r.client);
  }
  EXPECT_EQ(recorded, delivered) << "exactly the served clients delivered";
}

// SSSD's krb5_child delivers as each user who logs in with a password, with
// the user's primary group only: its refusal says so, and names the group
// option that serves all such logins at once.
TEST_F(AgentAccess, RefusedKrb5ChildIsToldWhichGroupServesEveryUser) {
  const AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  pid_t pid = 0;
  EXPECT_EQ(run_as(
                {kStranger, kSomeGroup, {}},
                [] {
                  prctl(PR_SET_NAME, "krb5_child");
                  return login("alice@R");
                },
                &pid),
            -ECONNABORTED);
  EXPECT_TRUE(agent.wait_for_stderr(
      "refused a connection from pid " + std::to_string(pid) + ", uid " +
      std::to_string(kStranger) + ", gid " + std::to_string(kSomeGroup) +
      ": not allowed; to serve it, start the agent with --allow-user " +
      std::to_string(kStranger) + " or --allow-group " +
      std::to_string(kSomeGroup) +
      " (this is SSSD's krb5_child, which checks each password login as the "
      "user who logs in, with the user's primary group and no other: "
      "--allow-group " +
      std::to_string(kSomeGroup) +
      " serves every user whose primary group it is)\n"))
      << agent.stderr_text();
}

// Root only by default. The kernel keeps the refused user out of the
// agent's socket (EACCES), and the refusal socket beside it tells it why.
// The refusal reaches the client reliably even though the agent closes
// with the client's hello unread: through the library (whose send of the
// hello may fail), and as raw bytes read after the agent has long closed.
TEST_F(AgentAccess, RefusedByDefaultAndToldSoEveryTime) {
  const AgentProcess agent(dir_.path());
  const ClientSettings settings(agent.socket_path(), 5000);
  const Credentials www{www_data_uid(), www_data_gid(), {}};
  pid_t pid = 0;
  EXPECT_EQ(run_as(
                www, [] { return login("www@R"); }, &pid),
            -ECONNABORTED);
  EXPECT_TRUE(agent.wait_for_stderr(
      "qrl_standin_agent: refused a connection from pid " +
      std::to_string(pid) + ", uid " + std::to_string(www.uid) +
      " (www-data), gid " + std::to_string(www.gid) +
      " (www-data): not allowed; to serve it, start the agent with "
      "--allow-user www-data or --allow-group www-data\n"))
      << agent.stderr_text();

  const std::string &path = agent.socket_path();
  constexpr int kRounds = 200;
  const int refused = run_as(
      www,
      [&path] {
        Bytes expected(kvex_wire::kHeaderSize + kvex_wire::kRefusedBodySize);
        kvex_wire::encode_refused(expected.data(),
                                  kvex_wire::RefuseReason::NotAllowed);
        int n = 0;
        for (int i = 0; i < kRounds; ++i) {
          n += login("www@R") == -ECONNABORTED ? 1 : 0;
          // Raw: the agent's own socket is closed to this user; on the
          // refusal socket the hello is sent, the agent closes without
          // reading it, and the client reads only afterwards.
          int fd = qrl_posix::connect_unix(path);
          if (fd >= 0 || errno != EACCES) {
            n -= 1000; // let in, or refused for another reason
          }
          if (fd >= 0) {
            close(fd);
          }
          fd = qrl_posix::connect_unix(path + ".refused");
          const Bytes hello = kvex_wire::hello_frame();
          if (fd >= 0) {
            // Fails (EPIPE) when the agent has refused and closed already.
            (void)send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            if (i % 20 == 0) {
              usleep(20000);
            }
            const auto got = qrl_agent_test::read_until_eof(fd, 5000);
            n += Bytes(got.begin(), got.end()) == expected ? 1 : 0;
            close(fd);
          }
        }
        return n;
      },
      &pid);
  EXPECT_EQ(refused, 2 * kRounds) << "a refusal was not seen as one";
  EXPECT_TRUE(agent.records().empty());
}

// Root's socket beside the shared one: the kernel lets no other user in,
// allowed or not, so none of them can queue where root's logins wait.
TEST_F(AgentAccess, NoUserButRootGetsIntoTheRootSocket) {
  const AgentProcess agent(dir_.path(), {"--allow-user", "www-data"});
  const std::string root = agent.socket_path() + ".root";
  const auto connect_rc = [&root] { return connect_result(root); };
  pid_t pid = 0;
  EXPECT_EQ(run_as({www_data_uid(), www_data_gid(), {}}, connect_rc, &pid),
            -EACCES)
      << "allowed on the shared socket, not on root's";
  EXPECT_EQ(run_as({kStranger, kStranger, {}}, connect_rc, &pid), -EACCES);
  EXPECT_EQ(connect_rc(), 0);
  const ClientSettings settings(agent.socket_path(), 5000);
  EXPECT_EQ(run_as(
                {www_data_uid(), www_data_gid(), {}},
                [] { return login("www@R"); }, &pid),
            0)
      << "www-data's sessions go to the shared socket";
  EXPECT_EQ(agent.wait_for_records(1).size(), 1U);
}

// Each user allowed by name has a socket of its own beside the shared one,
// which the kernel lets no other user into (allowed or not), so no other
// user can queue where its logins wait. Its sessions go there first: they
// are served while the shared socket is no socket at all; with its socket
// gone (an agent from before it) or left behind by a dead agent, they go
// to the shared socket.
TEST_F(AgentAccess, AllowedUsersSessionsTakeTheirOwnSocket) {
  const uid_t www = www_data_uid();
  const AgentProcess agent(
      dir_.path(),
      {"--allow-user", "www-data", "--allow-user", std::to_string(kStranger)});
  const ClientSettings settings(agent.socket_path(), 5000);
  const std::string &path = agent.socket_path();
  const std::string own = path + ".uid." + std::to_string(www);
  const Credentials www_data{www, www_data_gid(), {}};
  const auto www_login = [&www_data](const char *name) {
    pid_t pid = 0;
    return run_as(
        www_data, [name] { return login(name); }, &pid);
  };
  const auto connect_rc = [&own] { return connect_result(own); };
  pid_t pid = 0;
  EXPECT_EQ(run_as({kStranger, kStranger, {}}, connect_rc, &pid), -EACCES)
      << "another allowed user stays out of www-data's socket";
  EXPECT_EQ(run_as({kStranger + 1, kStranger + 1, {}}, connect_rc, &pid),
            -EACCES);
  EXPECT_EQ(run_as(www_data, connect_rc, &pid), 0);

  ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_EQ(www_login("through-own@R"), 0);
  ASSERT_EQ(rename((path + ".moved").c_str(), path.c_str()), 0);

  ASSERT_EQ(rename(own.c_str(), (own + ".moved").c_str()), 0);
  EXPECT_EQ(www_login("no-own-socket@R"), 0);
  close(qrl_agent_test::listen_at(own)); // bound, nobody listening
  EXPECT_EQ(www_login("stale-own-socket@R"), 0);
  unlink(own.c_str());
  ASSERT_EQ(rename((own + ".moved").c_str(), own.c_str()), 0);

  const auto records = agent.wait_for_records(3);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].client, "through-own@R");
  EXPECT_EQ(records[1].client, "no-own-socket@R");
  EXPECT_EQ(records[2].client, "stale-own-socket@R");
  for (const auto &r : records) {
    EXPECT_EQ(r.peer_uid, static_cast<int64_t>(www));
  }
}

// An own socket that is not the agent's (the socket directory made
// writable by others after the start, and another user's symlink, file or
// listening socket put in its place): the sessions of its user, and of
// root for the root socket, go to the shared socket, and nothing reaches
// the squatter.
TEST_F(AgentAccess, SquattedOwnSocketFallsBackToTheSharedOne) {
  const uid_t www = www_data_uid();
  const AgentProcess agent(dir_.path(), {"--allow-user", "www-data"});
  const ClientSettings settings(agent.socket_path(), 5000);
  const std::string &path = agent.socket_path();
  const Credentials www_data{www, www_data_gid(), {}};
  const Credentials squatter{kStranger, kStranger, {}};
  struct Case {
    const char *what;
    std::string own;                               // the socket squatted
    bool as_root;                                  // whose session
    std::function<int(const std::string &)> squat; // -> a listening fd or -1
  };
  const auto squatter_socket = [&squatter](const std::string &at) {
    // Bound by the squatter, as its own file, and listened on by it.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setresgid(squatter.gid, squatter.gid, squatter.gid) != 0 ||
          setresuid(squatter.uid, squatter.uid, squatter.uid) != 0) {
        _exit(1);
      }
      const int l = qrl_agent_test::listen_at(at);
      // Hand the listening socket back to the test, then wait to die.
      char c = 0;
      msghdr msg{};
      iovec iov{&c, 1};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = ctl;
      msg.msg_controllen = sizeof ctl;
      cmsghdr *cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &l, sizeof l);
      _exit(sendmsg(fds[1], &msg, 0) == 1 ? 0 : 1);
    }
    close(fds[1]);
    char c = 0;
    msghdr msg{};
    iovec iov{&c, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    int fd = -1;
    if (recvmsg(fds[0], &msg, 0) == 1 && CMSG_FIRSTHDR(&msg) != nullptr) {
      std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return fd;
  };
  const std::string www_own = path + ".uid." + std::to_string(www);
  const std::string root_own = path + ".root";
  const std::vector<Case> cases = {
      {"a symlink to the shared socket", www_own, false,
       [&path](const std::string &at) {
         symlink(path.c_str(), at.c_str());
         lchown(at.c_str(), kStranger, kStranger);
         return -1;
       }},
      {"a file of another user", www_own, false,
       [](const std::string &at) {
         close(open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
         chown(at.c_str(), kStranger, kStranger);
         return -1;
       }},
      {"another user's listening socket", www_own, false, squatter_socket},
      {"another user's listening socket at the root socket", root_own, true,
       squatter_socket},
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(rename(c.own.c_str(), (c.own + ".moved").c_str()), 0);
    const int squat = c.squat(c.own);
    const std::string name = "squatted" + std::to_string(++n) + "@R";
    pid_t pid = 0;
    const int rc = c.as_root
                       ? login(name)
                       : run_as(
                             www_data, [&name] { return login(name); }, &pid);
    EXPECT_EQ(rc, 0);
    if (squat >= 0) {
      // Nothing reached the squatter's socket.
      const int fl = fcntl(squat, F_GETFL);
      fcntl(squat, F_SETFL, fl | O_NONBLOCK);
      EXPECT_LT(accept(squat, nullptr, nullptr), 0);
      close(squat);
    }
    unlink(c.own.c_str());
    ASSERT_EQ(rename((c.own + ".moved").c_str(), c.own.c_str()), 0);
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
  const auto records = agent.wait_for_records(cases.size(), 3000);
  std::printf("[ figures  ] sessions past a squatted own socket: %zu of %zu "
              "served\n",
              records.size(), cases.size());
  EXPECT_EQ(records.size(), cases.size());
}

// --user-share: one user holds at most that many connections; the next
// gets REFUSED, reason 2 (-EBUSY from the library), with a line saying
// which option raises it, and is served again once one of its own closes.
// Root is held to no share.
TEST_F(AgentAccess, UserPastItsShareIsBusy) {
  const AgentProcess agent(dir_.path(),
                           {"--allow-user", "www-data", "--user-share", "3"});
  const ClientSettings settings(agent.socket_path(), 5000);
  SessionHolder www({www_data_uid(), www_data_gid(), {}});
  EXPECT_EQ(www.open(4), (std::vector<int>{0, 0, 0, -EBUSY}));
  EXPECT_TRUE(agent.wait_for_stderr(
      "(uid " + std::to_string(www_data_uid()) + "): uid " +
      std::to_string(www_data_uid()) +
      " already holds 3 connections, its share (--user-share 3, kept for it "
      "on its own socket; --max-connections 256: --reserved 32 for root and "
      "the agent's user, 3 kept for each of the 1 users with a socket of "
      "their own"))
      << agent.stderr_text();
  SessionHolder root({0, 0, {}});
  EXPECT_EQ(root.open(4), (std::vector<int>{0, 0, 0, 0})) << "no share";
  www.close_one();
  EXPECT_EQ(www.open_once_not_busy(), 0);
}

// The slots are shared out so that the shares add up: --reserved for root
// and the agent's user, a share kept for each user allowed by name (on its
// own socket), and the pool for the users allowed by group, each holding
// at most a share of it. Past its share a user is busy; with the pool full,
// a user holding less of it than another has one of the other's silent
// connections given up for it; root takes its reserved slots and then the
// pool's (giving up silent ones there), never the share kept for a user.
TEST_F(AgentAccess, SharesOfTheSlotsAddUp) {
  const AgentProcess agent(dir_.path(),
                           {"--allow-user", "www-data", "--allow-group",
                            std::to_string(kAllowedGroup), "--max-connections",
                            "8", "--reserved", "2", "--user-share", "2",
                            "--idle-timeout-ms", "60000"});
  const ClientSettings settings(agent.socket_path(), 5000);
  SessionHolder www({www_data_uid(), www_data_gid(), {}});
  SessionHolder a({kStranger, kAllowedGroup, {}});
  SessionHolder b({kStranger + 1, kAllowedGroup, {}});
  SessionHolder c({kStranger + 2, kAllowedGroup, {}});
  EXPECT_EQ(www.open(3), (std::vector<int>{0, 0, -EBUSY})) << "its share";
  EXPECT_EQ(a.open(3), (std::vector<int>{0, 0, -EBUSY})) << "a share";
  EXPECT_EQ(b.open(2), (std::vector<int>{0, 0})) << "the pool (4) is full";
  EXPECT_EQ(c.open(1), std::vector<int>{0})
      << "a silent one of a or b gives its slot up";
  EXPECT_TRUE(
      agent.wait_for_stderr("while another client waits for a connection slot"))
      << agent.stderr_text();
  EXPECT_EQ(c.open(1), std::vector<int>{-EBUSY})
      << "nobody holds more than one more of the pool than c now";
  SessionHolder root({0, 0, {}});
  EXPECT_EQ(root.open(4), (std::vector<int>{0, 0, 0, 0}))
      << "the reserved slots, then the pool's";
  www.close_one();
  EXPECT_EQ(www.open_once_not_busy(), 0) << "www-data's share stayed its own";
  EXPECT_EQ(login("root@R"), 0)
      << "with its slots and the pool taken, a silent one gives up for root";
  EXPECT_EQ(agent.wait_for_records(1).size(), 1U);
}

// A user of the pool whose connections are all in the middle of a frame
// that will not end soon (their frame deadline is a minute here) holds the
// whole pool: root's session past its reserved slot takes a slot from the
// one held longest at once, not at the end of its frame. That frame is not
// lost: it is read to its end and recorded, and only then is the
// connection closed; the other connections stay.
TEST_F(AgentAccess, PoolConnectionInTheMiddleOfAFrameGivesItsSlotToRootAtOnce) {
  const AgentProcess agent(dir_.path(),
                           {"--allow-group", std::to_string(kAllowedGroup),
                            "--max-connections", "4", "--reserved", "1",
                            "--user-share", "3", "--frame-timeout-ms", "60000",
                            "--idle-timeout-ms", "60000"});
  const ClientSettings settings(agent.socket_path(), 5000);
  constexpr int kHeld = 3; // the whole pool
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The pool's user: kHeld connections, each welcomed and then sent all
    // of a delivery but its last byte; on the parent's word, the last
    // bytes; on the next, which connections the agent has closed (a bit
    // each).
    close(to_child[1]);
    close(from_child[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 ||
        setresgid(kAllowedGroup, kAllowedGroup, kAllowedGroup) != 0 ||
        setresuid(kStranger, kStranger, kStranger) != 0) {
      _exit(1);
    }
    const Bytes hello = kvex_wire::hello_frame();
    const Bytes frame = kvex_wire::delivery_frame("pool@R", 1, 2, Bytes(64, 7));
    std::vector<int> fds;
    for (int i = 0; i < kHeld; ++i) {
      const int fd = qrl_posix::connect_unix(agent.socket_path());
      std::array<uint8_t, kvex_wire::kHeaderSize + 64> welcome{};
      if (fd < 0 ||
          send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(hello.size()) ||
          recv(fd, welcome.data(), welcome.size(), 0) <= 0 ||
          send(fd, frame.data(), frame.size() - 1, MSG_NOSIGNAL) !=
              static_cast<ssize_t>(frame.size() - 1)) {
        _exit(2);
      }
      fds.push_back(fd);
    }
    char word = 0;
    if (write(from_child[1], "r", 1) != 1 || read(to_child[0], &word, 1) != 1) {
      _exit(3);
    }
    for (const int fd : fds) {
      (void)send(fd, &frame.back(), 1, MSG_NOSIGNAL);
    }
    if (read(to_child[0], &word, 1) != 1) {
      _exit(3);
    }
    char closed = 0;
    for (int i = 0; i < kHeld; ++i) {
      std::array<uint8_t, 64> buf{};
      if (recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT) == 0) {
        closed = static_cast<char>(closed | (1 << i));
      }
    }
    _exit(write(from_child[1], &closed, 1) == 1 ? 0 : 4);
  }
  close(to_child[0]);
  close(from_child[1]);
  char word = 0;
  ASSERT_EQ(read(from_child[0], &word, 1), 1) << "the pool's user set up";
  SessionHolder root({0, 0, {}});
  EXPECT_EQ(root.open(2), (std::vector<int>{0, 0}))
      << "the reserved slot, then one of the pool's";
  EXPECT_TRUE(agent.wait_for_stderr(
      "(uid " + std::to_string(kStranger) +
      "): its slot given up, in the middle of a delivery frame (" +
      std::to_string(
          kvex_wire::delivery_frame("pool@R", 1, 2, Bytes(64, 7)).size() -
          kvex_wire::kHeaderSize - 1) +
      " of "))
      << agent.stderr_text();
  ASSERT_EQ(write(to_child[1], "e", 1), 1);
  EXPECT_EQ(agent.wait_for_records(kHeld).size(), static_cast<size_t>(kHeld))
      << "the frame of the connection given up is recorded too";
  ASSERT_EQ(write(to_child[1], "c", 1), 1);
  char closed = 0;
  EXPECT_EQ(read(from_child[0], &closed, 1), 1);
  EXPECT_EQ(closed, 1) << "the longest held is closed, the others stay";
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Hundreds of refused connections a second: the log stays bounded (a few
// lines per interval and a summary), and allowed sessions are served all
// along.
TEST_F(AgentAccess, FloodOfRefusedConnections) {
  const AgentProcess agent(dir_.path(),
                           {"--log-lines", "5", "--log-interval-ms", "500"});
  const ClientSettings settings(agent.socket_path(), 3000);
  const auto t0 = std::chrono::steady_clock::now();
  int flood[2];
  ASSERT_EQ(pipe(flood), 0);
  const pid_t flooder = fork();
  if (flooder == 0) {
    close(flood[0]);
    int refused = 0;
    if (setgroups(0, nullptr) == 0 &&
        setresgid(kStranger, kStranger, kStranger) == 0 &&
        setresuid(kStranger, kStranger, kStranger) == 0) {
      const auto start = std::chrono::steady_clock::now();
      while (qrl_agent_test::ms_since(start) < 1500) {
        refused += login("flood@R") == -ECONNABORTED ? 1 : 0;
      }
    }
    _exit(write(flood[1], &refused, sizeof refused) == sizeof refused ? 0 : 1);
  }
  close(flood[1]);
  int served = 0;
  constexpr int kSessions = 50;
  for (int i = 0; i < kSessions; ++i) {
    served += login("allowed" + std::to_string(i) + "@R") == 0 ? 1 : 0;
    usleep(20000);
  }
  int refused = 0;
  EXPECT_EQ(read(flood[0], &refused, sizeof refused),
            static_cast<ssize_t>(sizeof refused));
  close(flood[0]);
  waitpid(flooder, nullptr, 0);
  EXPECT_EQ(served, kSessions);
  EXPECT_GT(refused, 100) << "not much of a flood";
  EXPECT_TRUE(agent.wait_for_stderr(
      "more refused connections not logged in the last 0.5 s"))
      << agent.stderr_text();
  const double seconds = qrl_agent_test::ms_since(t0) / 1000;
  const std::string err = agent.stderr_text();
  long lines = 0;
  for (size_t at = err.find("refused"); at != std::string::npos;
       at = err.find("refused", err.find('\n', at))) {
    ++lines;
  }
  std::printf("[ figures  ] %d refused connections in %.1f s: %ld log lines; "
              "%d of %d allowed sessions served meanwhile\n",
              refused, seconds, lines, served, kSessions);
  // 5 lines and a summary per half second, with room for a slow machine.
  EXPECT_LE(lines, static_cast<long>((seconds * 2 + 2) * 6)) << err;
  EXPECT_GT(lines, 5) << "a flood that long is worth more than one interval";
  EXPECT_EQ(agent.wait_for_records(kSessions).size(), size_t{kSessions});
}

} // namespace
