#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "output.h"
#include "qrl_clock.h"
#include "sha256.h"

namespace qrl_agent {
namespace {

// Writes all of data[0, size); 0, or the errno of the write that failed.
int write_bytes(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, p + done, size - done);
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

// Appends line to fd whole or not at all: when a write fails part of the
// way (a full disk), the file is cut back to where it ended, so that it
// always ends in a complete line and the next record is not glued onto a
// piece of this one. 0, or the errno of the write that failed (*cut_back
// false when even the cut failed).
int append_line(int fd, const std::string &line, bool *cut_back) {
  *cut_back = true;
  const off_t end = lseek(fd, 0, SEEK_END);
  const int e = write_bytes(fd, line.data(), line.size());
  if (e != 0 && end >= 0) {
    while (ftruncate(fd, end) != 0) {
      if (errno != EINTR) {
        *cut_back = false;
        break;
      }
    }
  }
  return e;
}

std::string sender(const PendingDelivery &d) {
  return "pid " + std::to_string(d.peer_pid) + " (uid " +
         std::to_string(d.peer_uid) + ")";
}

} // namespace

Recorder::Recorder(DeliveryQueue &queue, int records_fd,
                   std::string records_path, int pac_dir_fd,
                   std::string pac_dir)
    : queue_(queue), records_fd_(records_fd),
      records_path_(std::move(records_path)), pac_dir_fd_(pac_dir_fd),
      pac_dir_(std::move(pac_dir)) {}

void Recorder::note(const std::string &message) const {
  if (log_ == nullptr) {
    log_error(message);
    return;
  }
  log_->log(message, qrl_clock::monotonic_ms());
}

void Recorder::run(krb5_context ctx) {
  std::vector<PendingDelivery> batch;
  std::vector<DeliveryRecord> records;
  std::vector<std::string> parse_errors;
  uint64_t first = 0;
  while (queue_.pop_batch(&batch, kRecordBatch, &first)) {
    // The slow part (digest, parse, formatting) runs in parallel ...
    records.clear();
    parse_errors.assign(batch.size(), std::string());
    for (size_t i = 0; i < batch.size(); ++i) {
      records.push_back(describe(ctx, batch[i], 0, &parse_errors[i]));
    }
    // ... and the writing in the order the deliveries were received.
    std::unique_lock<std::mutex> lock(turn_mu_);
    if (turn_ != first) {
      ++turn_waiters_;
      turn_cv_.wait(lock, [&] { return turn_ == first; });
      --turn_waiters_;
    }
    commit_batch(records, batch, parse_errors);
    turn_ += batch.size();
    const bool waiters = turn_waiters_ > 0;
    lock.unlock();
    if (waiters) {
      turn_cv_.notify_all();
    }
    batch.clear(); // the frames' memory goes back at once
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
  r.pac_parses = code == 0;
  if (code != 0) {
    const char *m = krb5_get_error_message(ctx, code);
    *parse_error = m;
    krb5_free_error_message(ctx, m);
  }
  return r;
}

// Writes the PAC bytes to <seq>.pac in the PAC directory (mode 0600),
// replacing what an earlier run of the agent left there: that file is
// removed and a new one made (O_EXCL), so that the bytes never go into a
// file or FIFO that was there before.
bool Recorder::save_pac(uint64_t seq, const PendingDelivery &d) {
  const std::string name = std::to_string(seq) + ".pac";
  (void)unlinkat(pac_dir_fd_, name.c_str(), 0);
  const int fd =
      openat(pac_dir_fd_, name.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int e = fd < 0 ? errno : 0;
  if (fd >= 0) {
    e = fchmod(fd, 0600) != 0 ? errno : 0;
    if (e == 0) {
      e = write_bytes(fd, d.pac(), d.pac_length);
    }
    close(fd);
  }
  if (e != 0) {
    note("cannot write the PAC of delivery " + std::to_string(seq) + " to " +
         pac_dir_ + "/" + name + ": " + errno_text(e) +
         "; recording the delivery without it");
    unlinkat(pac_dir_fd_, name.c_str(), 0);
    return false;
  }
  return true;
}

// Numbers and writes a batch's records, in turn; their readable lines go
// to stdout together. Without PAC copies the records file gets all of the
// batch's lines in one write; when that fails (a full disk), the file is
// cut back and each record is tried on its own, so that what is lost is
// lost one record at a time, as it would be without batches.
void Recorder::commit_batch(std::vector<DeliveryRecord> &records,
                            const std::vector<PendingDelivery> &batch,
                            const std::vector<std::string> &parse_errors) {
  std::string text;
  bool done = false;
  if (pac_dir_fd_ < 0 && records_fd_ >= 0 && records.size() > 1) {
    std::string lines;
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].seq = seq_ + 1 + i;
      lines += json_line(records[i]);
    }
    bool cut_back = true;
    done = append_line(records_fd_, lines, &cut_back) == 0;
    if (done) {
      seq_ += records.size();
      for (size_t i = 0; i < records.size(); ++i) {
        text += text_line(records[i]);
        if (!records[i].pac_parses) {
          note_unparsed(records[i], batch[i], parse_errors[i]);
        }
      }
    }
  }
  if (!done) {
    for (size_t i = 0; i < records.size(); ++i) {
      commit(records[i], batch[i], parse_errors[i], &text);
    }
  }
  if (!text.empty()) {
    print_line(text);
  }
}

void Recorder::note_unparsed(const DeliveryRecord &r, const PendingDelivery &d,
                             const std::string &parse_error) const {
  note("connection from " + sender(d) + ": the PAC of delivery " +
       std::to_string(r.seq) + " does not parse (" + parse_error +
       "); recorded with pac_parses false");
}

// Numbers and writes one record, adding its readable line to *text. The
// copy of the PAC is written first, so that it is there once the record is.
void Recorder::commit(DeliveryRecord &r, const PendingDelivery &d,
                      const std::string &parse_error, std::string *text) {
  r.seq = seq_ + 1;
  const bool pac_saved = pac_dir_fd_ >= 0 && save_pac(r.seq, d);
  if (pac_dir_fd_ >= 0) {
    r.pac_saved = pac_saved;
  }
  if (records_fd_ >= 0) {
    bool cut_back = true;
    if (const int e = append_line(records_fd_, json_line(r), &cut_back);
        e != 0) {
      ++lost_;
      note("cannot write to the records file " + records_path_ + ": " +
           errno_text(e) + "; the delivery for " + json_string(r.client) +
           " from " + sender(d) + " is lost (is the disk full?)" +
           (cut_back ? ""
                     : "; the file could not be cut back to its last whole "
                       "line either: its last line is incomplete"));
      if (pac_saved) {
        // Its number goes to the next delivery.
        unlinkat(pac_dir_fd_, (std::to_string(r.seq) + ".pac").c_str(), 0);
      }
      return;
    }
  }
  seq_ = r.seq;
  *text += text_line(r);
  if (!r.pac_parses) {
    note_unparsed(r, d, parse_error);
  }
}

} // namespace qrl_agent
