// The reader: one thread, one epoll set, every welcomed connection. It
// reads each connection's frames, checks them, queues each delivery in
// arrival order (sending nothing back: the library does not wait for an
// acknowledgement, and would only have closed before it), holds back a
// connection while the queue is full, and closes connections past their
// deadlines (and idle ones when the acceptor waits for a slot).
#include "reader.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "output.h"
#include "recorder.h"

namespace qrl_agent {
namespace {

// How long a shutdown waits for connections to finish the frame they are in.
constexpr int kShutdownGraceMs = 2000;
// Buffer for a frame whose length is not known yet: a small delivery comes
// in with one read.
constexpr size_t kFirstRead = 4096;
// Bytes read from one connection before the others get their turn; never
// less than a whole frame (see Reader::serve).
constexpr size_t kReadBudget = size_t{1} << 20;
// The longest the reader sleeps, so that a connection handed over silent
// (no byte after its hello) is taken from the inbox, and timed, soon.
constexpr int64_t kAdoptMs = 1000;
// Events that make serve read a connection until the socket is empty (or
// the stream ends) rather than stop at the first short read.
constexpr uint32_t kReadToTheEnd = EPOLLHUP;
// How long deliveries read may wait for the recorders to be woken for
// them, when fewer than a batch (kRecordBatch) wait.
constexpr int64_t kPublishMs = 2;

} // namespace

void Reader::run() {
  std::array<epoll_event, kMaxEvents> events{};
  for (;;) {
    const int64_t before = monotonic_ms();
    int64_t deadline =
        sooner(sooner(deadlines_.next(), shed_check_ms_), before + kAdoptMs);
    // What was read goes to the recorders in batches: a batch's worth, or
    // what kPublishMs gathered.
    if (s_.queue.unpublished() > 0) {
      if (s_.queue.unpublished() >= kRecordBatch ||
          before >= last_publish_ms_ + kPublishMs) {
        s_.queue.publish();
        last_publish_ms_ = before;
      } else {
        deadline = sooner(deadline, last_publish_ms_ + kPublishMs);
      }
    }
    if (stop_seen_) {
      deadline = sooner(deadline, give_up_ms_);
    }
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents,
                             timeout_until(deadline, before));
    if (n < 0 && errno != EINTR) {
      log_error("epoll_wait failed in a reader: " + errno_text(errno));
      finish_stop();
      return;
    }
    const int64_t now = monotonic_ms();
    // Before any connection reported is touched: it may have just come.
    take_inbox();
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto *c = static_cast<Connection *>(events[i].data.ptr);
      if (c == nullptr) {
        woken = true;
      } else if (!c->parked) {
        serve(*c, now, events[i].events); // closes no connection but c
      }
    }
    // After the batch: what follows may close any connection, and a closed
    // one must not be met again in the batch.
    if (woken) {
      drain(wake_fd_);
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

void Reader::take_inbox() {
  std::vector<std::unique_ptr<Connection>> arrived;
  {
    const std::lock_guard<std::mutex> lock(inbox_mu_);
    if (inbox_.empty()) {
      return;
    }
    arrived.swap(inbox_);
  }
  for (std::unique_ptr<Connection> &owned : arrived) {
    Connection &c = *owned;
    connections_.push_back(std::move(owned));
    // Its idle time runs from its hello; frames sent right behind the hello
    // are reported by epoll like any other.
    schedule(c);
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
    if (c.released) {
      close_connection(c); // its slot went to root's session: the frame was
      continue;            // its last
    }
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
      serve(c, now, kReadToTheEnd); // reads what is left, then closes it
    }
  }
}

// Reads what c's peer has sent, acts on every whole frame, and leaves the
// rest for the next readiness report. A read that does not fill the room
// offered has taken all the socket held, so unless epoll also reported the
// end of the stream (events), the reader waits for the next report rather
// than ask again only to hear EAGAIN. Returns false when c was closed.
bool Reader::serve(Connection &c, int64_t now, uint32_t events) {
  // A frame whose bytes have all arrived is taken in one turn, so that a
  // delivery is never queued after one that arrived later on another
  // connection.
  size_t budget = std::max(kReadBudget, kHeaderSize + s_.max_body);
  const bool to_the_end =
      (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 || stop_seen_;
  bool emptied = false;
  for (;;) {
    if (!take_frames(c, now)) {
      return false;
    }
    if (c.parked) {
      return true;
    }
    if (budget == 0 || emptied) {
      schedule(c);
      return true;
    }
    reserve(c);
    const size_t room = c.cap - c.have;
    const ssize_t n = recv(c.fd, c.buf.get() + c.have, room, 0);
    if (n > 0) {
      if (c.have == 0) {
        c.frame_start_ms = now;
      }
      c.have += static_cast<size_t>(n);
      budget -= std::min(budget, static_cast<size_t>(n));
      c.last_active_ms = now;
      emptied = !to_the_end && static_cast<size_t>(n) < room;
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
    // The end of the stream. A reset is one too, after the client's data.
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
    // A connection whose slot root's or the agent's user's session took
    // while it was in the middle of this frame: the frame was its last.
    if (c.released) {
      close_connection(c);
      return false;
    }
    // A frame boundary of the user whose connection a waiting client is to
    // have (shed): this one is given up, what follows it unread.
    if (giving_up_ && c.peer.uid == give_up_uid_ && give_up(c, true, now)) {
      return false;
    }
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
  const bool released = c.released; // its slot is free already
  connections_.erase(it); // closes the descriptor, which leaves the epoll set
  if (!released) {
    s_.connection_closed(uid);
  }
}

// While the acceptor holds an allowed client for which no slot is free, a
// welcomed connection is given up for it, one per slot wanted. Of the
// pool's users, the one holding the most gives one up when it may
// (Shared::pool_victim), whatever its connections are doing: the
// longest-held of them between frames at once; when all are in the middle
// of a frame, the first to end one (take_frames), and its frame deadline
// bounds the wait. So a user of the pool whose connections are never
// silent for long, or always in the middle of a frame, holds no more than
// another who waits. For root or the agent's user nothing waits for that
// frame: the longest-held of them hands its slot over at once (release)
// and closes at the end of its frame, so that pool holders that are always
// in the middle of a frame cannot make root's logins wait for their
// frames to end. Otherwise, for root or the agent's user, one of
// theirs that has been silent between frames for kShedAfterMs (longer
// than a session of the library's default deadline lasts), the one silent
// longest.
void Reader::shed(int64_t now) {
  shed_check_ms_ = -1;
  giving_up_ = false;
  if (s_.wanted.load() <= 0 || stop_seen_) {
    return;
  }
  const uid_t candidate = s_.candidate_uid.load();
  uid_t victim = 0;
  if (s_.pool_victim(candidate, &victim)) {
    Connection *longest = nullptr;
    Connection *longest_mid_frame = nullptr;
    for (const std::unique_ptr<Connection> &owned : connections_) {
      Connection &c = *owned;
      if (c.peer.uid != victim || c.parked || c.released) {
        continue;
      }
      Connection *&pick = c.have == 0 ? longest : longest_mid_frame;
      if (pick == nullptr || c.accepted_ms < pick->accepted_ms) {
        pick = &c;
      }
    }
    if (longest != nullptr) {
      give_up(*longest, false, now);
      return;
    }
    if (longest_mid_frame != nullptr) {
      if (s_.exempt(candidate)) {
        release(*longest_mid_frame, now);
      } else {
        giving_up_ = true;
        give_up_uid_ = victim;
      }
      return;
    }
  }
  if (!s_.exempt(candidate)) {
    return;
  }
  Connection *idlest = nullptr;
  for (const std::unique_ptr<Connection> &owned : connections_) {
    Connection &c = *owned;
    if (c.parked || c.have != 0 || !s_.exempt(c.peer.uid)) {
      continue;
    }
    const int64_t due = c.last_active_ms + kShedAfterMs;
    if (now < due) {
      shed_check_ms_ = sooner(shed_check_ms_, due);
      continue;
    }
    if (idlest == nullptr || c.last_active_ms < idlest->last_active_ms) {
      idlest = &c;
    }
  }
  if (idlest != nullptr) {
    give_up(*idlest, false, now);
  }
}

// Takes one of the slots the acceptor wants freed; false when none is
// wanted any more (the client was placed, or gave up, meanwhile).
bool Reader::claim_wanted() {
  int wanted = s_.wanted.load();
  return wanted > 0 && s_.wanted.compare_exchange_strong(wanted, wanted - 1);
}

// Closes c (at_boundary: right after a delivery) for a client waiting for
// a slot, if the slot is still wanted; false when it is not.
bool Reader::give_up(Connection &c, bool at_boundary, int64_t now) {
  if (!claim_wanted()) {
    return false;
  }
  giving_up_ = false;
  if (s_.slow_log.admit(now)) {
    const std::string slot = " while another client waits for a connection "
                             "slot (--max-connections " +
                             std::to_string(s_.options.max_connections) + ")";
    if (at_boundary) {
      log_error(c.who() + ": given up at the end of a delivery" + slot +
                ", uid " + std::to_string(c.peer.uid) + " holding the most (" +
                std::to_string(s_.held_by(c.peer.uid)) +
                ") of the pool; closing the connection");
    } else {
      log_error(
          c.who() + ": sent nothing for " +
          std::to_string(now - c.last_active_ms) + " ms " +
          (c.frames == 0 ? "after its welcome" : "after its last delivery") +
          slot + "; closing the connection");
    }
  }
  close_connection(c);
  return true;
}

// Hands c's slot to root's or the agent's user's session waiting for one,
// if it is still wanted, while c is in the middle of a frame: the slot is
// free at once, and c is closed at the end of that frame (take_frames) or
// at its deadline, whichever comes first. So the connections open exceed
// --max-connections by at most those released, each for a frame's time.
void Reader::release(Connection &c, int64_t now) {
  if (!claim_wanted()) {
    return;
  }
  if (s_.slow_log.admit(now)) {
    log_error(c.who() + ": its slot given up, in the middle of " +
              c.position() +
              ", for a session of root or the agent's user "
              "(--max-connections " +
              std::to_string(s_.options.max_connections) + ", uid " +
              std::to_string(c.peer.uid) + " holding the most (" +
              std::to_string(s_.held_by(c.peer.uid)) +
              ") of the pool); the frame is read to its end and recorded, "
              "then the connection is closed");
  }
  c.released = true;
  s_.connection_closed(c.peer.uid);
}

void Reader::begin_stop(int64_t now) {
  stop_seen_ = true;
  give_up_ms_ = now + kShutdownGraceMs;
  // Whatever each client has sent is read; those between frames are closed.
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection &c = **it;
    ++it; // serve may erase c
    if (!c.parked) {
      serve(c, now, kReadToTheEnd);
    }
  }
}

// Closes what is left; the deliveries held back still go to the recorder.
void Reader::finish_stop() {
  take_inbox();
  while (!connections_.empty()) {
    Connection &c = *connections_.front();
    if (!c.parked && c.have > 0 && s_.protocol_log.admit(monotonic_ms())) {
      log_error(c.who() + ": closing at shutdown in the middle of " +
                c.position() + "; nothing recorded");
    }
    close_connection(c);
  }
}

} // namespace qrl_agent
