// The agent's recording threads: they take the checked deliveries from the
// queue, digest and parse each PAC (several deliveries at once, one thread
// each), then number and write them strictly in the order they were
// received: one JSON line in the records file and one readable line on
// stdout each. All of this happens after the client has had its answer, so
// none of it is on a login's path.
#ifndef QRL_AGENT_RECORDER_H
#define QRL_AGENT_RECORDER_H

#include <krb5/krb5.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "delivery_queue.h"
#include "output.h"
#include "record.h"

namespace qrl_agent {

// Deliveries a recording thread takes from the queue at once.
inline constexpr size_t kRecordBatch = 32;

class Recorder {
public:
  // records_fd: the records file opened for appending, or -1 for none
  // (records_path names it in messages). pac_dir_fd: the directory that
  // gets a copy of each recorded PAC as <seq>.pac, or -1 for none.
  Recorder(DeliveryQueue &queue, int records_fd, std::string records_path,
           int pac_dir_fd = -1, std::string pac_dir = "");

  // The body of one recording thread, which uses ctx (its own: a library
  // context is not shared between threads) until the queue is closed and
  // empty.
  void run(krb5_context ctx);
  // Bounds the lines about deliveries that could not be written or do not
  // parse; without one, each is logged.
  void set_log_limiter(LogLimiter *limiter) { log_ = limiter; }
  // Deliveries recorded so far, and those lost because the records file
  // could not take them (read them after every run has returned).
  uint64_t recorded() const { return seq_; }
  uint64_t lost() const { return lost_; }

  // The record of one delivery, numbered seq, with the PAC digested and
  // parsed; *parse_error holds the library's message when it does not parse.
  static DeliveryRecord describe(krb5_context ctx, const PendingDelivery &d,
                                 uint64_t seq, std::string *parse_error);

private:
  void commit_batch(std::vector<DeliveryRecord> &records,
                    const std::vector<PendingDelivery> &batch,
                    const std::vector<std::string> &parse_errors);
  void commit(DeliveryRecord &r, const PendingDelivery &d,
              const std::string &parse_error, std::string *text);
  void note_unparsed(const DeliveryRecord &r, const PendingDelivery &d,
                     const std::string &parse_error) const;
  bool save_pac(uint64_t seq, const PendingDelivery &d);
  void note(const std::string &message) const;

  DeliveryQueue &queue_;
  int records_fd_;
  std::string records_path_;
  int pac_dir_fd_;
  std::string pac_dir_;
  LogLimiter *log_ = nullptr;
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  uint64_t turn_ = 0; // the ticket whose record is written next
  int turn_waiters_ = 0;
  uint64_t seq_ = 0;  // guarded by turn_mu_ (and by the turns)
  uint64_t lost_ = 0; // likewise
};

} // namespace qrl_agent

#endif
