// Admission: taking connections from the listening sockets in turn, each
// user's share of the connection slots, the client held for a slot when all
// are taken and the connection that gives its slot up for it, and accepting
// when descriptors run out.
#include "server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "kvex_wire.h"
#include "output.h"

namespace qrl_agent {

// Takes the waiting connections: those waiting on the root socket (only
// root and the agent's own user can queue there), up to kRootBatch, then
// at most kAcceptBatch from each user's socket and from the shared socket
// in turn, taking root's again before each; the rest wait for the next
// turn (epoll reports the socket again at once). So a flood of connects on
// one socket delays root's logins by one batch at most, and another
// allowed user's by one batch from each socket at most. Each turn starts
// one socket further on, so that none is always the last served when the
// slots run out.
void Server::accept_all(int64_t now) {
  yield_check_ms_ = -1; // making room for a held client sets it again
  if (!accept_from(root_.fd(), kRootBatch, now)) {
    return;
  }
  const size_t sockets = users_.size() + 1;
  const size_t first = next_turn_ % sockets;
  next_turn_ = (first + 1) % sockets;
  for (size_t k = 0; k < sockets; ++k) {
    const size_t i = (first + k) % sockets;
    const int fd = i < users_.size() ? users_[i]->fd() : main_.fd();
    if (!accept_from(fd, kAcceptBatch, now) ||
        !accept_from(root_.fd(), kRootBatch, now)) {
      next_turn_ = (i + 1) % sockets;
      return;
    }
  }
}

// Takes up to most of the connections waiting on listen_fd, up to the
// connection limit; the rest wait in the listen queue. A peer that is not
// served is refused here and never takes a connection slot; nor does one
// whose user holds its share of them. With every slot taken, one allowed
// client is taken out of the queue and held until a slot is freed for it.
// Returns false when accepting stopped for that (or for want of
// descriptors), true when the queue is empty or most were taken. Each
// connection's times start from the clock read at its accept, not from
// when the turn began (turn_start): a turn can take many.
bool Server::accept_from(int listen_fd, int most, int64_t turn_start) {
  int64_t now = turn_start;
  for (int taken = 0; taken < most; ++taken) {
    if (Held *h = held_for(listen_fd); h != nullptr && !place_held(*h, now)) {
      return true; // this socket waits; the others go on
    }
    const int fd =
        accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    now = monotonic_ms();
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        pause_accepting(errno, now);
        return false;
      }
      return true;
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
    const Shared::Share share = shared_.share_of(peer.uid);
    if (share == Shared::Share::UserFull || share == Shared::Share::PoolFull) {
      refuse_busy(fd, peer, share, now);
      continue;
    }
    auto c = std::make_unique<Connection>(fd, peer, now);
    if (share == Shared::Share::Ok &&
        shared_.open.load() < options_.max_connections) {
      admit(std::move(c), now);
    } else {
      // Every slot open to it is taken: held until one is free or given up
      // for it.
      held_.push_back({listen_fd, std::move(c)});
      if (!place_held(held_.back(), now)) {
        return true;
      }
    }
  }
  return true;
}

Server::Held *Server::held_for(int listen_fd) {
  for (Held &h : held_) {
    if (h.listen_fd == listen_fd) {
      return &h;
    }
  }
  return nullptr;
}

// Whether a client may take a slot now: one is free, and its user's share
// has room.
bool Server::room_for(const Connection &c) {
  return shared_.open.load() < options_.max_connections &&
         shared_.share_of(c.peer.uid) == Shared::Share::Ok;
}

// Tells the reader whether a held client waits for a welcomed connection
// to be given up, and for whom: root's or the agent's user's first (their
// sessions past the reserved slots go before the pool's users), else the
// longest held.
void Server::want_give_up() {
  if (held_.empty()) {
    shared_.exempt_waiting.store(false);
    shared_.wanted.store(0);
    return;
  }
  const Held *first = &held_.front();
  for (const Held &h : held_) {
    if (shared_.exempt(h.c->peer.uid)) {
      first = &h;
      break;
    }
  }
  shared_.exempt_waiting.store(shared_.exempt(first->c->peer.uid));
  shared_.set_candidate(first->c->peer.uid);
  if (shared_.wanted.exchange(1) == 0) {
    reader_.notify();
  }
}

