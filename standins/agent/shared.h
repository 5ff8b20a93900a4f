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
#include <vector>

#include "agent.h"
#include "delivery_queue.h"
#include "kvex_wire.h"
#include "output.h"
#include "qrl_clock.h"

namespace qrl_agent {

// Frame bytes that may wait for the recorder at once.
constexpr size_t kQueueBytes = size_t{64} << 20;
constexpr int kMaxEvents = 64;

// Wakes the thread that waits on event_fd (an eventfd).
void wake(int event_fd);
// Takes what wake left in event_fd.
void drain(int event_fd);

// A connection of root or the agent's user that has sent its hello is
// given up for another of theirs only after it has been silent this long
// (since its welcome or its last delivery): the stand-in library's default
// deadline, which bounds a whole session, so that a client that pauses
// less than that between its open and its send (a descheduled process)
// keeps its connection.
inline constexpr int kShedAfterMs = kvex_wire::kDefaultTimeoutMs;
// How long a pool slot that root's or the agent's user's sessions freed is
// kept for their next session before a user of the pool may take it.
inline constexpr int64_t kKeptForExemptMs = 100;

// What the threads of one server share.
//
// The connection slots are shared out so that the shares add up to
// --max-connections: --reserved for root and the agent's own user; one
// share (--user-share) kept for each user with a socket of its own
// (--allow-user), which nobody else can take; and the rest, the pool, for
// the users allowed only through a group, who reach the agent on the
// shared socket, each holding at most one share of it. Root and the
// agent's user may also take the pool's free slots, never a share kept for
// a user, and while a client of theirs waits for a slot no user of the
// pool takes a free one before it. When the pool is full, a newcomer
// whose user holds fewer of it than the user holding the most by two or
// more has one of that user's connections given up for it, whatever the
// connection is doing (its longest-held one between frames at once, or
// the first of that user's to end a frame; the frame deadline bounds the
// wait), so that no user of the pool holds more than its fair share while
// others wait; so does root's or the agent's user's newcomer when their
// reserved slots and the pool are all taken, without waiting for a frame
// to end: a connection of that user in the middle of a frame hands its
// slot over at once and closes at the end of that frame (or at its
// deadline), so that the connections open may exceed --max-connections by
// those, each for a frame's time at most. A connection of root or the
// agent's user is given up only for another of theirs (when it has been
// silent kShedAfterMs), and one of a user with a kept share for nobody.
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
        shared_slots(o.max_connections - std::min(o.max_connections - 1,
                                                  o.reserved >= 0
                                                      ? o.reserved
                                                      : o.max_connections / 8)),
        own_share(user_share), pool_slots(shared_slots) {}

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
  const int user_share;   // slots one other user may hold
  const int shared_slots; // slots all other users together may hold
  // Set before the threads start (set_own_users): the share kept for each
  // user with a socket of its own, and the pool the others share.
  int own_share;
  int pool_slots;
  std::atomic<int> open{0}; // connections holding a slot
  // The acceptor holds a client for which no slot is free: the reader then
  // gives up a welcomed connection that may be given up for it (give_up).
  std::atomic<int> wanted{0};
  std::atomic<bool> paused{false}; // the acceptor stopped accepting (limit)
  std::atomic<bool> stopping{false};
  int acceptor_wake_fd = -1;

  bool exempt(uid_t uid) const { return uid == 0 || uid == self_uid; }
  bool has_own_socket(uid_t uid) const {
    return std::find(own_users_.begin(), own_users_.end(), uid) !=
           own_users_.end();
  }

  // The users with a socket of their own: each keeps a share of the slots
  // shared by users other than root and the agent's, and the pool is the
  // rest. When that leaves the pool less than one share, every share
  // (theirs and the pool) is an equal part instead.
  void set_own_users(const std::vector<uid_t> &uids) {
    own_users_ = uids;
    const int n = static_cast<int>(uids.size());
    own_share = user_share;
    if (n > 0 && (n + 1) * user_share > shared_slots) {
      own_share = std::max(1, shared_slots / (n + 1));
    }
    pool_slots = std::max(0, shared_slots - (n * own_share));
  }

