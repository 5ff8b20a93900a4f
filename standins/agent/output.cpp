#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qrl_clock.h"
#include "qrl_posix.h"

namespace qrl_agent {
namespace {

// Bytes of lines that may wait for each output; beyond that, lines are
// dropped (a few thousand lines: far more than the limiters let through
// in an interval).
constexpr size_t kQueuedBytes = size_t{512} << 10;
// How often the writer looks for limiter summaries that are due, and
// writes the readable lines on stdout that have come meanwhile: it is not
// woken for each of those (one per delivery), so that a busy agent wakes
// it once for a batch of them.
constexpr auto kTick = std::chrono::milliseconds(100);

// Lines waiting for one output, and how many found no room.
struct Stream {
  int fd;
  const char *dropped_what; // for the line that says so
  std::deque<std::string> lines;
  size_t bytes = 0;
  uint64_t dropped = 0;
};

// The writer thread and its queues. Made once and never destroyed, so that
// a writer still blocked in write() when the process exits touches nothing
// that exit tears down.
class Writer {
public:
  void put(int fd, std::string line, bool at_once) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (!running_) {
        // No writer: write here (start-up, shutdown, the unit tests).
        qrl_posix::write_all(fd, line);
        return;
      }
      Stream &s = fd == STDERR_FILENO ? err_ : out_;
      if (s.bytes + line.size() > kQueuedBytes) {
        ++s.dropped;
        return;
      }
      s.bytes += line.size();
      s.lines.push_back(std::move(line));
      // Only a writer that sleeps is woken, and only for an error line, a
      // line wanted at once or a queue half full: the readable lines wait
      // for its tick.
      wake = idle_ &&
             (at_once || fd == STDERR_FILENO || s.bytes > kQueuedBytes / 2);
      idle_ = idle_ && !wake;
    }
    if (wake) {
      cv_.notify_one();
    }
  }

  void start() {
    const std::lock_guard<std::mutex> lock(mu_);
    if (running_) {
      return;
    }
    running_ = true;
    stopping_ = false;
    done_ = false;
    thread_ = std::thread([this] { run(); });
  }

  void stop(int wait_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) {
      return;
    }
    // The summaries queue lines of their own: outside the lock.
    const std::vector<LogLimiter *> limiters = limiters_;
    lock.unlock();
    const int64_t now = qrl_clock::monotonic_ms();
    for (LogLimiter *l : limiters) {
      l->finish(now);
    }
    lock.lock();
    stopping_ = true;
    cv_.notify_all();
    // An output that never drains (a pipe nobody reads) must not keep the
    // agent from ending: after wait_ms the writer is left blocked, and
    // ends with the process.
    if (cv_done_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                          [this] { return done_; })) {
      lock.unlock();
      thread_.join();
      lock.lock();
      running_ = false;
    } else {
      thread_.detach();
      abandoned_ = true;
    }
  }

  void add(LogLimiter *limiter) {
    const std::lock_guard<std::mutex> lock(mu_);
    limiters_.push_back(limiter);
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      idle_ = true;
      cv_.wait_for(lock, kTick,
                   [this] { return stopping_ || !err_.lines.empty(); });
      idle_ = false;
      // The summaries queue lines of their own: outside the lock.
      std::vector<LogLimiter *> limiters = limiters_;
      lock.unlock();
      const int64_t now = qrl_clock::monotonic_ms();
      for (LogLimiter *l : limiters) {
        l->flush(now);
      }
      lock.lock();
      const bool finish = stopping_;
      for (Stream *s : {&err_, &out_}) {
        write_out(*s, lock);
      }
      if (finish && err_.lines.empty() && out_.lines.empty()) {
        done_ = true;
        cv_done_.notify_all();
        return;
      }
    }
  }

  // Writes the stream's lines with the lock released, then says how many
  // were dropped meanwhile.
  void write_out(Stream &s, std::unique_lock<std::mutex> &lock) {
    while (!s.lines.empty()) {
      std::string text;
      while (!s.lines.empty() && text.size() < 65536) {
        text += s.lines.front();
        s.bytes -= s.lines.front().size();
        s.lines.pop_front();
      }
      const uint64_t dropped = std::exchange(s.dropped, 0);
      lock.unlock();
      if (dropped > 0) {
        text += "qrl_standin_agent: " + std::to_string(dropped) + " " +
                s.dropped_what + "\n";
      }
      qrl_posix::write_all(s.fd, text);
      lock.lock();
    }
    if (s.dropped > 0) {
      const std::string text =
          "qrl_standin_agent: " + std::to_string(std::exchange(s.dropped, 0)) +
          " " + s.dropped_what + "\n";
      lock.unlock();
      qrl_posix::write_all(s.fd, text);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable cv_done_;
  bool running_ = false;
  bool stopping_ = false;
  bool done_ = false;
  bool abandoned_ = false;
  bool idle_ = false; // the writer waits and has not been woken
  std::thread thread_;
  Stream err_{STDERR_FILENO,
              "more log lines dropped: stderr did not keep up with them",
              {},
              0,
              0};
  Stream out_{STDOUT_FILENO,
              "more lines dropped from stdout: it did not keep up with them "
              "(the records file has every delivery)",
              {},
              0,
              0};
  std::vector<LogLimiter *> limiters_;
};

Writer &writer() {
  static Writer *w = new Writer; // never destroyed, see Writer
  return *w;
}

} // namespace

void log_error(const std::string &message) {
  writer().put(STDERR_FILENO, "qrl_standin_agent: " + message + "\n", true);
}

void print_line(const std::string &text, bool at_once) {
  writer().put(STDOUT_FILENO, text, at_once);
}

void start_log_writer() { writer().start(); }

void stop_log_writer(int wait_ms) { writer().stop(wait_ms); }

void register_limiter(LogLimiter *limiter) { writer().add(limiter); }

LogLimiter::LogLimiter(int lines, int interval_ms, std::string what)
    : lines_(lines), interval_ms_(interval_ms), what_(std::move(what)) {}

void LogLimiter::end_interval_locked(int64_t now_ms) {
  if (start_ms_ >= 0 && now_ms >= start_ms_ + interval_ms_) {
    summary_locked(interval_ms_);
  }
}

void LogLimiter::summary_locked(int64_t interval_ms) {
  if (left_out_ > 0) {
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%g",
                        static_cast<double>(interval_ms) / 1000);
    log_error(std::to_string(left_out_) + " more " + what_ +
              " not logged in the last " + seconds + " s");
  }
  start_ms_ = -1;
  written_ = 0;
  left_out_ = 0;
}

void LogLimiter::finish(int64_t now_ms) {
  const std::lock_guard<std::mutex> lock(mu_);
  if (start_ms_ >= 0) {
    summary_locked(std::min<int64_t>(now_ms - start_ms_, interval_ms_));
  }
}

bool LogLimiter::admit(int64_t now_ms) {
  const std::lock_guard<std::mutex> lock(mu_);
  end_interval_locked(now_ms);
  if (start_ms_ < 0) {
    start_ms_ = now_ms;
  }
  if (written_ < lines_) {
    ++written_;
    return true;
  }
  ++left_out_;
  return false;
}

void LogLimiter::log(const std::string &message, int64_t now_ms) {
  if (admit(now_ms)) {
    log_error(message);
  }
}

int64_t LogLimiter::flush(int64_t now_ms) {
  const std::lock_guard<std::mutex> lock(mu_);
  end_interval_locked(now_ms);
  return left_out_ > 0 ? start_ms_ + interval_ms_ : -1;
}

} // namespace qrl_agent
