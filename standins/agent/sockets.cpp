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
#include <string>

#include "kvex_wire.h"
#include "output.h"

namespace qrl_agent {

bool Server::bind_and_listen() {
  const std::string &path = options_.socket;
  if (!root_.open(path + std::string(kvex_wire::kRootSuffix)) ||
      !make_owner_only(root_.path()) || !main_.open(path)) {
    return false;
  }
  if (options_.group != static_cast<gid_t>(-1) &&
      chown(path.c_str(), static_cast<uid_t>(-1), options_.group) != 0) {
    log_error("cannot give " + path + " to group " +
              std::to_string(options_.group) + ": " + errno_text(errno));
    return false;
  }
  if (!restrict_socket(options_) || !open_user_sockets()) {
    return false;
  }
  if (!refusal_.open(path + std::string(kvex_wire::kRefusalSuffix))) {
    return false;
  }
  if (chmod(refusal_.path().c_str(), 0666) != 0) {
    log_error("cannot set the mode of " + refusal_.path() + ": " +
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
    if (!clear_stale_socket(path) || !sock->open(path)) {
      return false;
    }
    if (!make_user_only(path, u, &no_acls)) {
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
  return true;
}

bool Server::watch(int fd, void *tag, uint32_t events) const {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Server::set_listening(bool on) {
  if (on == listening_) {
    return;
  }
  if (on) {
    bool ok = watch(root_.fd(), &root_tag_, EPOLLIN) &&
              watch(main_.fd(), &listen_tag_, EPOLLIN);
    for (const auto &u : users_) {
      ok = ok && watch(u->fd(), &listen_tag_, EPOLLIN);
    }
    if (!ok) {
      log_error("cannot watch the listening sockets: " + errno_text(errno));
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, root_.fd(), nullptr);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, main_.fd(), nullptr);
      for (const auto &u : users_) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, u->fd(), nullptr);
      }
      return;
    }
  } else {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, root_.fd(), nullptr);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, main_.fd(), nullptr);
    for (const auto &u : users_) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, u->fd(), nullptr);
    }
  }
  listening_ = on;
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
  candidate_.reset();
  // Not welcomed: their clients have no session and have sent no delivery.
  while (!greeting_.empty()) {
    drop(*greeting_.front());
  }
}

} // namespace qrl_agent
