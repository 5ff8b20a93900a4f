// The thread that reads the frames of the welcomed connections.
#ifndef QRL_AGENT_READER_H
#define QRL_AGENT_READER_H

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "connection.h"
#include "delivery_queue.h"
#include "shared.h"

namespace qrl_agent {

// The thread that reads the frames of the welcomed connections.
class Reader {
public:
  explicit Reader(Shared &s) : s_(s) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() {
    for (const int fd : {epoll_fd_, wake_fd_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }

  bool init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr; // the wake descriptor
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
  }

  // From the acceptor: c is this reader's from now on, or false (after
  // which c is gone) when it cannot be watched. The acceptor puts it in
  // this reader's epoll set itself, so that the reader is not woken for
  // it: it takes its inbox at every turn of its loop, which the
  // connection's first bytes start (a silent one is taken within
  // kAdoptMs). The inbox lock is held across both, so that the reader,
  // which takes the lock before it touches a connection reported by
  // epoll, never meets one that is not in the inbox yet.
  bool hand_over(std::unique_ptr<Connection> &c) {
    const std::lock_guard<std::mutex> lock(inbox_mu_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c.get();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      return false;
    }
    inbox_.push_back(std::move(c));
    return true;
  }
  void notify() { wake(wake_fd_); }

  void run();

private:
  void take_inbox();
  void unpark(int64_t now);
  bool serve(Connection &c, int64_t now, uint32_t events);
  bool take_frames(Connection &c, int64_t now);
  int64_t frame_deadline(const Connection &c) const;
  void schedule(Connection &c);
  void expire(Connection &c, int64_t now);
  void reserve(Connection &c) const;
  void park(Connection &c, PendingDelivery &&d);
  void resume(Connection &c);
  void close_connection(Connection &c);
  void shed(int64_t now);
  bool claim_wanted();
  bool give_up(Connection &c, bool at_boundary, int64_t now);
  void release(Connection &c, int64_t now);
  void begin_stop(int64_t now);
  void finish_stop();

  Shared &s_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex inbox_mu_;
  std::vector<std::unique_ptr<Connection>> inbox_;
  std::list<std::unique_ptr<Connection>> connections_;
  Deadlines deadlines_;
  std::deque<Connection *> parked_;
  bool stop_seen_ = false;
  int64_t give_up_ms_ = -1;
  // When an idle connection may be closed for a client waiting for a slot;
  // -1: not waiting for that.
  int64_t shed_check_ms_ = -1;
  // Set by shed while the user of the pool that is to give a connection up
  // has every one in the middle of a frame: the first to end one goes.
  bool giving_up_ = false;
  uid_t give_up_uid_ = 0;
  int64_t last_publish_ms_ = 0; // when the recorders were last woken
};

} // namespace qrl_agent

#endif
