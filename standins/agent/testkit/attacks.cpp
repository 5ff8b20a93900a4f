#include "attacks.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "agent_client"
#include "kvex_wire.h"
#include "qrl_posix.h"

namespace qrl_agent_test {
namespace {

SessionFigures timed_sessions(const std::string &socket_path, int count,
                              int interval_ms, int timeout_ms, int pause_ms,
                              uid_t agent_uid);

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A file that does not exist yet gives an empty string, so the start-up loop can poll agent.out.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A connection to path (non-blocking once connected), or -1.
int connect_then_nonblocking(const std::string &path) {
  const int fd = qrl_posix::connect_unix(path);
  if (fd >= 0)
    fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void become(uid_t uid, gid_t gid = static_cast<gid_t>(-1)) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (gid == static_cast<gid_t>(-1)) {
    gid = uid;
  }
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    _exit(3);
  }
}

// Sessions through the library, back to back, for ever.
[[noreturn]] void churn(const std::string &path) {
  setenv("QRL_KVEX_SOCKET", path.c_str(), 1);
  setenv("QRL_KVEX_AGENT_USER", "0", 1);
  const std::vector<uint8_t> pac(64, 7);
  for (;;) {
    qrl_session *h = nullptr;
    if (qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h) == 0) {
      (void)qrlSendKVEXUserADW2KPAC(h, "churn@R", 1, 2, pac.data(),
                                    static_cast<uint32_t>(pac.size()));
      (void)qrlSessionClose(h);
    }
  }
}

[[noreturn]] void burn() {
  // volatile makes each increment a real memory access, so the compiler cannot drop the loop.
  volatile uint64_t spins = 0;
  for (;;) {
    spins = spins + 1;
  }
}

// Connects and closes as fast as it can: to the agent's socket, and where
// that is closed to it, to the refusal socket, which any user reaches. An
// allowed user's connects reach the agent's socket; a refused user's
// connects to the root socket beside it would fail (EACCES) in the kernel.
[[noreturn]] void flood(const std::string &path) {
  const std::string refusal = path + std::string(kvex_wire::kRefusalSuffix);
  for (;;) {
    int fd = qrl_posix::connect_unix(path);
    // Only EACCES leads to the refusal socket; after another failure the loop simply tries the
    // agent's socket again.
    if (fd < 0 && errno == EACCES)
      fd = qrl_posix::connect_unix(refusal);
    if (fd >= 0)
      close(fd);
  }
}

