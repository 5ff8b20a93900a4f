#include "delivery_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace qrl_agent {

DeliveryQueue::DeliveryQueue(size_t max_items, size_t max_bytes)
    : max_items_(max_items), max_bytes_(max_bytes) {}

bool DeliveryQueue::has_room(size_t bytes) const {
  return items_.empty() ||
         (items_.size() < max_items_ && bytes_ + bytes <= max_bytes_);
}

bool DeliveryQueue::try_push(PendingDelivery &d, int wake_fd) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (!has_room(d.frame_size)) {
    if (wake_fd >= 0 && std::find(waiting_.begin(), waiting_.end(), wake_fd) ==
                            waiting_.end()) {
      waiting_.push_back(wake_fd);
    }
    return false;
  }
  bytes_ += d.frame_size;
  items_.push_back(std::move(d));
  unpublished_ = true;
  ++unpublished_count_;
  return true;
}

// Called with the lock held; the notify itself goes out after it is
// released, so that the woken recorder does not wait for it at once.
void DeliveryQueue::wake_one_locked(std::unique_lock<std::mutex> &lock) {
  unpublished_ = false;
  unpublished_count_ = 0;
  if (sleepers_ == 0) {
    return;
  }
  lock.unlock();
  not_empty_.notify_one();
  lock.lock();
}

void DeliveryQueue::publish() {
  std::unique_lock<std::mutex> lock(mu_);
  if (unpublished_) {
    wake_one_locked(lock);
  }
}

void DeliveryQueue::push_wait(PendingDelivery &&d) {
  std::unique_lock<std::mutex> lock(mu_);
  ++push_waiters_;
  not_full_.wait(lock, [&] { return has_room(d.frame_size); });
  --push_waiters_;
  bytes_ += d.frame_size;
  items_.push_back(std::move(d));
  wake_one_locked(lock);
}

bool DeliveryQueue::pop_batch(std::vector<PendingDelivery> *out, size_t most,
                              uint64_t *first_ticket) {
  out->clear();
  std::vector<int> wake;
  bool room_waited = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++sleepers_;
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --sleepers_;
    if (items_.empty()) {
      return false;
    }
    const size_t n = std::clamp<size_t>(most, 1, items_.size());
    for (size_t i = 0; i < n; ++i) {
      bytes_ -= items_[i].frame_size;
    }
    const auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
    out->insert(out->end(), std::make_move_iterator(items_.begin()),
                std::make_move_iterator(end));
    items_.erase(items_.begin(), end);
    *first_ticket = taken_;
    taken_ += n;
    wake.swap(waiting_);
    room_waited = push_waiters_ > 0;
    if (!items_.empty()) {
      wake_one_locked(lock); // another recorder takes the rest
    }
  }
  if (room_waited) {
    not_full_.notify_all();
  }
  const uint64_t one = 1;
  for (const int fd : wake) {
    if (write(fd, &one, sizeof one) < 0) {
      // the counter is saturated: that reader is awake anyway
    }
  }
  return true;
}

void DeliveryQueue::close() {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
}

} // namespace qrl_agent
