/*
 * Turns queued deliveries into numbered records: run pops a delivery with its ticket, describe
 * digests and parses it, and commit writes the JSON line and then the text line. The lock and
 * turn_ are there so that several threads can be in run at once on one Recorder. describe works
 * outside the lock, while commit, which advances seq_, is entered by the thread whose ticket
 * equals turn_.
 */
#include "recorder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "output.h"
#include "sha256.h"

namespace qrl_agent {
namespace {

// Writes all of line; 0, or the errno of the write that failed.
int write_line(int fd, const std::string &line) {
  size_t done = 0;
  // A write may take part of the line: if 100 of 250 bytes go out, the next pass offers the
  // remaining 150.
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string sender(const PendingDelivery &d) {
  return "pid " + std::to_string(d.peer_pid) + " (uid " +
         std::to_string(d.peer_uid) + ")";
}

} // namespace

Recorder::Recorder(DeliveryQueue &queue, int records_fd,
                   std::string records_path)
    : queue_(queue), records_fd_(records_fd),
      records_path_(std::move(records_path)) {}

void Recorder::run(krb5_context ctx) {
  PendingDelivery d;
  uint64_t ticket = 0;
  while (queue_.pop(&d, &ticket)) {
    // The slow part (digest, parse, formatting) runs in parallel ...
    std::string parse_error;
    DeliveryRecord r = describe(ctx, d, 0, &parse_error);
    // ... and the writing in the order the deliveries were received.
    std::unique_lock<std::mutex> lock(turn_mu_);
    turn_cv_.wait(lock, [&] { return turn_ == ticket; });
    commit(r, d, parse_error);
    ++turn_;
    lock.unlock();
    // The waiting threads each want a different ticket, so all are woken; waking a single one
    // could pick a thread whose turn has not come and leave the right one asleep.
    turn_cv_.notify_all();
    d = PendingDelivery{}; // the frame's memory goes back at once
  }
}

DeliveryRecord Recorder::describe(krb5_context ctx, const PendingDelivery &d,
                                  uint64_t seq, std::string *parse_error) {
  DeliveryRecord r;
  r.seq = seq;
  r.time_ms = d.received_ms;
  r.client = d.client;
  r.authtime = d.authtime;
  r.endtime = d.endtime;
  r.pac_size = d.pac_length;
  r.sha256 = sha256_hex(d.pac(), d.pac_length);
  r.peer_pid = d.peer_pid;
  r.peer_uid = d.peer_uid;
  krb5_pac pac = nullptr;
  krb5_error_code code = krb5_pac_parse(ctx, d.pac(), d.pac_length, &pac);
  if (code == 0) {
    size_t count = 0;
    krb5_ui_4 *types = nullptr;
    code = krb5_pac_get_types(ctx, pac, &count, &types);
    if (code == 0) {
      r.buffer_types.assign(types, types + count);
      std::free(types);
    }
    krb5_pac_free(ctx, pac);
  }
  // True only if both the parse and the listing of types succeeded.
  r.pac_parses = code == 0;
  if (code != 0) {
    const char *m = krb5_get_error_message(ctx, code);
    *parse_error = m;
    krb5_free_error_message(ctx, m);
  }
  return r;
}

// Numbers and writes one record; called in turn, one at a time.
void Recorder::commit(DeliveryRecord &r, const PendingDelivery &d,
                      const std::string &parse_error) {
  // seq_ itself moves only after the write succeeded, so a lost delivery leaves no gap: with seq_
  // at 4, a failed record 5 makes the next delivery number 5 again.
  r.seq = seq_ + 1;
  if (records_fd_ >= 0) {
    if (const int e = write_line(records_fd_, json_line(r)); e != 0) {
      log_error("cannot write to the records file " + records_path_ + ": " +
                errno_text(e) + "; the delivery for " + json_string(r.client) +
                " from " + sender(d) + " is lost (is the disk full?)");
      return;
    }
  }
  seq_ = r.seq;
  print_line(text_line(r));
  if (!r.pac_parses) {
    log_error("connection from " + sender(d) + ": the PAC of delivery " +
              std::to_string(r.seq) + " does not parse (" + parse_error +
              "); recorded with pac_parses false");
  }
}

} // namespace qrl_agent
