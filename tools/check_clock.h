// The check command's clock: milliseconds on the monotonic clock, and how
// its lines print a duration.
#ifndef QRL_CHECK_CLOCK_H
#define QRL_CHECK_CLOCK_H

#include <cstdio>
#include <string>

#include "qrl_clock.h"

namespace qrl_check {

inline double now_ms() {
  return static_cast<double>(qrl_clock::monotonic_ns()) / 1e6;
}

inline std::string millis(double ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  return buf;
}

} // namespace qrl_check

#endif
