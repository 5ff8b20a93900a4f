// The stand-in directory agent's server.
//
// A login waits on the agent twice: for the WELCOME after its HELLO, and
// for its DELIVERY to be taken off the socket. Both are kept short:
//
// - The main thread does nothing but accept, read the HELLO, answer the
//   WELCOME, and then hand the connection to the reader (it also takes
//   SIGTERM/SIGINT through a signalfd). No thread is created per connection.
// - The reader thread reads the frames of the connections handed to it,
//   checks each frame, puts each delivery in a bounded queue and
//   acknowledges it. A full queue holds back the connection
//   (back-pressure), never the others. There is one reader so that the
//   deliveries enter the queue in the order they arrived: a login that
//   follows another is recorded after it.
// - kRecorders recording threads take the deliveries from the queue,
//   digest and parse them in parallel and write them in queue order
//   (recorder.h).
//
// Every thread waits in epoll (or on the queue). Each connection has
// deadlines: its hello must be whole soon after the accept, each frame
// within a time its size allows, and it must never fall silent for the idle
// timeout, so that a client that is stuck or trickles holds its connection
// slot for a bounded time. The acceptor checks each peer's credentials
// before anything else and refuses the users and groups it does not serve.
#include "agent.h"

#include <krb5/krb5.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "delivery_queue.h"
#include "kvex_standin.h"
#include "kvex_wire.h"
#include "output.h"
#include "recorder.h"
#include "sha256.h"

namespace qrl_agent {
namespace {

using kvex_wire::kHeaderSize;
using kvex_wire::kHelloBodySize;

// How long a shutdown waits for connections to finish the frame they are in.
constexpr int kShutdownGraceMs = 2000;
// Threads that digest, parse and write the records.
constexpr int kRecorders = 4;
// Buffer for a frame whose length is not known yet: a small delivery comes
// in with one read.
constexpr size_t kFirstRead = 4096;
// Bytes read from one connection before the others get their turn; never
// less than a whole frame (see Reader::serve).
constexpr size_t kReadBudget = size_t{1} << 20;
// Frame bytes that may wait for the recorder at once.
constexpr size_t kQueueBytes = size_t{64} << 20;
constexpr int kMaxEvents = 64;
// How soon the acceptor tries again after accept failed for want of
// descriptors (sooner when a connection closes).
constexpr int kAcceptRetryMs = 1000;
// Descriptors the agent needs besides its connections: the standard ones,
// the listening socket, epoll sets, event and signal descriptors, the
// records file and what the Kerberos library opens.
constexpr int kSpareDescriptors = 32;
// When every connection slot is taken and a client waits in the listen
// queue, a connection that has not sent its whole hello this long after the
// accept (a client sends it at once) gives its slot up.
constexpr int kYieldAfterMs = 100;
// Likewise a welcomed connection that has sent nothing this long (the
// library sends its delivery right behind the hello) gives its slot up to
// a client waiting for one.
constexpr int kShedAfterMs = 100;
// The refusal socket's thread answers at this nice value, so that a flood
// of refused peers takes CPU from nothing that serves.
constexpr int kRefuserNice = 19;
// How long a shutdown waits for stderr and stdout to take what is queued.
constexpr int kLogDrainMs = 1000;

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1000) + (ts.tv_nsec / 1000000);
}

int64_t realtime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char *frame_name(uint16_t type) {
  switch (type) {
  case static_cast<uint16_t>(kvex_wire::FrameType::Hello):
    return "hello";
  case static_cast<uint16_t>(kvex_wire::FrameType::Welcome):
    return "welcome";
  case static_cast<uint16_t>(kvex_wire::FrameType::Delivery):
    return "delivery";
  case static_cast<uint16_t>(kvex_wire::FrameType::Ack):
    return "ack";
  case static_cast<uint16_t>(kvex_wire::FrameType::Refused):
    return "refused";
  default:
    return "unknown";
  }
}

// epoll timeout in ms until deadline (ms, monotonic); -1 (none) stays -1.
int timeout_until(int64_t deadline, int64_t now) {
  if (deadline < 0) {
    return -1;
  }
  return static_cast<int>(std::clamp<int64_t>(deadline - now, 0, INT_MAX));
}

void wake(int event_fd) {
  const uint64_t one = 1;
  if (write(event_fd, &one, sizeof one) < 0) {
    // the counter is saturated: the thread is awake anyway
  }
}

void drain(int event_fd) {
  uint64_t n = 0;
  if (read(event_fd, &n, sizeof n) < 0) {
    // nothing to drain
  }
}

std::string refusal(const std::string &who, kvex_wire::Error e,
                    const uint8_t *header, uint32_t max_body) {
  std::string message = who + ": refusing a frame: ";
  message += kvex_wire::error_text(e);
  if (e == kvex_wire::Error::TooLarge) {
    message += " (body of " + std::to_string(kvex_wire::get_u32(header + 8)) +
               " bytes, limit " + std::to_string(max_body) + ")";
  }
  return message + "; closing the connection";
}

struct Connection {
  int fd = -1;
  Peer peer;                  // read right after the accept
  int64_t accepted_ms = 0;    // monotonic, as are the other times
  int64_t last_active_ms = 0; // when bytes last came in
  // When the first byte of the frame being read came in; -1 between frames.
  int64_t frame_start_ms = -1;
  // The connection's place among the deadlines (Deadlines).
  int64_t deadline_ms = -1;
  bool timed = false;
  bool watched = false; // in the acceptor's epoll set
  // Until the hello: the hello frame, read exactly, nothing after it.
  std::array<uint8_t, kHeaderSize + kHelloBodySize> hello{};
  size_t hello_got = 0;
  // After the hello: the bytes of the frame being read (and possibly the
  // start of the next), buf[0, have) of cap.
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t have = 0;
  // A whole delivery waiting for room in the queue; nothing more is read
  // from this connection meanwhile.
  bool parked = false;
  PendingDelivery pending;
  uint64_t frames = 0; // deliveries taken from it

  Connection(int f, const Peer &p, int64_t now)
      : fd(f), peer(p), accepted_ms(now), last_active_ms(now) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    if (fd >= 0) {
      close(fd);
    }
  }

  std::string who() const {
    return "connection from pid " + std::to_string(peer.pid) + " (uid " +
           std::to_string(peer.uid) + ")";
  }
  // Where in the stream the connection is, for a message.
  std::string position() const {
    if (have < kHeaderSize) {
      return "a frame header (" + std::to_string(have) + " of " +
             std::to_string(kHeaderSize) + " bytes)";
    }
    return std::string("a ") + frame_name(kvex_wire::get_u16(buf.get() + 4)) +
           " frame (" + std::to_string(have - kHeaderSize) + " of " +
           std::to_string(kvex_wire::get_u32(buf.get() + 8)) + " body bytes)";
  }
};