// Gives a held client a slot if one is free or can be freed: a connection
// still greeting past its yield time that may be given up for it gives its
// slot up at once; otherwise the reader is asked to give up a welcomed one
// (Reader::shed), and that socket's listen queue waits until a slot is
// free. Returns whether it was placed (h is then gone).
bool Server::place_held(Held &h, int64_t now) {
  if (!room_for(*h.c) && !make_room(h.c->peer.uid, now)) {
    shared_.paused.store(true); // the next connection to close wakes us
    // A connection may have closed before the flag was up.
    if (!room_for(*h.c) || !shared_.paused.exchange(false)) {
      set_listening(listening_);
      want_give_up();
      return false;
    }
  }
  std::unique_ptr<Connection> c = std::move(h.c);
  held_.erase(held_.begin() + (&h - held_.data()));
  set_listening(listening_);
  want_give_up();
  admit(std::move(c), now);
  return true;
}

void Server::admit(std::unique_ptr<Connection> c, int64_t now) {
  shared_.slot_taken(c->peer.uid);
  greeting_.push_back(std::move(c));
  // The client sends its hello right after connecting: it is usually here
  // already, and then the welcome goes out without another wait.
  greet(*greeting_.back(), now);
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
  const bool own = shared_.has_own_socket(peer.uid);
  if (share == Shared::Share::UserFull) {
    const int held = shared_.held_by(peer.uid);
    log_error("refused a " + who + ": uid " + std::to_string(peer.uid) +
              " already holds " + std::to_string(held) +
              " connections, its share (--user-share " +
              std::to_string(shared_.user_share) +
              (own ? ", kept for it on its own socket"
                   : ", of the pool of the users allowed by group") +
              "; " + layout() +
              "); if that user's service needs more at once, raise "
              "--user-share or --max-connections");
  } else {
    log_error("refused a " + who +
              ": the users allowed by group hold every "
              "slot of their pool, none more than uid " +
              std::to_string(peer.uid) + " (" + layout() +
              "); allow a service by name (--allow-user) to keep it a share "
              "of its own, or raise --max-connections if the load is real");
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

// How the slots are shared out, for a message.
std::string Server::layout() const {
  const int reserved = options_.max_connections - shared_.shared_slots;
  return "--max-connections " + std::to_string(options_.max_connections) +
         ": --reserved " + std::to_string(reserved) +
         " for root and the agent's user, " +
         std::to_string(shared_.own_share) + " kept for each of the " +
         std::to_string(users_.size()) + " users with a socket of their own, " +
         std::to_string(shared_.pool_slots) +
         " for those allowed by group, at most " +
         std::to_string(std::min(shared_.user_share, shared_.pool_slots)) +
         " each";
}

// An allowed client waits for a slot. Of the connections still greeting
// that may be given up for it (Shared::may_give_up), one whose hello is not
// whole kYieldAfterMs (or the hello timeout, if shorter) after its accept
// gives its slot up: of those, the one whose user holds the most slots, and
// of that user's, the oldest. So clients that trickle their hellos cannot
// keep well-behaved ones waiting for a whole hello timeout. Returns true
// when a slot was freed; otherwise sets when to look again.
bool Server::make_room(uid_t candidate, int64_t now) {
  const int64_t yield_ms = std::min(kYieldAfterMs, options_.hello_timeout_ms);
  Connection *chosen = nullptr;
  int chosen_held = -1;
  for (const std::unique_ptr<Connection> &owned : greeting_) {
    Connection &c = *owned;
    if (!shared_.may_give_up(c.peer.uid, candidate)) {
      continue;
    }
    const int64_t due = c.accepted_ms + yield_ms;
    if (now < due) {
      yield_check_ms_ = sooner(yield_check_ms_, due);
      continue;
    }
    const int held = shared_.held_by(c.peer.uid);
    if (held > chosen_held) {
      chosen = &c;
      chosen_held = held;
    }
  }
  if (chosen == nullptr) {
    return false;
  }
  Connection &oldest = *chosen;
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

// The held clients whose hello time is over with no slot freed for them.
void Server::expire_candidate(int64_t now) {
  const size_t before = held_.size();
  for (auto it = held_.begin(); it != held_.end();) {
    const Connection &c = *it->c;
    if (now < c.accepted_ms + options_.hello_timeout_ms) {
      ++it;
      continue;
    }
    if (shared_.slow_log.admit(now)) {
      log_error(c.who() + ": no connection slot came free within " +
                std::to_string(options_.hello_timeout_ms) + " ms (" + layout() +
                "; all taken by clients still in their time); closing the "
                "connection");
    }
    it = held_.erase(it);
  }
  if (held_.size() != before) {
    set_listening(listening_);
    want_give_up();
  }
}

} // namespace qrl_agent