// Keeps `count` connections open, each writing `script` to the agent at
// `gap_ms` per byte (0: all at once), and opens a new one for each that
// the agent closes.
[[noreturn]] void hold(const std::string &path, int count,
                       const std::vector<uint8_t> &script, int gap_ms) {
  // One place in the set: fd is -1 while it is empty, and sent counts the script bytes written on
  // the present connection, so it starts again at 0 with each new one.
  struct Held {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Held> held(static_cast<size_t>(count));
  for (;;) {
    for (Held &h : held) {
      if (h.fd < 0) {
        h.fd = connect_then_nonblocking(path);
        h.sent = 0;
        // Without a gap the script goes out in one send right after the connect. max turns a
        // failed send's -1 into 0, which would otherwise become a huge size_t.
        if (h.fd >= 0 && gap_ms == 0) {
          h.sent = static_cast<size_t>(std::max<ssize_t>(
              0, send(h.fd, script.data(), script.size(), MSG_NOSIGNAL)));
        }
      }
      if (h.fd < 0) {
        continue;
      }
      // One byte per connection and round, paced by the sleep at the end of the round: with a gap
      // of 40 ms, 100 bytes take about 4 s. sent moves on only when the byte was accepted, and a
      // connection whose script is finished stays open and silent.
      if (gap_ms > 0 && h.sent < script.size() &&
          send(h.fd, script.data() + h.sent, 1, MSG_NOSIGNAL) == 1) {
        ++h.sent;
      }
      // Whatever the agent says is read; its close frees the place.
      std::array<uint8_t, 256> buf{};
      const ssize_t n = recv(h.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      // 0 means the agent closed the connection; EAGAIN only means it has nothing to say yet.
      // After a close or another error the place is emptied, and the next round connects anew.
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        close(h.fd);
        h.fd = -1;
      }
    }
    // The floor of 5 ms keeps a gap of 0 from turning the loop into a busy spin over recv.
    usleep(static_cast<useconds_t>(std::max(gap_ms, 5) * 1000));
  }
}

// Keeps count welcomed connections open and, every period_ms on each
// (staggered), writes a delivery: whole, or with mid_frame the end of the
// one before and all but the last byte of the next, so that the
// connection is always in the middle of a frame while each frame is whole
// well within the frame deadline. Opens a new one for each that the agent
// closes.
[[noreturn]] void pace(const std::string &path, int count, int period_ms,
                       bool mid_frame) {
  const std::vector<uint8_t> hello = kvex_wire::hello_frame();
  const std::vector<uint8_t> frame =
      kvex_wire::delivery_frame("pace@R", 1, 2, std::vector<uint8_t>(64, 7));
  std::vector<uint8_t> next_part(frame.end() - 1, frame.end());
  next_part.insert(next_part.end(), frame.begin(), frame.end() - 1);
  struct Paced {
    int fd = -1;
    Clock::time_point next;
  };
  std::vector<Paced> paced(static_cast<size_t>(count));
  const auto period = std::chrono::milliseconds(period_ms);
  for (size_t k = 0;; ++k) {
    const auto now = Clock::now();
    for (size_t i = 0; i < paced.size(); ++i) {
      Paced &p = paced[i];
      if (p.fd < 0) {
        p.fd = connect_then_nonblocking(path);
        if (p.fd < 0) {
          continue;
        }
        // The first frame (or the start of it) right behind the hello: the
        // connection is never silent.
        std::vector<uint8_t> first = hello;
        first.insert(first.end(), frame.begin(),
                     mid_frame ? frame.end() - 1 : frame.end());
        (void)send(p.fd, first.data(), first.size(), MSG_NOSIGNAL);
        p.next =
            now + (period * static_cast<int>(1 + ((i + k) % count)) / count);
      }
      if (now >= p.next) {
        const std::vector<uint8_t> &bytes = mid_frame ? next_part : frame;
        (void)send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        p.next += period;
      }
      // Whatever the agent says is read; its close frees the place.
      std::array<uint8_t, 256> buf{};
      const ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        close(p.fd);
        p.fd = -1;
      }
    }
    usleep(5000);
  }
}