// Connections by their next deadline, the soonest first.
class Deadlines {
public:
  void set(Connection &c, int64_t deadline) {
    if (c.timed && c.deadline_ms == deadline) {
      return;
    }
    remove(c);
    c.deadline_ms = deadline;
    c.timed = true;
    set_.emplace(deadline, &c);
  }
  void remove(Connection &c) {
    if (c.timed) {
      set_.erase({c.deadline_ms, &c});
      c.timed = false;
    }
  }
  // A connection whose deadline has come at now, or nullptr.
  Connection *expired(int64_t now) const {
    if (set_.empty() || set_.begin()->first > now) {
      return nullptr;
    }
    return set_.begin()->second;
  }
  // The soonest deadline, or -1.
  int64_t next() const { return set_.empty() ? -1 : set_.begin()->first; }

private:
  std::set<std::pair<int64_t, Connection *>> set_;
};

// The sooner of two deadlines, where -1 is none.
int64_t sooner(int64_t a, int64_t b) {
  if (a < 0) {
    return b;
  }
  return b < 0 ? a : std::min(a, b);
}

// What the threads of one server share.
struct Shared {
  Shared(const Options &o, uint32_t body_limit)
      : options(o), max_body(body_limit),
        queue(static_cast<size_t>(o.queue_length), kQueueBytes),
        refused_log(o.log_lines, o.log_interval_ms, "refused connections"),
        slow_log(o.log_lines, o.log_interval_ms,
                 "slow or silent connections closed"),
        descriptor_log(1, o.log_interval_ms,
                       "failed accepts (out of descriptors)"),
        busy_log(o.log_lines, o.log_interval_ms,
                 "connections refused for want of a slot"),
        protocol_log(o.log_lines, o.log_interval_ms,
                     "malformed, cut-off or failed connections"),
        record_log(o.log_lines, o.log_interval_ms, "problems with deliveries"),
        self_uid(geteuid()),
        user_share(o.user_share > 0 ? o.user_share
                                    : std::max(1, o.max_connections / 4)),
        shared_slots(
            o.max_connections -
            std::min(o.max_connections - 1,
                     o.reserved >= 0 ? o.reserved : o.max_connections / 8)) {}

  const Options &options;
  const uint32_t max_body;
  DeliveryQueue queue;
  // The log lines about connections, bounded so that a flood of them
  // cannot fill the log.
  LogLimiter refused_log;
  LogLimiter slow_log;
  LogLimiter descriptor_log;
  LogLimiter busy_log;
  LogLimiter protocol_log;
  LogLimiter record_log;
  // Root and the agent's own user are not held to a share: either can read
  // the agent's memory anyway, and root's services are the ones to keep.
  const uid_t self_uid;
  const int user_share;     // slots one other user may hold
  const int shared_slots;   // slots all other users together may hold
  std::atomic<int> open{0}; // connections holding a slot
  // Slots the acceptor waits for, with an allowed client in hand: the
  // reader then closes welcomed connections that sit idle.
  std::atomic<int> wanted{0};
  std::atomic<bool> paused{false}; // the acceptor stopped accepting (limit)
  std::atomic<bool> stopping{false};
  int acceptor_wake_fd = -1;

  bool exempt(uid_t uid) const { return uid == 0 || uid == self_uid; }

  enum class Share { Ok, UserFull, SharedFull };
  // Whether a connection of uid may take a slot as far as shares go.
  Share share_of(uid_t uid) {
    if (exempt(uid)) {
      return Share::Ok;
    }
    const std::lock_guard<std::mutex> lock(slots_mu_);
    const auto it = by_uid_.find(uid);
    if (it != by_uid_.end() && it->second >= user_share) {
      return Share::UserFull;
    }
    return shared_open_ >= shared_slots ? Share::SharedFull : Share::Ok;
  }
  int held_by(uid_t uid) {
    const std::lock_guard<std::mutex> lock(slots_mu_);
    const auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? 0 : it->second;
  }
  void slot_taken(uid_t uid) {
    const std::lock_guard<std::mutex> lock(slots_mu_);
    ++by_uid_[uid];
    shared_open_ += exempt(uid) ? 0 : 1;
    open.fetch_add(1);
  }
  // Called by whichever thread closes a connection.
  void connection_closed(uid_t uid) {
    {
      const std::lock_guard<std::mutex> lock(slots_mu_);
      const auto it = by_uid_.find(uid);
      if (it != by_uid_.end() && --it->second == 0) {
        by_uid_.erase(it);
      }
      shared_open_ -= exempt(uid) ? 0 : 1;
      open.fetch_sub(1);
    }
    if (paused.exchange(false)) {
      wake(acceptor_wake_fd);
    }
  }

private:
  std::mutex slots_mu_;
  std::unordered_map<uid_t, int> by_uid_; // slots held, by user
  int shared_open_ = 0;                   // held by users not exempt
};

// The thread that reads the frames of the welcomed connections.
class Reader {
public:
  explicit Reader(Shared &s) : s_(s) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() {
    for (const int fd : {epoll_fd_, wake_fd_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  bool init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the wake descriptor
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
  }

  // From the acceptor: c is this reader's from now on.
  void hand_over(std::unique_ptr<Connection> c) {
    bool was_empty = false;
    {
      const std::lock_guard<std::mutex> lock(inbox_mu_);
      was_empty = inbox_.empty();
      inbox_.push_back(std::move(c));
    }
    if (was_empty) {
      wake(wake_fd_);
    }
  }
  void notify() { wake(wake_fd_); }

  void run();

private:
  void take_inbox(int64_t now);
  void unpark(int64_t now);
  bool serve(Connection &c, int64_t now);
  bool take_frames(Connection &c, int64_t now);
  int64_t frame_deadline(const Connection &c) const;
  void schedule(Connection &c);
  void expire(Connection &c, int64_t now);
  void reserve(Connection &c) const;
  void park(Connection &c, PendingDelivery &&d);
  void resume(Connection &c);
  void acknowledge(Connection &c) const;
  void close_connection(Connection &c);
  void shed(int64_t now);
  void begin_stop(int64_t now);
  void finish_stop();

  Shared &s_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex inbox_mu_;
  std::vector<std::unique_ptr<Connection>> inbox_;
  std::list<std::unique_ptr<Connection>> connections_;
  Deadlines deadlines_;
  std::deque<Connection *> parked_;
  bool stop_seen_ = false;
  int64_t give_up_ms_ = -1;
  // When an idle connection may be closed for a client waiting for a slot;
  // -1: not waiting for that.
  int64_t shed_check_ms_ = -1;
};

void Reader::run() {
  std::array<epoll_event, kMaxEvents> events{};
  for (;;) {
    int64_t deadline = sooner(deadlines_.next(), shed_check_ms_);
    if (stop_seen_) {
      deadline = sooner(deadline, give_up_ms_);
    }
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents,
                             timeout_until(deadline, monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      log_error("epoll_wait failed in a reader: " + errno_text(errno));
      finish_stop();
      return;
    }
    const int64_t now = monotonic_ms();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto *c = static_cast<Connection *>(events[i].data.ptr);
      if (c == nullptr) {
        woken = true;
      } else if (!c->parked) {
        serve(*c, now); // closes no connection but c
      }
    }
    // After the batch: what follows may close any connection, and a closed
    // one must not be met again in the batch.
    if (woken) {
      drain(wake_fd_);
      take_inbox(now);
      unpark(now);
      if (!stop_seen_ && s_.stopping.load()) {
        begin_stop(now);
      }
    }
    while (Connection *c = deadlines_.expired(now)) {
      expire(*c, now);
    }
    shed(now);
    if (stop_seen_ && (connections_.empty() || now >= give_up_ms_)) {
      finish_stop();
      return;
    }
  }
}

void Reader::take_inbox(int64_t now) {
  std::vector<std::unique_ptr<Connection>> arrived;
  {
    const std::lock_guard<std::mutex> lock(inbox_mu_);
    arrived.swap(inbox_);
  }
  for (std::unique_ptr<Connection> &owned : arrived) {
    Connection &c = *owned;
    connections_.push_back(std::move(owned));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      s_.protocol_log.log(c.who() + ": cannot watch the connection: " +
                              errno_text(errno) + "; closing it",
                          now);
      close_connection(c);
      continue;
    }
    c.last_active_ms = now;
    schedule(c);
    // Frames sent right behind the hello may already be waiting; the
    // readiness report for them comes through epoll like any other.
  }
}

