#include "shared.h"

namespace qrl_agent {

void wake(int event_fd) {
  const uint64_t one = 1;
  if (write(event_fd, &one, sizeof one) < 0) {
    // the counter is saturated: the thread is awake anyway
  }
}

void drain(int event_fd) {
  uint64_t n = 0;
  if (read(event_fd, &n, sizeof n) < 0) {
    // nothing to drain
  }
}

} // namespace qrl_agent
