// Stand-in for the directory agent's client library, libkvex.so.0: a real
// client of the stand-in agent over a Unix stream socket.
//
// Each session has one monotonic deadline, fixed when it opens, that bounds
// connect, hello and send together, so a login never waits longer than that
// on the agent; close does not wait at all. Nothing here prints, raises a
// signal or keeps state between sessions; the one process-wide value is the
// pid that qrlMarkSelfQuorrald stores.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>
#include <string_view>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent_client"
#include "kvex_standin.h"
#include "kvex_wire.h"
#include "qrl_clock.h"

#define KVEX_EXPORT __attribute__((visibility("default")))

struct qrl_session {
  int fd;
  int64_t deadline_ns; // CLOCK_MONOTONIC
  bool broken;         // a write failed: the stream is out of step
};

namespace {

constexpr const char *kDefaultSocket = "/run/quorral/kvex.sock";
constexpr int64_t kDefaultTimeoutMs = kvex_wire::kDefaultTimeoutMs;
constexpr int64_t kMaxTimeoutMs = 600000;
constexpr int64_t kNsPerMs = 1000000;
// How long a process that the socket's permissions keep out waits for the
// refusal socket's answer.
constexpr int64_t kRefusalWaitMs = 100;

// The pid of the process that called qrlMarkSelfQuorrald, or 0.
std::atomic<pid_t> marked_pid{0};

using qrl_clock::monotonic_ns;

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int remaining_ms(int64_t deadline) {
  const int64_t left = deadline - monotonic_ns();
  if (left <= 0) {
    return 0;
  }
  return static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

// Parses a decimal number made only of digits; -1 when it is not one or is
// above max.
int64_t parse_decimal(const char *s, int64_t max) {
  if (s == nullptr || *s == '\0') {
    return -1;
  }
  int64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') {
      return -1;
    }
    v = (v * 10) + (*s - '0');
    if (v > max) {
      return -1;
    }
  }
  return v;
}

// The session's settings, read from the environment in one pass over it
// (three getenv calls would walk it three times).
struct Settings {
  const char *socket = nullptr;
  const char *timeout = nullptr;
  const char *agent_user = nullptr;
};

Settings read_settings() {
  static constexpr std::string_view kPrefix = "QRL_KVEX_";
  Settings s;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    const char *v = *e;
    if (v[0] != 'Q' || std::strncmp(v, kPrefix.data(), kPrefix.size()) != 0) {
      continue;
    }
    const std::string_view rest(v + kPrefix.size());
    const auto value = [&rest, v](std::string_view name) -> const char * {
      if (rest.size() > name.size() &&
          rest.compare(0, name.size(), name) == 0 && rest[name.size()] == '=') {
        return v + kPrefix.size() + name.size() + 1;
      }
      return nullptr;
    };
    if (const char *p = value("SOCKET"); p != nullptr) {
      s.socket = p;
    } else if (const char *t = value("TIMEOUT_MS"); t != nullptr) {
      s.timeout = t;
    } else if (const char *u = value("AGENT_USER"); u != nullptr) {
      s.agent_user = u;
    }
  }
  return s;
}

int64_t timeout_ms(const Settings &s) {
  const int64_t v = parse_decimal(s.timeout, kMaxTimeoutMs);
  return v > 0 ? v : kDefaultTimeoutMs;
}

const char *socket_path(const Settings &s) {
  return (s.socket != nullptr && *s.socket != '\0') ? s.socket : kDefaultSocket;
}

// The uid that must own the socket and be the peer: "root" (the default) and
// numbers need no user database lookup.
int agent_uid(const Settings &s, uid_t *out) {
  const char *user = s.agent_user;
  if (user == nullptr || *user == '\0' || std::strcmp(user, "root") == 0) {
    *out = 0;
    return 0;
  }
  const int64_t n = parse_decimal(user, INT32_MAX);
  if (n >= 0) {
    *out = static_cast<uid_t>(n);
    return 0;
  }
  passwd pw{};
  passwd *found = nullptr;
  char buf[1024];
  if (getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return -ESRCH;
  }
  *out = pw.pw_uid;
  return 0;
}

// Waits until fd is ready for events or the deadline passes.
int wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) {
      return -ETIMEDOUT;
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, ms);
    if (r > 0) {
      return 0; // readiness, hang-up or error: the next call tells which
    }
    if (r < 0 && errno != EINTR) {
      return -errno;
    }
  }
}

// Writes every byte of iov[0..count) (modified in place) before deadline.
int send_all(int fd, iovec *iov, size_t count, int64_t deadline) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return -errno;
      }
      const int w = wait_for(fd, POLLOUT, deadline);
      if (w != 0) {
        return w;
      }
      continue;
    }
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return 0;
}

