// Greeting: reading a new connection's hello, answering the WELCOME and
// handing the connection to the reader, within the hello's deadline.
#include "server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "agent_client"
#include "kvex_wire.h"
#include "output.h"

namespace qrl_agent {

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
                    " (this agent serves protocol " +
                    std::to_string(QRL_KVEX_PROTOCOL) + ", channel " +
                    std::to_string(QRL_KVEX_PAC_CHANNEL) + ")");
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
      if (!reader_.hand_over(owned)) {
        const int e = errno;
        shared_.protocol_log.log(c.who() + ": cannot watch the connection: " +
                                     errno_text(e) + "; closing it",
                                 now);
        const uid_t uid = owned->peer.uid;
        owned.reset();
        shared_.connection_closed(uid);
      }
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
  for (const Held &h : held_) {
    d = sooner(d, h.c->accepted_ms + options_.hello_timeout_ms);
  }
  return d;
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

} // namespace qrl_agent
