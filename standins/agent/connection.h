// A connection to the agent, from its accept to its close, and the
// deadlines that bound its life; the clock and message helpers that go with
// them.
#ifndef QRL_AGENT_CONNECTION_H
#define QRL_AGENT_CONNECTION_H

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "access.h"
#include "delivery_queue.h"
#include "kvex_wire.h"
#include "qrl_clock.h"

namespace qrl_agent {

using kvex_wire::kHeaderSize;
using kvex_wire::kHelloBodySize;

using qrl_clock::monotonic_ms;
int64_t realtime_ms();
const char *frame_name(uint16_t type);
// epoll timeout in ms until deadline (ms, monotonic); -1 (none) stays -1.
int timeout_until(int64_t deadline, int64_t now);
// The line for a frame refused for e: who, what, and that it closes.
std::string refusal(const std::string &who, kvex_wire::Error e,
                    const uint8_t *header, uint32_t max_body);
// The sooner of two deadlines, where -1 is none.
int64_t sooner(int64_t a, int64_t b);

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
  // Its slot was given up for a session of root or the agent's user while
  // it was in the middle of a frame: the slot counts as free already, the
  // frame is read to its end (or to its deadline) and recorded, and the
  // connection is closed there.
  bool released = false;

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

} // namespace qrl_agent

#endif
