// The check command's clock: milliseconds on the monotonic clock, and how
// its lines print a duration.
#ifndef QRL_CHECK_CLOCK_H
#define QRL_CHECK_CLOCK_H

#include <time.h>

#include <cstdio>
#include <string>

namespace qrl_check {

inline double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<double>(ts.tv_sec) * 1000.0) +
         (static_cast<double>(ts.tv_nsec) / 1e6);
}

inline std::string millis(double ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  return buf;
}

} // namespace qrl_check

#endif