// When the frame being read must be whole: frame_timeout_ms after its first
// byte, plus a second for every min_rate bytes of its body; -1 between
// frames.
int64_t Reader::frame_deadline(const Connection &c) const {
  if (c.frame_start_ms < 0) {
    return -1;
  }
  int64_t allowed = s_.options.frame_timeout_ms;
  if (c.have >= kHeaderSize) {
    allowed += int64_t{kvex_wire::get_u32(c.buf.get() + 8)} * 1000 /
               s_.options.min_rate;
  }
  return c.frame_start_ms + allowed;
}

void Reader::schedule(Connection &c) {
  deadlines_.set(c, sooner(c.last_active_ms + s_.options.idle_timeout_ms,
                           frame_deadline(c)));
}

// Closes a connection that fell silent, or trickled, past its deadline.
void Reader::expire(Connection &c, int64_t now) {
  const int64_t frame_due = frame_deadline(c);
  std::string why;
  if (frame_due >= 0 && frame_due <= now) {
    why = c.position() + " not whole " +
          std::to_string(frame_due - c.frame_start_ms) +
          " ms after its first byte (--frame-timeout-ms " +
          std::to_string(s_.options.frame_timeout_ms) + ", --min-rate " +
          std::to_string(s_.options.min_rate) + " bytes/s)";
  } else {
    why = "silent for " + std::to_string(s_.options.idle_timeout_ms) + " ms";
    if (c.have > 0) {
      why += " in the middle of " + c.position();
    }
  }
  s_.slow_log.log(c.who() + ": " + why +
                      (c.have > 0 ? "; nothing recorded" : "") +
                      "; closing the connection",
                  now);
  close_connection(c);
}

// Room in the queue: the held-back deliveries go in, oldest first, and
// their connections are read again.
void Reader::unpark(int64_t now) {
  while (!parked_.empty()) {
    Connection &c = *parked_.front();
    if (!s_.queue.try_push(c.pending, wake_fd_)) {
      return;
    }
    parked_.pop_front();
    c.parked = false;
    acknowledge(c);
    resume(c);
    // The client has been waiting for the agent: its time starts again.
    c.last_active_ms = now;
    c.frame_start_ms = c.have > 0 ? now : -1;
    // The bytes after the parked frame are already in the buffer and will
    // not be reported by epoll again.
    if (!take_frames(c, now)) {
      continue;
    }
    if (!c.parked) {
      schedule(c);
    }
    if (stop_seen_ && !c.parked && c.have == 0) {
      serve(c, now); // reads what is left, then closes it between frames
    }
  }
}

// Reads what c's peer has sent, acts on every whole frame, and leaves the
// rest for the next readiness report. Returns false when c was closed.
bool Reader::serve(Connection &c, int64_t now) {
  // A frame whose bytes have all arrived is taken in one turn, so that a
  // delivery is never queued after one that arrived later on another
  // connection.
  size_t budget = std::max(kReadBudget, kHeaderSize + s_.max_body);
  for (;;) {
    if (!take_frames(c, now)) {
      return false;
    }
    if (c.parked) {
      return true;
    }
    if (budget == 0) {
      schedule(c);
      return true;
    }
    reserve(c);
    const ssize_t n = recv(c.fd, c.buf.get() + c.have, c.cap - c.have, 0);
    if (n > 0) {
      if (c.have == 0) {
        c.frame_start_ms = now;
      }
      c.have += static_cast<size_t>(n);
      budget -= std::min(budget, static_cast<size_t>(n));
      c.last_active_ms = now;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop_seen_ && c.have == 0) {
        close_connection(c); // stopping, and nothing more was sent
        return false;
      }
      schedule(c);
      return true;
    }
    // The end of the stream. A reset is one too: a client that closes with
    // an acknowledgement unread resets the connection, after its data.
    const int e = n < 0 ? errno : 0;
    if (c.have > 0) {
      if (s_.protocol_log.admit(now)) {
        log_error(c.who() + ": connection ended in the middle of " +
                  c.position() + "; nothing recorded");
      }
    } else if (e != 0 && e != ECONNRESET) {
      s_.protocol_log.log(
          c.who() + ": cannot read from the connection: " + errno_text(e), now);
    }
    close_connection(c);
    return false;
  }
}

// Room for the frame being read: the size its header announces, or a
// first read's worth when the header is not complete yet.
void Reader::reserve(Connection &c) const {
  size_t need = kHeaderSize;
  if (c.have >= kHeaderSize) {
    need += kvex_wire::get_u32(c.buf.get() + 8);
  }
  if (c.cap == 0) {
    c.cap = std::max(need, kFirstRead);
    c.buf = std::make_unique_for_overwrite<uint8_t[]>(c.cap);
  } else if (c.cap < need) {
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(need);
    std::memcpy(bigger.get(), c.buf.get(), c.have);
    c.buf = std::move(bigger);
    c.cap = need;
  }
}

// Acts on every whole frame in c's buffer. Returns false when c was closed.
bool Reader::take_frames(Connection &c, int64_t now) {
  while (!c.parked && c.have >= kHeaderSize) {
    kvex_wire::Header h;
    if (const kvex_wire::Error e =
            kvex_wire::decode_header(c.buf.get(), c.have, s_.max_body, &h);
        e != kvex_wire::Error::Ok) {
      if (s_.protocol_log.admit(now)) {
        log_error(refusal(c.who(), e, c.buf.get(), s_.max_body));
      }
      close_connection(c);
      return false;
    }
    const size_t size = kHeaderSize + h.body_length;
    if (c.have < size) {
      return true;
    }
    if (h.type != kvex_wire::FrameType::Delivery) {
      if (s_.protocol_log.admit(now)) {
        log_error(c.who() + ": refusing a " +
                  frame_name(static_cast<uint16_t>(h.type)) +
                  " frame after the hello; closing the connection");
      }
      close_connection(c);
      return false;
    }
    kvex_wire::Delivery d;
    if (const kvex_wire::Error e = kvex_wire::decode_delivery(
            c.buf.get() + kHeaderSize, h.body_length, &d);
        e != kvex_wire::Error::Ok) {
      if (s_.protocol_log.admit(now)) {
        log_error(c.who() + ": refusing a delivery: " +
                  kvex_wire::error_text(e) + "; closing the connection");
      }
      close_connection(c);
      return false;
    }
    PendingDelivery p;
    p.client = std::string(d.client);
    p.authtime = d.authtime;
    p.endtime = d.endtime;
    p.pac_offset = static_cast<size_t>(d.pac - c.buf.get());
    p.pac_length = d.pac_length;
    p.peer_pid = c.peer.pid;
    p.peer_uid = c.peer.uid;
    p.received_ms = realtime_ms();
    p.frame_size = size;
    ++c.frames;
    if (c.have == size) {
      p.frame = std::move(c.buf); // the usual case: no copy
      c.cap = 0;
      c.have = 0;
    } else {
      p.frame = std::make_unique_for_overwrite<uint8_t[]>(size);
      std::memcpy(p.frame.get(), c.buf.get(), size);
      std::memmove(c.buf.get(), c.buf.get() + size, c.have - size);
      c.have -= size;
    }
    // What is left came with the bytes just read: the next frame's start.
    c.frame_start_ms = c.have > 0 ? now : -1;
    // Behind the deliveries already held back, to keep their order.
    if (!parked_.empty() || !s_.queue.try_push(p, wake_fd_)) {
      park(c, std::move(p));
      return true;
    }
    acknowledge(c);
  }
  return true;
}