  enum class Share {
    Ok,
    UserFull, // the user holds its share
    PoolFull, // the pool is full and nobody holds more of it than this user
    GiveUp,   // the pool is full: a connection of a user holding more of it
              // than this one may be given up for it
  };
  // Whether a connection of uid may take a slot as far as shares go.
  Share share_of(uid_t uid) {
    const std::lock_guard<std::mutex> lock(slots_mu_);
    if (exempt(uid)) {
      return exempt_open_ < reserved() || pool_used_locked() < pool_slots
                 ? Share::Ok
                 : Share::GiveUp;
    }
    const int held = held_locked(uid);
    if (has_own_socket(uid)) {
      return held >= own_share ? Share::UserFull : Share::Ok;
    }
    if (held >= std::min(user_share, pool_slots)) {
      return Share::UserFull;
    }
    if (pool_used_locked() + kept_for_exempt_locked() < pool_slots) {
      // A client of root or the agent's user waiting for a slot takes the
      // free one first: this one waits, held, meanwhile.
      return exempt_waiting.load() ? Share::GiveUp : Share::Ok;
    }
    return most_in_pool_locked() > held + 1 ? Share::GiveUp : Share::PoolFull;
  }
  // The user of the pool whose connection is given up for a client of
  // candidate waiting for a slot: the one holding the most, when it may be
  // (may_give_up); false when there is none.
  bool pool_victim(uid_t candidate, uid_t *victim) {
    if (has_own_socket(candidate)) {
      return false;
    }
    const std::lock_guard<std::mutex> lock(slots_mu_);
    const int floor = exempt(candidate) ? 0 : held_locked(candidate) + 1;
    int most = floor;
    for (const auto &[uid, held] : by_uid_) {
      if (in_pool(uid) && held > most) {
        most = held;
        *victim = uid;
      }
    }
    return most > floor;
  }
  int held_by(uid_t uid) {
    const std::lock_guard<std::mutex> lock(slots_mu_);
    return held_locked(uid);
  }
  // Whether a connection of victim may be given up for a client of
  // candidate that waits for a slot: root's or the agent's user's only for
  // one of theirs; one on a kept share never (giving it up would make room
  // on that share only); one in the pool for root or the agent's user, and
  // for another user of the pool only if the victim's user holds more of it
  // than the candidate's by two or more (so that the two end even).
  bool may_give_up(uid_t victim, uid_t candidate) {
    if (exempt(victim)) {
      return exempt(candidate);
    }
    if (has_own_socket(victim) || has_own_socket(candidate)) {
      return false; // a kept share makes room for nobody else
    }
    if (exempt(candidate)) {
      return true;
    }
    const std::lock_guard<std::mutex> lock(slots_mu_);
    return held_locked(victim) > held_locked(candidate) + 1;
  }
  void slot_taken(uid_t uid) {
    const std::lock_guard<std::mutex> lock(slots_mu_);
    if (exempt(uid) && exempt_open_ >= reserved() && kept_for_exempt_ > 0) {
      --kept_for_exempt_;
    }
    ++by_uid_[uid];
    pool_open_ += in_pool(uid) ? 1 : 0;
    exempt_open_ += exempt(uid) ? 1 : 0;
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
      pool_open_ -= in_pool(uid) ? 1 : 0;
      if (exempt(uid) && exempt_open_ > reserved()) {
        // A pool slot that root's (or the agent's user's) sessions used:
        // kept for their next one a while, so that a user of the pool
        // reconnecting at once does not take it and make that one wait for
        // a give-up.
        kept_for_exempt_locked();
        ++kept_for_exempt_;
        kept_since_ms_ = qrl_clock::monotonic_ms();
      }
      exempt_open_ -= exempt(uid) ? 1 : 0;
      open.fetch_sub(1);
    }
    if (paused.exchange(false)) {
      wake(acceptor_wake_fd);
    }
  }
  // The client the acceptor holds for a slot (give-ups are chosen for it).
  void set_candidate(uid_t uid) { candidate_uid.store(uid); }
  std::atomic<uid_t> candidate_uid{0};
  // The acceptor holds a client of root or the agent's user for a slot.
  std::atomic<bool> exempt_waiting{false};

private:
  int reserved() const { return options.max_connections - shared_slots; }
  // The pool's slots taken: by its users, and by root and the agent's user
  // past their reserved ones.
  int pool_used_locked() const {
    return pool_open_ + std::max(0, exempt_open_ - reserved());
  }
  bool in_pool(uid_t uid) const { return !exempt(uid) && !has_own_socket(uid); }
  // The pool's free slots kept for root and the agent's user: those their
  // sessions freed in the last kKeptForExemptMs.
  int kept_for_exempt_locked() {
    if (kept_for_exempt_ > 0 &&
        qrl_clock::monotonic_ms() - kept_since_ms_ > kKeptForExemptMs) {
      kept_for_exempt_ = 0;
    }
    return kept_for_exempt_;
  }
  int held_locked(uid_t uid) const {
    const auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? 0 : it->second;
  }
  int most_in_pool_locked() const {
    int most = 0;
    for (const auto &[uid, held] : by_uid_) {
      if (in_pool(uid)) {
        most = std::max(most, held);
      }
    }
    return most;
  }

  std::mutex slots_mu_;
  std::unordered_map<uid_t, int> by_uid_; // slots held, by user
  int pool_open_ = 0;                     // held by users in the pool
  int exempt_open_ = 0;                   // held by root and the agent's user
  int kept_for_exempt_ = 0;
  int64_t kept_since_ms_ = 0;
  std::vector<uid_t> own_users_; // set before the threads start
};

} // namespace qrl_agent

#endif