// Reads exactly size bytes before deadline; -ECONNRESET on an early EOF.
int read_exact(int fd, uint8_t *buf, size_t size, int64_t deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, buf + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return -ECONNRESET;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return -errno;
    }
    const int w = wait_for(fd, POLLIN, deadline);
    if (w != 0) {
      return w;
    }
  }
  return 0;
}

// Reads the agent's answer to the hello: 0 for a WELCOME; for a REFUSED
// frame -ECONNABORTED (the agent does not serve this process's user or
// groups) or -EBUSY (this user holds its share of the agent's connection
// slots); -EPROTO for anything else.
int read_answer(int fd, int64_t deadline) {
  // The answer cannot be there yet: wait first rather than try a read. (A
  // refusal can be: the wait then returns at once.)
  int rc = wait_for(fd, POLLIN, deadline);
  uint8_t answer[kvex_wire::kHeaderSize + kvex_wire::kRefusedBodySize];
  if (rc == 0) {
    rc = read_exact(fd, answer, kvex_wire::kHeaderSize, deadline);
  }
  if (rc != 0) {
    return rc;
  }
  kvex_wire::Header h;
  if (kvex_wire::decode_header(answer, kvex_wire::kHeaderSize, 0, &h) !=
      kvex_wire::Error::Ok) {
    return -EPROTO;
  }
  if (h.type == kvex_wire::FrameType::Welcome) {
    return 0;
  }
  if (h.type != kvex_wire::FrameType::Refused) {
    return -EPROTO;
  }
  // No session either way; the agent's log says more.
  rc = read_exact(fd, answer + kvex_wire::kHeaderSize,
                  kvex_wire::kRefusedBodySize, deadline);
  if (rc != 0) {
    return rc;
  }
  return kvex_wire::get_u32(answer + kvex_wire::kHeaderSize) ==
                 static_cast<uint32_t>(kvex_wire::RefuseReason::Busy)
             ? -EBUSY
             : -ECONNABORTED;
}

// Connects fd to path. A full listen queue (EAGAIN on a Unix socket) is
// retried with a short back-off until the deadline, when wait_when_full;
// every other refusal, an absent socket above all, fails at once.
int connect_before(int fd, const sockaddr_un &addr, int64_t deadline,
                   bool wait_when_full) {
  int64_t backoff_ns = kNsPerMs;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) ==
        0) {
      return 0;
    }
    const int e = errno;
    if (e == EINTR) {
      continue;
    }
    if (e == EISCONN) {
      return 0; // an interrupted attempt completed after all
    }
    if (e == EINPROGRESS || e == EALREADY) {
      const int w = wait_for(fd, POLLOUT, deadline);
      if (w != 0) {
        return w;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return -errno;
      }
      return err == 0 ? 0 : -err;
    }
    if (e != EAGAIN || !wait_when_full) {
      return -e;
    }
    const int64_t now = monotonic_ns();
    if (now >= deadline) {
      return -ETIMEDOUT;
    }
    const int64_t wake =
        now + backoff_ns < deadline ? now + backoff_ns : deadline;
    timespec ts{static_cast<time_t>(wake / (1000 * kNsPerMs)),
                static_cast<long>(wake % (1000 * kNsPerMs))};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
           EINTR) {
    }
    backoff_ns =
        backoff_ns * 2 < 16 * kNsPerMs ? backoff_ns * 2 : 16 * kNsPerMs;
  }
}

// Connects a new socket to path, which must be a socket owned by uid, and
// checks that the listening process runs as uid; the socket in *fd_out.
int connect_agent(const char *path, uid_t uid, int64_t deadline, int *fd_out,
                  bool wait_when_full = true) {
  const size_t path_length = std::strlen(path);
  sockaddr_un addr{};
  if (path_length >= sizeof addr.sun_path) {
    return -ENAMETOOLONG;
  }
  // Absent agent: the common case on a host without one; fail before
  // anything else is done.
  struct stat st {};
  if (lstat(path, &st) != 0) {
    return -errno;
  }
  // Only the agent's own socket: not a symlink, not another user's socket.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != uid) {
    return -EPERM;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, path_length + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -errno;
  }
  int rc = connect_before(fd, addr, deadline, wait_when_full);
  if (rc == 0) {
    // The file could have been swapped after lstat; the peer's credentials
    // (taken when it called listen) cannot.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      rc = -errno;
    } else if (peer.uid != uid) {
      rc = -EPERM;
    }
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  *fd_out = fd;
  return 0;
}

// path + suffix in out (of the size of a socket address's path); false
// when it does not fit.
bool beside(const char *path, std::string_view suffix,
            char (&out)[sizeof(sockaddr_un{}.sun_path)]) {
  const size_t length = std::strlen(path);
  if (length + suffix.size() >= sizeof out) {
    return false;
  }
  std::memcpy(out, path, length);
  std::memcpy(out + length, suffix.data(), suffix.size());
  out[length + suffix.size()] = '\0';
  return true;
}

