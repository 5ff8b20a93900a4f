// What the threads of one agent share: its options, the delivery queue, the
// log limits, and the connection slots with each user's share of them.
#ifndef QRL_AGENT_SHARED_H
#define QRL_AGENT_SHARED_H

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "agent.h"
#include "delivery_queue.h"
#include "output.h"

namespace qrl_agent {

// Frame bytes that may wait for the recorder at once.
constexpr size_t kQueueBytes = size_t{64} << 20;
constexpr int kMaxEvents = 64;

// Wakes the thread that waits on event_fd (an eventfd).
void wake(int event_fd);
// Takes what wake left in event_fd.
void drain(int event_fd);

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

} // namespace qrl_agent

#endif