void Reader::park(Connection &c, PendingDelivery &&d) {
  c.pending = std::move(d);
  c.parked = true;
  parked_.push_back(&c);
  deadlines_.remove(c); // the agent is the one waiting, not the client
  // A failed push has left this reader's wake descriptor with the queue,
  // so the room that frees from now on is reported.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void Reader::resume(Connection &c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
    s_.protocol_log.log(
        c.who() + ": cannot watch the connection: " + errno_text(errno),
        monotonic_ms());
  }
}

// The acknowledgement is sent without waiting: a client that has already
// closed (the stand-in library does not wait for it) or does not read it
// costs the agent nothing.
void Reader::acknowledge(Connection &c) const {
  std::array<uint8_t, kHeaderSize + kvex_wire::kAckBodySize> ack{};
  kvex_wire::encode_ack(ack.data(), kvex_wire::AckStatus::Recorded);
  (void)send(c.fd, ack.data(), ack.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Reader::close_connection(Connection &c) {
  deadlines_.remove(c);
  if (c.parked) {
    // Not lost: it was received whole and is recorded like the others.
    s_.queue.push_wait(std::move(c.pending));
    parked_.erase(std::find(parked_.begin(), parked_.end(), &c));
  }
  const auto it =
      std::find_if(connections_.begin(), connections_.end(),
                   [&c](const auto &owned) { return owned.get() == &c; });
  const uid_t uid = c.peer.uid;
  connections_.erase(it); // closes the descriptor, which leaves the epoll set
  s_.connection_closed(uid);
}

// While the acceptor holds an allowed client for which no slot is free, the
// welcomed connection that has been idle longest (between frames, nothing
// sent for kShedAfterMs: the library sends its delivery right behind the
// hello) is closed for it, one per slot wanted, well before its idle
// timeout.
void Reader::shed(int64_t now) {
  shed_check_ms_ = -1;
  if (s_.wanted.load() <= 0 || stop_seen_) {
    return;
  }
  Connection *idlest = nullptr;
  for (const std::unique_ptr<Connection> &owned : connections_) {
    const Connection &c = *owned;
    if (!c.parked && c.have == 0 &&
        (idlest == nullptr || c.last_active_ms < idlest->last_active_ms)) {
      idlest = owned.get();
    }
  }
  if (idlest == nullptr) {
    return;
  }
  const int64_t due = idlest->last_active_ms + kShedAfterMs;
  if (now < due) {
    shed_check_ms_ = due;
    return;
  }
  int wanted = s_.wanted.load();
  if (wanted <= 0 || !s_.wanted.compare_exchange_strong(wanted, wanted - 1)) {
    return;
  }
  if (s_.slow_log.admit(now)) {
    log_error(idlest->who() + ": sent nothing for " +
              std::to_string(now - idlest->last_active_ms) + " ms " +
              (idlest->frames == 0 ? "after its welcome"
                                   : "after its last delivery") +
              " while another client waits for a connection slot "
              "(--max-connections " +
              std::to_string(s_.options.max_connections) +
              "); closing the connection");
  }
  close_connection(*idlest);
}

void Reader::begin_stop(int64_t now) {
  stop_seen_ = true;
  give_up_ms_ = now + kShutdownGraceMs;
  // Whatever each client has sent is read; those between frames are closed.
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection &c = **it;
    ++it; // serve may erase c
    if (!c.parked) {
      serve(c, now);
    }
  }
}

// Closes what is left; the deliveries held back still go to the recorder.
void Reader::finish_stop() {
  take_inbox(monotonic_ms());
  while (!connections_.empty()) {
    Connection &c = *connections_.front();
    if (!c.parked && c.have > 0 && s_.protocol_log.admit(monotonic_ms())) {
      log_error(c.who() + ": closing at shutdown in the middle of " +
                c.position() + "; nothing recorded");
    }
    close_connection(c);
  }
}

class Server {
public:
  explicit Server(const Options &o)
      : options_(o),
        shared_(options_,
                o.max_frame != 0 ? o.max_frame : kvex_wire::kDefaultMaxBody),
        access_(o.allow_users, o.allow_groups), reader_(shared_) {}
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  int run();

private:
  bool start();
  bool prepare_directory(const std::string &dir) const;
  static bool clear_stale_socket(const std::string &path);
  bool bind_and_listen();
  int bind_socket(const std::string &path, struct stat *st) const;
  bool restrict_socket() const;
  void serve_refusals();
  bool watch(int fd, void *tag, uint32_t events) const;
  void set_listening(bool on);
  bool open_pac_dir();
  void check_descriptor_limit() const;
  void accept_all(int64_t now);
  enum class Refusal { NotListed, ListedButKeptOut, NoCredentials };
  void refuse(int fd, const Peer &peer, int64_t now, Refusal why);
  void refuse_busy(int fd, const Peer &peer, Shared::Share share, int64_t now);
  void pause_accepting(int error, int64_t now);
  void resume_accepting(int64_t now);
  bool place_candidate(int64_t now);
  void admit(std::unique_ptr<Connection> c, int64_t now);
  bool make_room(int64_t now);
  void greet(Connection &c, int64_t now);
  void schedule(Connection &c);
  void expire(Connection &c, int64_t now);
  void drop(Connection &c);
  void stop_accepting();
  int64_t next_deadline() const;
  void expire_candidate(int64_t now);

  Options options_;
  Shared shared_;
  std::vector<krb5_context> contexts_; // one per recording thread
  int records_fd_ = -1;
  int pac_dir_fd_ = -1;
  int listen_fd_ = -1;
  // The refusal socket (PATH + kRefusalSuffix), served by its own thread
  // until refuser_stop_fd_ is written.
  std::string refusal_path_;
  int refusal_fd_ = -1;
  int refuser_stop_fd_ = -1;
  dev_t refusal_dev_ = 0;
  ino_t refusal_ino_ = 0;
  int signal_fd_ = -1;
  int epoll_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  bool listening_ = false;
  // When to try accepting again after running out of descriptors; -1: not
  // waiting for that.
  int64_t accept_retry_ms_ = -1;
  // When the oldest connection still greeting may give up its slot; -1:
  // not waiting for that.
  int64_t yield_check_ms_ = -1;
  AccessList access_;
  // Connections accepted and not yet welcomed.
  std::list<std::unique_ptr<Connection>> greeting_;
  // An allowed client accepted while every slot was taken: it waits here,
  // out of the listen queue, until a slot is freed for it (or its hello
  // time is over). Only an allowed client makes another give up its slot.
  std::unique_ptr<Connection> candidate_;
  Deadlines deadlines_;
  Reader reader_;
  // Tags for the descriptors in the acceptor's epoll set that are not
  // connections.
  char listen_tag_ = 0;
  char signal_tag_ = 0;
  char wake_tag_ = 0;
};

Server::~Server() {
  for (const int fd :
       {listen_fd_, refusal_fd_, refuser_stop_fd_, signal_fd_, epoll_fd_,
        shared_.acceptor_wake_fd, records_fd_, pac_dir_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  for (krb5_context ctx : contexts_) {
    krb5_free_context(ctx);
  }
}

// The directory must be ours and writable by nobody else; a missing last
// component is created.
bool Server::prepare_directory(const std::string &dir) const {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_error("cannot examine the socket directory " + dir + ": " +
                errno_text(errno));
      return false;
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
      log_error("cannot create the socket directory " + dir + ": " +
                errno_text(errno) +
                "; create its parent first or choose "
                "another --socket");
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_error("refusing the socket directory " + dir +
              ": it is not a directory (or is a symlink); choose another "
              "--socket");
    return false;
  }
  if (st.st_uid != geteuid()) {
    log_error("refusing the socket directory " + dir + ": it is owned by uid " +
              std::to_string(st.st_uid) + ", not by this agent's uid " +
              std::to_string(geteuid()) +
              "; use a directory that the agent's user owns");
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o",
                        static_cast<unsigned>(st.st_mode & 07777));
    log_error("refusing the socket directory " + dir +
              ": it is writable by group or others (mode " + mode +
              "); use a directory that only the agent's user can write, "
              "such as /run/quorral");
    return false;
  }
  return true;
}

// A socket left behind by an agent that did not stop cleanly is removed; a
// live agent or a file that is not a socket stops this one from starting.
bool Server::clear_stale_socket(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return true;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log_error(path + " exists and is not a socket; remove it or choose "
                     "another --socket");
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc =
      connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int e = errno;
  close(fd);
  if (rc == 0 || e == EAGAIN) {
    log_error("another agent is already listening on " + path +
              "; stop it first or choose another --socket");
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    log_error("cannot remove the stale socket " + path + ": " +
              errno_text(errno));
    return false;
  }
  return true;
}

// Binds a non-blocking socket at path with owner-only permissions (the
// wanted ones follow once it exists) and listens; -1 after logging why not.
int Server::bind_socket(const std::string &path, struct stat *st) const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Still single-threaded here, so the umask change affects nothing else.
  const mode_t old_mask = umask(0177);
  const int rc =
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int e = errno;
  umask(old_mask);
  if (rc != 0) {
    log_error("cannot bind " + path + ": " + errno_text(e));
    close(fd);
    return -1;
  }
  if (lstat(path.c_str(), st) != 0) {
    log_error("cannot examine " + path + ": " + errno_text(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    log_error("cannot listen on " + path + ": " + errno_text(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The socket's permissions: by default owner-only with an ACL entry for
// each allowed user and group, so that the kernel refuses every other
// local user at connect (EACCES) before it reaches the agent's listen
// queue; an explicit --socket-mode as given.
bool Server::restrict_socket() const {
  const std::string &path = options_.socket;
  if (options_.socket_mode_given) {
    if (chmod(path.c_str(), options_.socket_mode) != 0) {
      log_error("cannot set the mode of " + path + ": " + errno_text(errno));
      return false;
    }
    return true;
  }
  std::string text = "u::rw-,g::";
  text += options_.group != static_cast<gid_t>(-1) ? "rw-" : "---";
  text += ",o::---";
  for (const uid_t u : options_.allow_users) {
    text += ",u:" + std::to_string(u) + ":rw-";
  }
  for (const gid_t g : options_.allow_groups) {
    text += ",g:" + std::to_string(g) + ":rw-";
  }
  if (!options_.allow_users.empty() || !options_.allow_groups.empty()) {
    text += ",m::rw-";
  }
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) {
    log_error("cannot make the socket's ACL " + text + ": " +
              errno_text(errno));
    return false;
  }
  const int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  const int e = errno;
  acl_free(acl);
  if (rc == 0) {
    return true;
  }
  if (e != ENOTSUP && e != EOPNOTSUPP) {
    log_error("cannot set the ACL of " + path + " (" + text +
              "): " + errno_text(e));
    return false;
  }
  // No ACLs here: every local user reaches the socket, and the agent
  // refuses the ones it does not serve itself, as with --socket-mode 0666.
  if (chmod(path.c_str(), 0666) != 0) {
    log_error("cannot set the mode of " + path + ": " + errno_text(errno));
    return false;
  }
  log_error("warning: the file system of " + path +
            " does not take ACLs, so the socket is open to every local user "
            "(mode 0666) and the agent refuses the ones it does not serve "
            "after they connect, which lets any local user slow its service; "
            "put the socket on a file system with ACLs (tmpfs, ext4), or "
            "allow one group and start the agent with --socket-mode 0660 "
            "--group GROUP");
  return true;
}

bool Server::bind_and_listen() {
  const std::string &path = options_.socket;
  struct stat st {};
  listen_fd_ = bind_socket(path, &st);
  if (listen_fd_ < 0) {
    return false;
  }
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  if (options_.group != static_cast<gid_t>(-1) &&
      chown(path.c_str(), static_cast<uid_t>(-1), options_.group) != 0) {
    log_error("cannot give " + path + " to group " +
              std::to_string(options_.group) + ": " + errno_text(errno));
    return false;
  }
  if (!restrict_socket()) {
    return false;
  }
  refusal_fd_ = bind_socket(refusal_path_, &st);
  if (refusal_fd_ < 0) {
    return false;
  }
  refusal_dev_ = st.st_dev;
  refusal_ino_ = st.st_ino;
  if (chmod(refusal_path_.c_str(), 0666) != 0) {
    log_error("cannot set the mode of " + refusal_path_ + ": " +
              errno_text(errno));
    return false;
  }
  refuser_stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (refuser_stop_fd_ < 0) {
    log_error("cannot make an event descriptor: " + errno_text(errno));
    return false;
  }
  return true;
}

// The refusal socket's thread: every peer that connects is told REFUSED and
// logged (within the refusal log's bound), nothing it sends is read, and
// it never reaches the serving threads. It runs at the lowest priority, so
// that a flood of refused peers is served with CPU that nothing else wants.
void Server::serve_refusals() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRefuserNice);
  std::array<pollfd, 2> fds{pollfd{refusal_fd_, POLLIN, 0},
                            pollfd{refuser_stop_fd_, POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_error("poll failed on the refusal socket: " + errno_text(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    timeout = -1;
    for (;;) {
      const int fd =
          accept4(refusal_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          timeout = kAcceptRetryMs / 10; // out of descriptors: not a spin
        }
        break;
      }
      Peer peer;
      const int64_t now = monotonic_ms();
      if (!read_peer_credentials(fd, &peer)) {
        refuse(fd, peer, now, Refusal::NoCredentials);
      } else if (access_.allows(fd, &peer)) {
        refuse(fd, peer, now, Refusal::ListedButKeptOut);
      } else {
        refuse(fd, peer, now, Refusal::NotListed);
      }
    }
  }
}

bool Server::watch(int fd, void *tag, uint32_t events) const {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The directory for the copies of the PACs: created (0700) when missing.
bool Server::open_pac_dir() {
  if (options_.pac_dir.empty()) {
    return true;
  }
  const std::string &dir = options_.pac_dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_error("cannot create the PAC directory " + dir + ": " +
              errno_text(errno) +
              "; create its parent first or choose "
              "another --pac-dir");
    return false;
  }
  pac_dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pac_dir_fd_ < 0) {
    log_error("cannot open the PAC directory " + dir + ": " +
              errno_text(errno) + "; choose another --pac-dir");
    return false;
  }
  return true;
}

// A descriptor limit below what the connection limit needs is said at
// start-up rather than found out at the first busy moment.
void Server::check_descriptor_limit() const {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return;
  }
  const rlim_t needed = static_cast<rlim_t>(options_.max_connections) +
                        static_cast<rlim_t>(kSpareDescriptors);
  if (rl.rlim_cur < needed) {
    log_error("warning: the descriptor limit (" + std::to_string(rl.rlim_cur) +
              ") is below what --max-connections " +
              std::to_string(options_.max_connections) + " needs (about " +
              std::to_string(needed) +
              "); connections beyond it wait in the listen queue; raise the "
              "limit (ulimit -n) or lower --max-connections");
  }
}

bool Server::start() {
  qrlMarkSelfQuorrald();
  sockaddr_un probe{};
  if (options_.socket.empty() ||
      options_.socket.size() >= sizeof probe.sun_path) {
    log_error("the socket path must be 1 to " +
              std::to_string(sizeof probe.sun_path - 1) +
              " bytes long; choose a shorter --socket");
    return false;
  }
  try {
    (void)sha256_hex("", 0);
  } catch (const std::exception &) {
    log_error("OpenSSL's libcrypto cannot compute SHA-256; check the OpenSSL "
              "installation and its configuration (OPENSSL_CONF)");
    return false;
  }
  for (int i = 0; i < kRecorders; ++i) {
    krb5_context ctx = nullptr;
    if (const krb5_error_code code = krb5_init_context(&ctx); code != 0) {
      log_error("cannot start the Kerberos library (error " +
                std::to_string(code) + "); check KRB5_CONFIG");
      return false;
    }
    contexts_.push_back(ctx);
  }
  if (!options_.records.empty()) {
    records_fd_ = open(options_.records.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (records_fd_ < 0) {
      log_error("cannot open the records file " + options_.records + ": " +
                errno_text(errno) +
                "; check that its directory exists and is writable");
      return false;
    }
  }
  if (!open_pac_dir()) {
    return false;
  }
  check_descriptor_limit();
  const size_t slash = options_.socket.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                       : options_.socket.substr(0, slash);
  refusal_path_ = options_.socket + std::string(kvex_wire::kRefusalSuffix);
  if (refusal_path_.size() >= sizeof probe.sun_path) {
    log_error("the socket path must be at most " +
              std::to_string(sizeof probe.sun_path - 1 -
                             kvex_wire::kRefusalSuffix.size()) +
              " bytes long (the refusal socket " + refusal_path_ +
              " is beside it); choose a shorter --socket");
    return false;
  }
  if (!prepare_directory(dir) || !clear_stale_socket(options_.socket) ||
      !clear_stale_socket(refusal_path_) || !bind_and_listen()) {
    return false;
  }
  // Block the stop signals in every thread (the threads started later
  // inherit the mask) and take them through a descriptor instead.
  sigset_t stop{};
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC);
  shared_.acceptor_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (signal_fd_ < 0 || shared_.acceptor_wake_fd < 0 || epoll_fd_ < 0 ||
      !watch(signal_fd_, &signal_tag_, EPOLLIN) ||
      !watch(shared_.acceptor_wake_fd, &wake_tag_, EPOLLIN)) {
    log_error("cannot set up signal handling and event polling: " +
              errno_text(errno));
    return false;
  }
  if (!reader_.init()) {
    log_error("cannot set up event polling: " + errno_text(errno));
    return false;
  }
  set_listening(true);
  return listening_;
}

void Server::set_listening(bool on) {
  if (on == listening_) {
    return;
  }
  if (on) {
    if (!watch(listen_fd_, &listen_tag_, EPOLLIN)) {
      log_error("cannot watch the listening socket: " + errno_text(errno));
      return;
    }
  } else {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  }
  listening_ = on;
}

// Takes the waiting connections, up to the connection limit; the rest wait
// in the listen queue. A peer that is not served is refused here and never
// takes a connection slot; nor does one whose user holds its share of them.
// With every slot taken, one allowed client is taken out of the queue and
// held until a slot is freed for it.
void Server::accept_all(int64_t now) {
  for (;;) {
    if (candidate_ != nullptr && !place_candidate(now)) {
      return;
    }
    const int fd =
        accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        pause_accepting(errno, now);
      }
      return;
    }
    Peer peer;
    if (!read_peer_credentials(fd, &peer)) {
      refuse(fd, peer, now, Refusal::NoCredentials);
      continue;
    }
    if (!access_.allows(fd, &peer)) {
      refuse(fd, peer, now, Refusal::NotListed);
      continue;
    }
    if (const Shared::Share share = shared_.share_of(peer.uid);
        share != Shared::Share::Ok) {
      refuse_busy(fd, peer, share, now);
      continue;
    }
    auto c = std::make_unique<Connection>(fd, peer, now);
    if (shared_.open.load() < options_.max_connections) {
      admit(std::move(c), now);
    } else {
      candidate_ = std::move(c);
    }
  }
}

// Gives the held client a slot if one is free or can be freed: the oldest
// connection still greeting past its yield time gives its slot up at once;
// otherwise the reader is asked to close an idle welcomed one, and the
// listen queue waits until a slot is free. Returns whether it was placed.
bool Server::place_candidate(int64_t now) {
  if (shared_.open.load() >= options_.max_connections && !make_room(now)) {
    set_listening(false);
    shared_.paused.store(true); // the next connection to close wakes us
    // A connection may have closed before the flag was up.
    if (shared_.open.load() >= options_.max_connections ||
        !shared_.paused.exchange(false)) {
      if (shared_.wanted.exchange(1) == 0) {
        reader_.notify();
      }
      return false;
    }
  }
  shared_.wanted.store(0);
  set_listening(true);
  admit(std::move(candidate_), now);
  return true;
}

void Server::admit(std::unique_ptr<Connection> c, int64_t now) {
  shared_.slot_taken(c->peer.uid);
  greeting_.push_back(std::move(c));
  // The client sends its hello right after connecting: it is usually here
  // already, and then the welcome goes out without another wait.
  greet(*greeting_.back(), now);
}

// Tells the peer that it is not served and closes, reading nothing it sent.
void Server::refuse(int fd, const Peer &peer, int64_t now, Refusal why) {
  std::array<uint8_t, kHeaderSize + kvex_wire::kRefusedBodySize> frame{};
  kvex_wire::encode_refused(frame.data(), kvex_wire::RefuseReason::NotAllowed);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The end of the stream right behind the refusal. Closing with the
  // client's hello unread makes the client's reads fail (ECONNRESET), but
  // only after it has read what is already in its socket: the refusal.
  shutdown(fd, SHUT_WR);
  const int e = errno;
  close(fd);
  if (!shared_.refused_log.admit(now)) {
    return; // names are looked up only for a line that is written
  }
  switch (why) {
  case Refusal::NotListed:
    log_error(refusal_message(peer));
    break;
  case Refusal::ListedButKeptOut:
    log_error(refusal_message(peer).substr(0, refusal_message(peer).find(':')) +
              ": the allow list serves it, but the permissions of " +
              options_.socket +
              " kept it out; check them (getfacl) or restart the agent, "
              "which sets them");
    break;
  case Refusal::NoCredentials:
    log_error("refused a connection whose peer's credentials cannot be read: " +
              errno_text(e));
    break;
  }
}

// Tells an allowed peer that its user holds its share of the slots (or
// the users other than root all theirs), and closes.
void Server::refuse_busy(int fd, const Peer &peer, Shared::Share share,
                         int64_t now) {
  std::array<uint8_t, kHeaderSize + kvex_wire::kRefusedBodySize> frame{};
  kvex_wire::encode_refused(frame.data(), kvex_wire::RefuseReason::Busy);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
  if (!shared_.busy_log.admit(now)) {
    return;
  }
  const std::string who = "connection from pid " + std::to_string(peer.pid) +
                          " (uid " + std::to_string(peer.uid) + ")";
  if (share == Shared::Share::UserFull) {
    log_error("refused a " + who + ": uid " + std::to_string(peer.uid) +
              " already holds " + std::to_string(shared_.held_by(peer.uid)) +
              " connections, its share (--user-share " +
              std::to_string(shared_.user_share) +
              "); if that user's service needs more at once, raise "
              "--user-share");
  } else {
    log_error("refused a " + who +
              ": users other than root hold every connection slot open to "
              "them (" +
              std::to_string(shared_.shared_slots) + ": --max-connections " +
              std::to_string(options_.max_connections) + " less --reserved " +
              std::to_string(options_.max_connections - shared_.shared_slots) +
              "); raise --max-connections if the load is real");
  }
}

// accept failed for want of a resource (above all descriptors, EMFILE):
// the listening socket stays readable, so it is left out of the epoll set
// until a connection closes (or kAcceptRetryMs has passed) instead of being
// tried again at once, over and over. The connections already taken go on
// being served.
void Server::pause_accepting(int error, int64_t now) {
  set_listening(false);
  accept_retry_ms_ = now + kAcceptRetryMs;
  shared_.paused.store(true); // the next connection to close wakes us
  if (!shared_.descriptor_log.admit(now)) {
    return;
  }
  std::string advice;
  if (error == EMFILE) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    advice = " (" + std::to_string(shared_.open.load()) +
             " connections open, descriptor limit " +
             std::to_string(rl.rlim_cur) +
             "); raise the limit (ulimit -n) or start the agent with a "
             "--max-connections well below it";
  } else if (error == ENFILE) {
    advice = " (the system's file table is full); close files elsewhere or "
             "raise fs.file-max";
  }
  log_error("cannot accept a connection: " + errno_text(error) + advice +
            "; new clients wait in the listen queue and accepting resumes "
            "when a connection closes");
}

