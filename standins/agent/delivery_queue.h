// Deliveries that have been received whole and checked, waiting to be
// recorded: a bounded first-in first-out queue between the thread that reads
// connections and the threads that record, handed over in batches so that a
// busy agent wakes a recorder once for many deliveries, not once for each.
#ifndef QRL_AGENT_DELIVERY_QUEUE_H
#define QRL_AGENT_DELIVERY_QUEUE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrl_agent {

// One delivery as it came off the wire, with who sent it and when.
struct PendingDelivery {
  std::unique_ptr<uint8_t[]> frame; // the whole frame, header included
  size_t frame_size = 0;
  std::string client;
  int32_t authtime = 0;
  int32_t endtime = 0;
  size_t pac_offset = 0; // the PAC is frame[pac_offset, pac_offset + length)
  uint32_t pac_length = 0;
  pid_t peer_pid = 0;
  uid_t peer_uid = 0;
  int64_t received_ms = 0; // wall clock, ms since the epoch

  const uint8_t *pac() const { return frame.get() + pac_offset; }
};

class DeliveryQueue {
public:
  // At most max_items deliveries and max_bytes frame bytes wait at once; a
  // single frame larger than max_bytes is still taken when nothing waits.
  DeliveryQueue(size_t max_items, size_t max_bytes);
  DeliveryQueue(const DeliveryQueue &) = delete;
  DeliveryQueue &operator=(const DeliveryQueue &) = delete;

  // Appends d and returns true when there is room. When there is none, d is
  // left as it was, false is returned, and wake_fd (an eventfd, or -1) gets
  // one write as soon as a delivery has been taken out. No recorder is woken
  // for it until publish: the reader pushes what it reads, and publishes
  // once a batch's worth waits or a little time has passed.
  bool try_push(PendingDelivery &d, int wake_fd);
  // Wakes a recorder for what was pushed since the last publish, if one
  // sleeps (the others follow as pop_batch leaves deliveries behind).
  void publish();
  // Deliveries pushed since the last publish.
  size_t unpublished() const { return unpublished_count_.load(); }
  // Appends d, waiting for room as long as it takes, and publishes.
  void push_wait(PendingDelivery &&d);
  // Takes the oldest deliveries, at most most of them (at least one),
  // waiting for one, into *out (cleared first), and the place of the first
  // in the order of all deliveries taken (0, 1, 2, ...; the others follow
  // it). False once the queue is closed and empty. When deliveries are left
  // behind, another sleeping recorder is woken for them.
  bool pop_batch(std::vector<PendingDelivery> *out, size_t most,
                 uint64_t *first_ticket);
  // No more pushes; pop_batch drains what is left, then returns false.
  void close();

private:
  bool has_room(size_t bytes) const;
  void wake_one_locked(std::unique_lock<std::mutex> &lock);

  const size_t max_items_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<PendingDelivery> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t taken_ = 0;
  bool unpublished_ = false; // pushed since the last publish
  std::atomic<size_t> unpublished_count_{0};
  int sleepers_ = 0;         // recorders waiting in pop_batch
  int push_waiters_ = 0;     // threads waiting in push_wait
  std::vector<int> waiting_; // eventfds to wake when room frees
};

} // namespace qrl_agent

#endif