// Connects, writes a frame that is not one, closes: one error line each.
[[noreturn]] void junk(const std::string &path) {
  // The bytes after the four letters are zero, so each connection sends a full header's length.
  const std::array<uint8_t, kvex_wire::kHeaderSize> bad{'J', 'U', 'N', 'K'};
  for (;;) {
    const int fd = connect_then_nonblocking(path);
    if (fd >= 0) {
      (void)send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
}

} // namespace

// stderr_rate sets how the agent's stderr pipe is read: a negative value as fast as data comes, 0
// not at all, a positive one at about that many bytes per second. extra_args follow the fixed
// options on the agent's command line.
AgentUnderAttack::AgentUnderAttack(const std::string &binary,
                                   const std::string &dir,
                                   const std::vector<std::string> &extra_args,
                                   long stderr_rate)
    : socket_(dir + "/kvex.sock") {
  std::vector<std::string> args = {binary,
                                   "--socket",
                                   socket_,
                                   "--records",
                                   dir + "/records.jsonl",
                                   "--allow-user",
                                   std::to_string(kAllowedUid),
                                   "--allow-user",
                                   std::to_string(kVictimUid)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int err[2];
  // Close-on-exec keeps both pipe ends out of the agent; the copy that dup2 puts on its descriptor
  // 2 does not carry the flag and stays open.
  if (pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  const std::string out = dir + "/agent.out";
  pid_ = fork();
  if (pid_ == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || dup2(o, 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(127);
    }
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // While this process held a write end, the reading thread would not see end of file after the
  // agent's death.
  close(err[1]);
  err_fd_ = err[0];
  drain_ = std::thread([this, stderr_rate] {
    std::array<char, 4096> buf{};
    while (!stop_.load()) {
      // The pipe is left to fill up, which is how a stalled log reader looks to the agent. The
      // thread only wakes to check stop_.
      if (stderr_rate == 0) {
        usleep(10000);
        continue;
      }
      pollfd p{err_fd_, POLLIN, 0};
      // The 50 ms limit brings the thread back to stop_ even when the agent writes nothing.
      if (poll(&p, 1, 50) != 1) {
        continue;
      }
      // At the rate: 4 KiB a read, and a pause after each.
      const size_t want =
          stderr_rate < 0 ? buf.size() : std::min<size_t>(buf.size(), 1024);
      const ssize_t n = read(err_fd_, buf.data(), want);
      if (n <= 0) {
        return;
      }
      err_bytes_ += n;
      if (stderr_rate > 0) {
        // n bytes at the given rate last n * 1000000 / stderr_rate microseconds: 1024 bytes at
        // 2048 per second give a pause of 500000, half a second.
        usleep(static_cast<useconds_t>(n * 1000000L / stderr_rate));
      }
    }
  });
  const auto t0 = Clock::now();
  while (slurp(out).find("listening on") == std::string::npos) {
    if (ms_between(t0, Clock::now()) > 10000 ||
        waitpid(pid_, nullptr, WNOHANG) == pid_) {
      throw std::runtime_error(binary + " did not start in " + dir);
    }
    usleep(5000);
  }
}

AgentUnderAttack::Stopped AgentUnderAttack::stop(int sig, int timeout_ms) {
  if (ended_) {
    return stopped_;
  }
  const auto t0 = Clock::now();
  kill(pid_, sig);
  int status = 0;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      stopped_.status =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (ms_between(t0, Clock::now()) > timeout_ms) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      stopped_.status = -1;
      break;
    }
    usleep(2000);
  }
  stopped_.ms = ms_between(t0, Clock::now());
  ended_ = true;
  return stopped_;
}

AgentUnderAttack::~AgentUnderAttack() {
  if (!ended_) {
    kill(pid_, SIGKILL); // a blocked stderr could hold a clean stop
    waitpid(pid_, nullptr, 0);
  }
  stop_.store(true);
  drain_.join();
  close(err_fd_);
}

const char *attack_name(AttackKind kind) {
  switch (kind) {
  case AttackKind::None:
    return "no attack";
  case AttackKind::RefusedFlood:
    return "refused user's connect flood";
  case AttackKind::RefusedFloodAndBurn:
    return "refused user's connect flood + CPU burn";
  case AttackKind::AllowedFlood:
    return "allowed user's connect flood";
  case AttackKind::AllowedIdle:
    return "allowed user's idle connections";
  case AttackKind::AllowedTrickle:
    return "allowed user's trickling connections";
  case AttackKind::AllowedJunk:
    return "allowed user's junk with a slow stderr";
  case AttackKind::GroupCollusion:
    return "group-allowed users each holding their share";
  case AttackKind::RootChurn:
    return "every slot taken by root's back-to-back sessions";
  case AttackKind::PoolSilent:
    return "two group users holding the pool (64 + 32), silent";
  case AttackKind::PoolEvery240:
    return "two group users holding the pool (64 + 32), a delivery every "
           "240 ms on each";
  case AttackKind::PoolMidFrame:
    return "two group users holding the pool (64 + 32), each always "
           "mid-frame";
  case AttackKind::OneUserMidFrame:
    return "one group user holding the whole pool (56, 3 users allowed by "
           "name), always mid-frame";
  }
  return "?";
}

Attack::Attack(AttackKind kind, const std::string &socket_path, int procs) {
  const std::vector<uint8_t> hello = kvex_wire::hello_frame();
  std::vector<uint8_t> trickled = hello;
  const std::vector<uint8_t> delivery =
      kvex_wire::delivery_frame("trickle@R", 1, 2, std::vector<uint8_t>(64, 7));
  trickled.insert(trickled.end(), delivery.begin(), delivery.end());
  auto spawn = [this](uid_t uid, auto &&body) {
    const pid_t pid = fork();
    if (pid == 0) {
      become(uid);
      body();
    }
    pids_.push_back(pid);
  };
  for (int i = 0; i < procs; ++i) {
    switch (kind) {
    case AttackKind::None:
      break;
    case AttackKind::RefusedFloodAndBurn:
      spawn(kRefusedUid, [] { burn(); });
      [[fallthrough]];
    case AttackKind::RefusedFlood:
      spawn(kRefusedUid, [&socket_path] { flood(socket_path); });
      break;
    case AttackKind::AllowedFlood:
      spawn(kAllowedUid, [&socket_path] { flood(socket_path); });
      break;
    case AttackKind::AllowedIdle:
      // More than every slot: 64 welcomed connections per process.
      spawn(kAllowedUid,
            [&socket_path, &hello] { hold(socket_path, 64, hello, 0); });
      break;
    case AttackKind::AllowedTrickle:
      spawn(kAllowedUid,
            [&socket_path, &trickled] { hold(socket_path, 64, trickled, 40); });
      break;
    case AttackKind::AllowedJunk:
      spawn(kAllowedUid, [&socket_path] { junk(socket_path); });
      break;
    case AttackKind::GroupCollusion: {
      // Each a user of the group, holding a share's worth of welcomed,
      // silent connections (64, the default share), reopening any closed.
      const pid_t pid = fork();
      if (pid == 0) {
        become(kGroupUidBase + static_cast<uid_t>(i), kAllowedGid);
        hold(socket_path, 64, hello, 0);
      }
      pids_.push_back(pid);
      break;
    }
    case AttackKind::RootChurn:
      // Four of root's processes for each: more sessions at once than a
      // small agent has slots.
      for (int k = 0; k < 4; ++k) {
        spawn(0, [&socket_path] { churn(socket_path); });
      }
      break;
    case AttackKind::PoolSilent:
    case AttackKind::PoolEvery240:
    case AttackKind::PoolMidFrame:
    case AttackKind::OneUserMidFrame:
      break; // not one per process: below
    }
  }
  // The pool's attackers: users of the group, each with its connections.
  struct Paced {
    int count;
    int period_ms; // 0: silent
    bool mid_frame;
  };
  std::vector<Paced> users;
  switch (kind) {
  case AttackKind::PoolSilent:
    users = {{64, 0, false}, {32, 0, false}};
    break;
  case AttackKind::PoolEvery240:
    users = {{64, 240, false}, {32, 240, false}};
    break;
  case AttackKind::PoolMidFrame:
    users = {{64, 800, true}, {32, 800, true}};
    break;
  case AttackKind::OneUserMidFrame:
    users = {{56, 800, true}};
    break;
  default:
    break;
  }
  for (size_t u = 0; u < users.size(); ++u) {
    const Paced p = users[u];
    const pid_t pid = fork();
    if (pid == 0) {
      become(kGroupUidBase + static_cast<uid_t>(u), kAllowedGid);
      if (p.period_ms == 0) {
        hold(socket_path, p.count, hello, 0);
      }
      pace(socket_path, p.count, p.period_ms, p.mid_frame);
    }
    pids_.push_back(pid);
  }
  // The attack is under way before anyone measures.
  usleep(300000);
}

Attack::~Attack() {
  // All are signalled before the first wait, so none keeps up the load while another is being
  // reaped.
  for (const pid_t pid : pids_) {
    kill(pid, SIGKILL);
  }
  for (const pid_t pid : pids_) {
    waitpid(pid, nullptr, 0);
  }
}

// Takes an actual sample, with the rank rounded down and no interpolation: of 10 samples, p 95
// gives 0.95 * 9 = 8.55, so index 8, the second largest. p has to lie in 0..100. A copy is sorted,
// so ms stays in session order.
double SessionFigures::percentile(double p) const {
  if (ms.empty()) {
    return 0;
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const auto at =
      static_cast<size_t>(p / 100 * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

SessionFigures root_sessions(const std::string &socket_path, int count,
                             int interval_ms, int timeout_ms, int pause_ms) {
  return timed_sessions(socket_path, count, interval_ms, timeout_ms, pause_ms,
                        geteuid());
}

std::vector<std::string> group_args() {
  return {"--allow-group", std::to_string(kAllowedGid)};
}

std::vector<std::string> third_user_args() {
  std::vector<std::string> args = group_args();
  args.insert(args.end(), {"--allow-user", std::to_string(kThirdUid)});
  return args;
}

std::string victim_name(uid_t uid) {
  if (uid == 0) {
    return "root";
  }
  if (uid >= kGroupUidBase && uid <= kGroupVictimUid) {
    return "uid " + std::to_string(uid) + " (allowed by group)";
  }
  return "uid " + std::to_string(uid) + " (allowed by name)";
}

// The sessions of root_sessions, with an agent that runs as agent_uid.
namespace {
SessionFigures timed_sessions(const std::string &socket_path, int count,
                              int interval_ms, int timeout_ms, int pause_ms,
                              uid_t agent_uid) {
  setenv("QRL_KVEX_SOCKET", socket_path.c_str(), 1);
  setenv("QRL_KVEX_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
  setenv("QRL_KVEX_AGENT_USER", std::to_string(agent_uid).c_str(), 1);
  SessionFigures f;
  const std::vector<uint8_t> pac(64, 7);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    qrl_session *h = nullptr;
    bool ok = qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h) == 0;
    if (ok && pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    if (ok) {
      ok = qrlSendKVEXUserADW2KPAC(h, "root@R", 1, 2, pac.data(),
                                   static_cast<uint32_t>(pac.size())) == 0;
      ok = qrlSessionClose(h) == 0 && ok;
    }
    f.ms.push_back(ms_between(t0, Clock::now()));
    ++f.tried;
    f.served += ok ? 1 : 0;
    next += std::chrono::milliseconds(interval_ms);
    std::this_thread::sleep_until(next);
  }
  return f;
}
} // namespace

SessionFigures sessions_as(uid_t uid, const std::string &socket_path, int count,
                           int interval_ms, int timeout_ms, int pause_ms,
                           gid_t gid) {
  if (uid == 0) {
    return root_sessions(socket_path, count, interval_ms, timeout_ms, pause_ms);
  }
  return sessions_in_processes(1, uid, socket_path, count, interval_ms,
                               timeout_ms, pause_ms, gid);
}

SessionFigures sessions_in_processes(int procs, uid_t uid,
                                     const std::string &socket_path, int count,
                                     int interval_ms, int timeout_ms,
                                     int pause_ms, gid_t gid) {
  const uid_t agent_uid = geteuid();
  struct Child {
    pid_t pid;
    int fd;
  };
  std::vector<Child> children;
  for (int i = 0; i < procs; ++i) {
    std::array<int, 2> p{};
    if (pipe2(p.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    const pid_t pid = fork();
    if (pid < 0) {
      throw std::runtime_error("cannot fork");
    }
    if (pid == 0) {
      close(p[0]);
      if (uid != 0) {
        become(uid, gid);
      }
      const SessionFigures f = timed_sessions(socket_path, count, interval_ms,
                                              timeout_ms, pause_ms, agent_uid);
      // served, then every time: one line.
      std::string out = std::to_string(f.served);
      for (const double ms : f.ms) {
        out += " " + std::to_string(ms);
      }
      out += "\n";
      _exit(qrl_posix::write_all(p[1], out) ? 0 : 4);
    }
    close(p[1]);
    children.push_back({pid, p[0]});
  }
  SessionFigures all;
  int failed_status = 0;
  for (const Child &child : children) {
    std::string text;
    std::array<char, 4096> buf{};
    for (ssize_t n = 0; (n = read(child.fd, buf.data(), buf.size())) != 0;) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        break;
      }
      text.append(buf.data(), static_cast<size_t>(n));
    }
    close(child.fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed_status = status == 0 ? -1 : status;
      continue;
    }
    std::istringstream in(text);
    int served = 0;
    in >> served;
    all.served += served;
    for (double ms = 0; in >> ms;) {
      all.ms.push_back(ms);
    }
  }
  if (failed_status != 0) {
    throw std::runtime_error("the sessions as uid " + std::to_string(uid) +
                             " did not run (exit status " +
                             std::to_string(failed_status) + ")");
  }
  all.tried = static_cast<int>(all.ms.size());
  return all;
}

} // namespace qrl_agent_test