// Every slot is taken and an allowed client waits for one. The connection
// that has been greeting longest gives its slot up once it has had
// kYieldAfterMs (or the hello timeout, if shorter) for its hello, so that
// clients that trickle their hellos cannot keep well-behaved ones waiting
// for a whole hello timeout. Returns true when a slot was freed; otherwise
// sets when to look again.
bool Server::make_room(int64_t now) {
  yield_check_ms_ = -1;
  if (greeting_.empty()) {
    return false;
  }
  Connection &oldest = *greeting_.front();
  const int64_t due =
      oldest.accepted_ms + std::min(kYieldAfterMs, options_.hello_timeout_ms);
  if (now < due) {
    yield_check_ms_ = due;
    return false;
  }
  if (shared_.slow_log.admit(now)) {
    log_error(oldest.who() + ": no whole hello " +
              std::to_string(now - oldest.accepted_ms) +
              " ms after connecting (" + std::to_string(oldest.hello_got) +
              " of " + std::to_string(oldest.hello.size()) +
              " bytes) while another client waits for a connection slot "
              "(--max-connections " +
              std::to_string(options_.max_connections) +
              "); closing the connection");
  }
  drop(oldest);
  return true;
}

void Server::resume_accepting(int64_t now) {
  accept_retry_ms_ = -1;
  set_listening(true);
  accept_all(now);
}

