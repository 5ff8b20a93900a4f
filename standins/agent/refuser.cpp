// The refusal socket's thread, and the refusal it and the acceptor send to a
// peer that is not served.
#include "server.h"

#include <poll.h>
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

// The refusal socket's thread: every peer that connects is told REFUSED and
// logged (within the refusal log's bound), nothing it sends is read, and
// it never reaches the serving threads. It runs at nice kRefuserNice, so
// that a flood of refused peers takes little CPU from what serves. It looks
// at its stop flag before each accept, so that a flood that never leaves
// the listen queue empty cannot keep the agent from stopping.
void Server::serve_refusals() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRefuserNice);
  std::array<pollfd, 2> fds{pollfd{refusal_.fd(), POLLIN, 0},
                            pollfd{refuser_stop_fd_, POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_error("poll failed on the refusal socket: " + errno_text(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0 ||
        refuser_stopping_.load(std::memory_order_relaxed)) {
      return;
    }
    timeout = -1;
    while (!refuser_stopping_.load(std::memory_order_relaxed)) {
      const int fd = accept4(refusal_.fd(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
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

} // namespace qrl_agent
