// Deliveries that have been received whole and checked, waiting to be
// recorded: a bounded first-in first-out queue between the threads that read
// connections and the one thread that records.
#ifndef QRL_AGENT_DELIVERY_QUEUE_H
#define QRL_AGENT_DELIVERY_QUEUE_H

#include <sys/types.h>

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
  // one write as soon as a delivery has been taken out.
  bool try_push(PendingDelivery &d, int wake_fd);
  // Appends d, waiting for room as long as it takes.
  void push_wait(PendingDelivery &&d);
  // Takes the oldest delivery, waiting for one, with its place in the order
  // of all deliveries taken (0, 1, 2, ...). False once the queue is closed
  // and empty.
  bool pop(PendingDelivery *out, uint64_t *ticket);
  // No more pushes; pop drains what is left, then returns false.
  void close();

private:
  bool has_room(size_t bytes) const;

  const size_t max_items_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<PendingDelivery> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  uint64_t taken_ = 0;
  std::vector<int> waiting_; // eventfds to wake when room frees
};

} // namespace qrl_agent

#endif