// Reads the hello (exactly its bytes: what follows is the reader's), and
// answers it.
void Server::greet(Connection &c, int64_t now) {
  for (;;) {
    const ssize_t n = recv(c.fd, c.hello.data() + c.hello_got,
                           c.hello.size() - c.hello_got, 0);
    if (n > 0) {
      c.hello_got += static_cast<size_t>(n);
      c.last_active_ms = now;
      if (c.hello_got >= kHeaderSize) {
        kvex_wire::Header h;
        if (const kvex_wire::Error e = kvex_wire::decode_header(
                c.hello.data(), kHeaderSize, shared_.max_body, &h);
            e != kvex_wire::Error::Ok) {
          if (shared_.protocol_log.admit(now)) {
            log_error(refusal(c.who(), e, c.hello.data(), shared_.max_body));
          }
          drop(c);
          return;
        }
        if (h.type != kvex_wire::FrameType::Hello) {
          if (shared_.protocol_log.admit(now)) {
            log_error(c.who() + ": refusing a " +
                      frame_name(static_cast<uint16_t>(h.type)) +
                      " frame before the hello; closing the connection");
          }
          drop(c);
          return;
        }
      }
      if (c.hello_got < c.hello.size()) {
        continue;
      }
      kvex_wire::Hello hello;
      kvex_wire::decode_hello(c.hello.data() + kHeaderSize, kHelloBodySize,
                              &hello);
      if (hello.protocol != kvex_wire::kProtocol ||
          hello.channel != kvex_wire::kPacChannel) {
        if (shared_.protocol_log.admit(now)) {
          log_error(c.who() + ": refusing a session for protocol " +
                    std::to_string(hello.protocol) + ", channel " +
                    std::to_string(hello.channel) +
                    " (this agent serves protocol 1, channel 21)");
        }
        drop(c);
        return;
      }
      std::array<uint8_t, kHeaderSize> welcome{};
      kvex_wire::encode_header(welcome.data(), kvex_wire::FrameType::Welcome,
                               0);
      // A fresh socket always has room for 12 bytes. A client already gone
      // is noticed by the reader, after whatever it did send.
      (void)send(c.fd, welcome.data(), welcome.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      deadlines_.remove(c);
      const auto it =
          std::find_if(greeting_.begin(), greeting_.end(),
                       [&c](const auto &owned) { return owned.get() == &c; });
      std::unique_ptr<Connection> owned = std::move(*it);
      greeting_.erase(it);
      if (c.watched) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
      }
      reader_.hand_over(std::move(owned));
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      schedule(c);
      if (!c.watched) {
        if (!watch(c.fd, &c, EPOLLIN | EPOLLRDHUP)) {
          shared_.protocol_log.log(c.who() + ": cannot watch the connection: " +
                                       errno_text(errno) + "; closing it",
                                   now);
          drop(c);
          return;
        }
        c.watched = true;
      }
      return;
    }
    if (c.hello_got > 0 && shared_.protocol_log.admit(now)) {
      log_error(c.who() + ": connection ended in the middle of " +
                (c.hello_got < kHeaderSize
                     ? "a frame header (" + std::to_string(c.hello_got) +
                           " of " + std::to_string(kHeaderSize) + " bytes)"
                     : "a hello frame (" +
                           std::to_string(c.hello_got - kHeaderSize) + " of " +
                           std::to_string(kHelloBodySize) + " body bytes)"));
    }
    drop(c);
    return;
  }
}

