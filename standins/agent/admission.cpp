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

// Takes the waiting connections: every one waiting on the root socket
// (only root and the agent's own user can queue there), then at most
// kAcceptBatch from each user's socket and from the shared socket in turn,
// taking root's again before each; the rest wait for the next turn (epoll
// reports the socket again at once). So a flood of connects on one socket
// delays root's logins by one batch at most, and another allowed user's
// by one batch from each socket at most. Each turn starts one socket
// further on, so that none is always the last served when the slots run
// out.
void Server::accept_all(int64_t now) {
  if (!accept_from(root_.fd(), -1, now)) {
    return;
  }
  const size_t sockets = users_.size() + 1;
  const size_t first = next_turn_ % sockets;
  next_turn_ = (first + 1) % sockets;
  for (size_t k = 0; k < sockets; ++k) {
    const size_t i = (first + k) % sockets;
    const int fd = i < users_.size() ? users_[i]->fd() : main_.fd();
    if (!accept_from(fd, kAcceptBatch, now) ||
        !accept_from(root_.fd(), -1, now)) {
      next_turn_ = (i + 1) % sockets;
      return;
    }
  }
}

// Takes up to most (-1: no limit) of the connections waiting on listen_fd,
// up to the connection limit; the rest wait in the listen queue. A peer
// that is not served is refused here and never takes a connection slot;
// nor does one whose user holds its share of them. With every slot taken,
// one allowed client is taken out of the queue and held until a slot is
// freed for it. Returns false when accepting stopped for that (or for want
// of descriptors), true when the queue is empty or most were taken.
bool Server::accept_from(int listen_fd, int most, int64_t now) {
  for (int taken = 0; most < 0 || taken < most; ++taken) {
    if (candidate_ != nullptr && !place_candidate(now)) {
      return false;
    }
    const int fd =
        accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
  return true;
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

} // namespace qrl_agent