// Sends the hello and reads the answer.
int greet(int fd, int32_t protocol, int32_t channel, int64_t deadline) {
  uint8_t hello[kvex_wire::kHeaderSize + kvex_wire::kHelloBodySize];
  kvex_wire::encode_hello(hello, protocol, channel);
  iovec iov{hello, sizeof hello};
  const int rc = send_all(fd, &iov, 1, deadline);
  // An agent that refuses this peer writes its REFUSED frame and closes
  // without reading the hello, so the send can fail (EPIPE) although the
  // refusal is already waiting in this socket: read it all the same.
  if (rc == -EPIPE || rc == -ECONNRESET) {
    const int answer = read_answer(fd, deadline);
    return answer == -ECONNABORTED || answer == -EBUSY ? answer : rc;
  }
  return rc == 0 ? read_answer(fd, deadline) : rc;
}

// Greets the agent on the connected fd: on success *fd_out is fd, else fd
// is closed and the greeting's result returned.
int greet_session(int fd, int32_t protocol, int32_t channel, int64_t deadline,
                  int *fd_out) {
  const int rc = greet(fd, protocol, channel, deadline);
  if (rc != 0) {
    close(fd);
    return rc;
  }
  *fd_out = fd;
  return 0;
}

// The socket's permissions kept this process out (EACCES): the agent
// serves only the users it allows, and lets the kernel keep the others
// out of its socket. Its refusal socket beside it refuses everyone who
// connects, and logs them: -ECONNABORTED once the agent's refusal socket
// took the connection (its answer is read when it comes soon, but a busy
// host may not run the agent's refusal thread in time, and a late answer
// says nothing new), else the -EACCES the kernel gave.
int ask_refusal_socket(const char *path, uid_t uid, int32_t protocol,
                       int32_t channel, int64_t deadline) {
  char refusal[sizeof(sockaddr_un{}.sun_path)];
  if (!beside(path, kvex_wire::kRefusalSuffix, refusal)) {
    return -EACCES;
  }
  // Only an answer that comes soon: a login does not wait long to learn
  // that it is refused.
  const int64_t soon = monotonic_ns() + (kRefusalWaitMs * kNsPerMs);
  deadline = soon < deadline ? soon : deadline;
  int fd = -1;
  int rc = connect_agent(refusal, uid, deadline, &fd);
  if (rc != 0) {
    return -EACCES;
  }
  rc = greet(fd, protocol, channel, deadline);
  close(fd);
  return rc == -ECONNABORTED || rc == -ETIMEDOUT ? -ECONNABORTED : -EACCES;
}

// The answer of an own socket that sends a session to the shared socket.
constexpr int kUseSharedSocket = 1;

// Root and the agent's own user have a socket of their own beside the
// shared one (PATH.root), and so has each user the agent allows by name
// (PATH.uid.<uid>): the kernel lets no other user (but root and the
// agent's) into it, and the agent serves it in turn with the others, so no
// other local user can fill its listen queue. When it is absent (an agent
// from before it, or a user allowed only through a group), not the agent's
// (not a socket, or one that another user owns or listens on: put there by
// someone who could write the directory), not reachable (a root process
// without CAP_DAC_OVERRIDE, where the agent runs as another user), not
// listened on or full, the session goes to the shared socket with what is
// left of its deadline (kUseSharedSocket): nothing has been sent on it. Any
// other answer is the session's.
int open_own_session(const char *path, std::string_view suffix, uid_t uid,
                     int32_t protocol, int32_t channel, int64_t deadline,
                     int *fd_out) {
  char own[sizeof(sockaddr_un{}.sun_path)];
  if (!beside(path, suffix, own)) {
    return kUseSharedSocket;
  }
  int fd = -1;
  int rc = connect_agent(own, uid, deadline, &fd, false);
  if (rc == -ENOENT || rc == -EPERM || rc == -EACCES || rc == -ECONNREFUSED ||
      rc == -EAGAIN) {
    return kUseSharedSocket;
  }
  if (rc != 0) {
    return rc;
  }
  return greet_session(fd, protocol, channel, deadline, fd_out);
}

// ".uid." and the decimal uid, in buf.
std::string_view
user_socket_suffix(uid_t uid, char (&buf)[kvex_wire::kLongestSuffix + 1]) {
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + (uid % 10));
    uid /= 10;
  } while (uid != 0);
  std::memcpy(buf, kvex_wire::kUserSuffix.data(),
              kvex_wire::kUserSuffix.size());
  size_t at = kvex_wire::kUserSuffix.size();
  while (n > 0) {
    buf[at++] = digits[--n];
  }
  return {buf, at};
}