// The hello must be whole hello_timeout_ms after the accept, and the
// client never silent for the idle timeout.
void Server::schedule(Connection &c) {
  deadlines_.set(c, std::min(c.accepted_ms + options_.hello_timeout_ms,
                             c.last_active_ms + options_.idle_timeout_ms));
}

void Server::expire(Connection &c, int64_t now) {
  std::string why;
  if (now >= c.accepted_ms + options_.hello_timeout_ms) {
    why = "no whole hello " + std::to_string(options_.hello_timeout_ms) +
          " ms after connecting (" + std::to_string(c.hello_got) + " of " +
          std::to_string(c.hello.size()) + " bytes; --hello-timeout-ms)";
  } else {
    why = "silent for " + std::to_string(options_.idle_timeout_ms) + " ms";
  }
  shared_.slow_log.log(c.who() + ": " + why + "; closing the connection", now);
  drop(c);
}

// When the acceptor must wake next: a connection's deadline, a log summary
// that is due, or another try at accepting.
int64_t Server::next_deadline() const {
  int64_t d =
      sooner(sooner(deadlines_.next(), accept_retry_ms_), yield_check_ms_);
  if (candidate_ != nullptr) {
    d = sooner(d, candidate_->accepted_ms + options_.hello_timeout_ms);
  }
  return d;
}

