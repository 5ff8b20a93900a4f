#include "delivery_queue.h"

#include <unistd.h>

#include <algorithm>

namespace qrl_agent {

DeliveryQueue::DeliveryQueue(size_t max_items, size_t max_bytes)
    : max_items_(max_items), max_bytes_(max_bytes) {}

bool DeliveryQueue::has_room(size_t bytes) const {
  return items_.empty() ||
         (items_.size() < max_items_ && bytes_ + bytes <= max_bytes_);
}

bool DeliveryQueue::try_push(PendingDelivery &d, int wake_fd) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!has_room(d.frame_size)) {
      if (wake_fd >= 0 && std::find(waiting_.begin(), waiting_.end(),
                                    wake_fd) == waiting_.end()) {
        waiting_.push_back(wake_fd);
      }
      return false;
    }
    bytes_ += d.frame_size;
    items_.push_back(std::move(d));
  }
  not_empty_.notify_one();
  return true;
}

void DeliveryQueue::push_wait(PendingDelivery &&d) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return has_room(d.frame_size); });
    bytes_ += d.frame_size;
    items_.push_back(std::move(d));
  }
  not_empty_.notify_one();
}

bool DeliveryQueue::pop(PendingDelivery *out, uint64_t *ticket) {
  std::vector<int> wake;
  {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) {
      return false;
    }
    *out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out->frame_size;
    *ticket = taken_++;
    wake.swap(waiting_);
  }
  not_full_.notify_all();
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
