/*
 * Writes the agent's lines to stdout and stderr and limits how many similar errors are logged in
 * an interval. The first message given to a LogLimiter opens an interval; a set number pass and
 * the rest are counted. The first admit or flush after its end logs that count and resets. Times
 * come from the caller, who must keep to one clock.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace qrl_agent {
namespace {

std::mutex &stdout_mutex() {
  static std::mutex mu;
  return mu;
}

} // namespace

void log_error(const std::string &message) {
  const std::string line = "qrl_standin_agent: " + message + "\n";
  size_t done = 0;
  // write may take part of the line, so the rest is sent in further rounds.
  while (done < line.size()) {
    const ssize_t n =
        write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return; // stderr is gone: nowhere left to complain
    }
    done += static_cast<size_t>(n);
  }
}

void print_line(const std::string &text) {
  const std::lock_guard<std::mutex> lock(stdout_mutex());
  (void)std::fputs(text.c_str(), stdout);
  (void)std::fflush(stdout);
}

std::string errno_text(int e) { return std::strerror(e); }

LogLimiter::LogLimiter(int lines, int interval_ms, std::string what)
    : lines_(lines), interval_ms_(interval_ms), what_(std::move(what)) {}

// The caller holds mu_. A start_ms_ of -1 means that no interval is open; one opened at 1000 with
// length 5000 ends at 6000.
void LogLimiter::end_interval_locked(int64_t now_ms) {
  if (start_ms_ >= 0 && now_ms >= start_ms_ + interval_ms_) {
    if (left_out_ > 0) {
      char seconds[32];
      (void)std::snprintf(seconds, sizeof seconds, "%g",
                          static_cast<double>(interval_ms_) / 1000);
      log_error(std::to_string(left_out_) + " more " + what_ +
                " not logged in the last " + seconds + " s");
    }
    start_ms_ = -1;
    written_ = 0;
    left_out_ = 0;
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

// Returns when to call again for a count still held back, or -1 when there is none.
int64_t LogLimiter::flush(int64_t now_ms) {
  const std::lock_guard<std::mutex> lock(mu_);
  end_interval_locked(now_ms);
  return left_out_ > 0 ? start_ms_ + interval_ms_ : -1;
}

} // namespace qrl_agent
