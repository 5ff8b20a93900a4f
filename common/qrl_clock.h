// The monotonic clock as the tools, the stand-in agent and the stand-in
// library read it (never the module): whole nanoseconds and milliseconds
// since an arbitrary start, for deadlines and durations. Header-only, with
// nothing that throws, so that the stand-in library (built without
// exceptions) uses it too.
#ifndef QRL_CLOCK_H
#define QRL_CLOCK_H

#include <time.h>

#include <cstdint>

namespace qrl_clock {

inline int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1000000000) + ts.tv_nsec;
}

inline int64_t monotonic_ms() { return monotonic_ns() / 1000000; }

} // namespace qrl_clock

#endif
