#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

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

} // namespace qrl_agent