// The held client's hello time is over with no slot freed for it.
void Server::expire_candidate(int64_t now) {
  if (candidate_ == nullptr ||
      now < candidate_->accepted_ms + options_.hello_timeout_ms) {
    return;
  }
  if (shared_.slow_log.admit(now)) {
    log_error(candidate_->who() + ": no connection slot came free within " +
              std::to_string(options_.hello_timeout_ms) +
              " ms (--max-connections " +
              std::to_string(options_.max_connections) +
              ", all taken by clients still in their time); closing the "
              "connection");
  }
  candidate_.reset();
  shared_.wanted.store(0);
  set_listening(true);
}

// Closes a connection that was never welcomed.
void Server::drop(Connection &c) {
  deadlines_.remove(c);
  const auto it =
      std::find_if(greeting_.begin(), greeting_.end(),
                   [&c](const auto &owned) { return owned.get() == &c; });
  const uid_t uid = c.peer.uid;
  greeting_.erase(it); // closes the descriptor, which leaves the epoll set
  shared_.connection_closed(uid);
}

void Server::stop_accepting() {
  set_listening(false);
  close(listen_fd_);
  listen_fd_ = -1;
  // Remove the socket only if it is still the one this agent made.
  struct stat st {};
  if (lstat(options_.socket.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    unlink(options_.socket.c_str());
  }
  if (lstat(refusal_path_.c_str(), &st) == 0 && st.st_dev == refusal_dev_ &&
      st.st_ino == refusal_ino_) {
    unlink(refusal_path_.c_str());
  }
  candidate_.reset();
  // Not welcomed: their clients have no session and have sent no delivery.
  while (!greeting_.empty()) {
    drop(*greeting_.front());
  }
}

int Server::run() {
  if (!start()) {
    return 1;
  }
  // From here on no thread that serves writes a log line itself: the
  // writer thread does, and drops what stderr cannot take.
  for (LogLimiter *l :
       {&shared_.refused_log, &shared_.slow_log, &shared_.descriptor_log,
        &shared_.busy_log, &shared_.protocol_log, &shared_.record_log}) {
    register_limiter(l);
  }
  start_log_writer();
  Recorder recorder(shared_.queue, records_fd_, options_.records, pac_dir_fd_,
                    options_.pac_dir);
  recorder.set_log_limiter(&shared_.record_log);
  std::vector<std::thread> recording;
  recording.reserve(contexts_.size());
  for (krb5_context ctx : contexts_) {
    recording.emplace_back([&recorder, ctx] { recorder.run(ctx); });
  }
  std::thread reading([this] { reader_.run(); });
  std::thread refusing([this] { serve_refusals(); });
  print_line("qrl_standin_agent: listening on " + options_.socket + "\n");

  std::array<epoll_event, kMaxEvents> events{};
  bool stop = false;
  while (!stop) {
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents,
                             timeout_until(next_deadline(), monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      log_error("epoll_wait failed: " + errno_text(errno));
      break;
    }
    const int64_t now = monotonic_ms();
    // Accepting waits for the end of the batch: making room closes a
    // connection that may still be met in it.
    bool accept = false;
    bool resume = false;
    for (int i = 0; i < n && !stop; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &signal_tag_) {
        signalfd_siginfo info{};
        if (read(signal_fd_, &info, sizeof info) == sizeof info) {
          print_line(std::string("qrl_standin_agent: ") +
                     (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") +
                     " received, shutting down\n");
        }
        stop = true;
      } else if (tag == &wake_tag_) {
        drain(shared_.acceptor_wake_fd);
        resume = true;
      } else if (tag == &listen_tag_) {
        accept = true;
      } else {
        greet(*static_cast<Connection *>(tag), now);
      }
    }
    while (Connection *c = deadlines_.expired(now)) {
      expire(*c, now);
    }
    expire_candidate(now);
    if (stop) {
      break;
    }
    resume = resume || (accept_retry_ms_ >= 0 && now >= accept_retry_ms_) ||
             (yield_check_ms_ >= 0 && now >= yield_check_ms_);
    if (resume) {
      resume_accepting(now);
    } else if (accept) {
      accept_all(now);
    }
  }

  wake(refuser_stop_fd_);
  refusing.join();
  stop_accepting();
  shared_.stopping.store(true);
  reader_.notify();
  reading.join();
  // Everything received is recorded before the agent ends.
  shared_.queue.close();
  for (std::thread &t : recording) {
    t.join();
  }
  print_line("qrl_standin_agent: stopped after " +
             std::to_string(recorder.recorded()) + " deliveries\n");
  stop_log_writer(kLogDrainMs);
  return 0;
}

} // namespace

int run_agent(const Options &options) {
  Server server(options);
  return server.run();
}

} // namespace qrl_agent