// Opens, checks and greets the agent; on success *fd_out is the connected
// socket.
int open_session(const Settings &settings, int32_t protocol, int32_t channel,
                 int64_t deadline, int *fd_out) {
  const char *path = socket_path(settings);
  // Absent agent: the common case on a host without one; fail before
  // anything else is done, a user lookup included.
  struct stat st {};
  if (lstat(path, &st) != 0) {
    return -errno;
  }
  uid_t uid = 0;
  const int u = agent_uid(settings, &uid);
  if (u != 0) {
    return u;
  }
  const uid_t self = geteuid();
  // PATH.root for root and the agent's user, PATH.uid.<uid> for the others
  // (the only ones that spell out a number).
  char user_suffix[kvex_wire::kLongestSuffix + 1];
  std::string_view own = kvex_wire::kRootSuffix;
  if (self != 0 && self != uid) {
    own = user_socket_suffix(self, user_suffix);
  }
  if (const int rc =
          open_own_session(path, own, uid, protocol, channel, deadline, fd_out);
      rc != kUseSharedSocket) {
    return rc;
  }
  int fd = -1;
  int rc = connect_agent(path, uid, deadline, &fd);
  if (rc == -EACCES) {
    return ask_refusal_socket(path, uid, protocol, channel, deadline);
  }
  if (rc != 0) {
    return rc;
  }
  return greet_session(fd, protocol, channel, deadline, fd_out);
}

} // namespace

extern "C" {

KVEX_EXPORT void qrlMarkSelfQuorrald(void) { marked_pid.store(getpid()); }

KVEX_EXPORT int32_t qrlIsSelfQuorrald(void) {
  const pid_t marked = marked_pid.load();
  return (marked != 0 && marked == getpid()) ? 1 : 0;
}

// Returns 0 with a non-null *session when the agent answered; otherwise a
// negative errno value with *session null.
KVEX_EXPORT int qrlSessionOpen(int32_t protocol, int32_t channel,
                               qrl_session **session) {
  if (session == nullptr) {
    return -EINVAL;
  }
  *session = nullptr;
  const Settings settings = read_settings();
  const int64_t deadline = monotonic_ns() + (timeout_ms(settings) * kNsPerMs);
  int fd = -1;
  const int rc = open_session(settings, protocol, channel, deadline, &fd);
  if (rc != 0) {
    return rc;
  }
  auto *s = static_cast<qrl_session *>(std::malloc(sizeof(qrl_session)));
  if (s == nullptr) {
    close(fd);
    return -ENOMEM;
  }
  *s = qrl_session{fd, deadline, false};
  *session = s;
  return 0;
}

// Writes one delivery frame; 0 when all of it went out before the deadline.
KVEX_EXPORT int qrlSendKVEXUserADW2KPAC(qrl_session *session,
                                        const char *client, int32_t authtime,
                                        int32_t endtime, const void *pac,
                                        uint32_t pac_length) {
  if (session == nullptr || client == nullptr ||
      (pac == nullptr && pac_length != 0)) {
    return -EINVAL;
  }
  if (session->broken) {
    return -EPIPE;
  }
  const size_t name_length = std::strlen(client);
  const uint32_t body =
      kvex_wire::delivery_body_length(name_length, pac_length);
  if (body == 0) {
    return -EMSGSIZE;
  }
  uint8_t head[kvex_wire::kDeliveryHeadSize];
  uint8_t mid[kvex_wire::kDeliveryMidSize];
  kvex_wire::encode_delivery_head(head, body,
                                  static_cast<uint32_t>(name_length));
  kvex_wire::encode_delivery_mid(mid, authtime, endtime, pac_length);
  // NOLINTBEGIN(cppcoreguidelines-pro-type-const-cast): iovec is not const.
  iovec iov[4] = {
      {head, sizeof head},
      {const_cast<char *>(client), name_length},
      {mid, sizeof mid},
      {const_cast<void *>(pac), pac_length},
  };
  // NOLINTEND(cppcoreguidelines-pro-type-const-cast)
  const int rc =
      send_all(session->fd, iov, pac_length == 0 ? 3 : 4, session->deadline_ns);
  if (rc != 0) {
    session->broken = true;
  }
  return rc;
}

// Ends the session without waiting for the agent. A delivery written whole
// is already in the agent's socket, and the agent reads it to the end of the
// stream whatever the client does next, so waiting for its acknowledgement
// would only add a round trip to every login. Returns 0 when every delivery
// of the session was written whole.
KVEX_EXPORT int qrlSessionClose(qrl_session *session) {
  if (session == nullptr) {
    return -EINVAL;
  }
  const int rc = session->broken ? -EPIPE : 0;
  close(session->fd);
  std::free(session);
  return rc;
}

} // extern "C"
