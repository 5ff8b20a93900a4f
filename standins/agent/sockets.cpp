// The listening sockets: the shared one, root's, each allowed user's and
// the refusal socket, made at start and removed at stop, and which of them
// the acceptor watches.
#include "server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "kvex_wire.h"
#include "output.h"

namespace qrl_agent {

bool Server::bind_and_listen() {
  const std::string &path = options_.socket;
  if (!root_.open(socket_dir_fd_, path + std::string(kvex_wire::kRootSuffix)) ||
      !make_owner_only(root_) || !main_.open(socket_dir_fd_, path)) {
    return false;
  }
  if (options_.group != static_cast<gid_t>(-1) &&
      !main_.set_group(options_.group)) {
    return false;
  }
  if (!restrict_socket(options_, main_) || !open_user_sockets()) {
    return false;
  }
  if (!refusal_.open(socket_dir_fd_,
                     path + std::string(kvex_wire::kRefusalSuffix))) {
    return false;
  }
  if (const char *delay = std::getenv("QRL_STANDIN_AGENT_TEST_DELAY_MS")) {
    // For the tests only (see the README): time for a test to swap the
    // socket directory between this bind and this mode.
    usleep(static_cast<useconds_t>(std::strtoul(delay, nullptr, 10)) * 1000);
  }
  if (!refusal_.set_mode(0666)) {
    return false;
  }
  refuser_stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (refuser_stop_fd_ < 0) {
    log_error("cannot make an event descriptor: " + errno_text(errno));
    return false;
  }
  return true;
}

// One socket for each user allowed by name. Where the file system takes no
// ACLs there are none: those users use the shared socket (start-up has
// said what that costs).
bool Server::open_user_sockets() {
  std::vector<uid_t> uids;
  for (const uid_t u : options_.allow_users) {
    if (u != 0 && u != geteuid() &&
        std::find(uids.begin(), uids.end(), u) == uids.end()) {
      uids.push_back(u);
    }
  }
  for (const uid_t u : uids) {
    const std::string path = options_.socket +
                             std::string(kvex_wire::kUserSuffix) +
                             std::to_string(u);
    auto sock = std::make_unique<ListeningSocket>();
    bool no_acls = false;
    if (!clear_stale_socket(path) || !sock->open(socket_dir_fd_, path)) {
      return false;
    }
    if (!make_user_only(*sock, u, &no_acls)) {
      if (!no_acls) {
        return false;
      }
      sock->remove();
      for (auto &made : users_) {
        made->remove();
      }
      users_.clear();
      return true;
    }
    users_.push_back(std::move(sock));
  }
  // Each of them keeps a share of the slots that nobody else can take.
  shared_.set_own_users(uids);
  return true;
}

bool Server::watch(int fd, void *tag, uint32_t events) const {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The listening sockets in the acceptor's epoll set: all of them while it
// accepts (listening_), but none whose held client waits for a slot (its
// listen queue waits meanwhile; the others' do not).
void Server::set_listening(bool on) {
  listening_ = on;
  std::vector<int> fds = {root_.fd(), main_.fd()};
  for (const auto &u : users_) {
    fds.push_back(u->fd());
  }
  for (const int fd : fds) {
    const bool want = listening_ && held_for(fd) == nullptr;
    const bool has = watched_.count(fd) != 0;
    if (want && !has) {
      if (!watch(fd, fd == root_.fd() ? &root_tag_ : &listen_tag_, EPOLLIN)) {
        log_error("cannot watch a listening socket: " + errno_text(errno));
        continue;
      }
      watched_.insert(fd);
    } else if (!want && has) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      watched_.erase(fd);
    }
  }
}

void Server::stop_accepting() {
  set_listening(false);
  // Each file is removed only if it is still the one this agent made.
  main_.remove();
  root_.remove();
  for (const auto &u : users_) {
    u->remove();
  }
  refusal_.remove();
  held_.clear();
  // Not welcomed: their clients have no session and have sent no delivery.
  while (!greeting_.empty()) {
    drop(*greeting_.front());
  }
}

} // namespace qrl_agent
