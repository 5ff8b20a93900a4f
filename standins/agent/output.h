// The agent's two outputs: a line for people on stdout per event, and error
// lines on stderr. Both may be called from any thread; lines never
// interleave.
//
// While the agent serves (between start_log_writer and stop_log_writer),
// neither call writes: each puts its line in a bounded queue that one
// writer thread empties, so a slow or full stderr or stdout (a pipe that
// nobody reads, a terminal on hold) costs lines, never the thread that
// logs. A line that finds its queue full is dropped and counted, and the
// writer says how many were dropped once it can write again.
#ifndef QRL_AGENT_OUTPUT_H
#define QRL_AGENT_OUTPUT_H

#include <cstdint>
#include <mutex>
#include <string>

#include "qrl_posix.h"

namespace qrl_agent {

// "qrl_standin_agent: " + message + "\n" on stderr, in one write.
void log_error(const std::string &message);

// text (which ends in '\n') on stdout. While the writer runs, it writes
// such lines within its tick (100 ms), in batches, unless at_once. Losing
// the readable copy (stdout closed) does not stop the agent.
void print_line(const std::string &text, bool at_once = false);

// The C library's text for an errno value (the common helper).
using qrl_posix::errno_text;

class LogLimiter;

// Starts the writer thread. From then on log_error and print_line only
// queue their lines; the writer also writes the summaries of the limiters
// registered with register_limiter when their intervals end.
void start_log_writer();
// Writes the summaries of the registered limiters (LogLimiter::finish) and
// what is still queued, waiting at most wait_ms for a blocked output, and
// ends the writer thread; the calls write directly again.
void stop_log_writer(int wait_ms);
// The writer calls limiter->flush now and then while it runs. limiter must
// outlive stop_log_writer.
void register_limiter(LogLimiter *limiter);

// Bounds the lines of one kind of event, so that a flood of them (refused
// or slow connections) cannot fill the log: at most `lines` lines in any
// interval, then one summary line for the rest of it. Any thread may use
// it.
class LogLimiter {
public:
  // what: the events in the plural, for the summary, e.g. "refused
  // connections" gives "12 more refused connections not logged in the last
  // 10 s".
  LogLimiter(int lines, int interval_ms, std::string what);

  // Logs message unless this interval's lines are used up (then it is
  // counted for the summary). now_ms: monotonic.
  void log(const std::string &message, int64_t now_ms);
  // Whether a line would be written now (so that a caller can skip the work
  // of making one); counts the event as log() would when it would not.
  bool admit(int64_t now_ms);
  // Writes the summary of an interval that has ended with lines left out.
  // Returns when the next summary is due (monotonic ms), or -1.
  int64_t flush(int64_t now_ms);
  // At stop: writes the summary of the interval under way, ended or not,
  // so that no event left out goes unsaid.
  void finish(int64_t now_ms);

private:
  void end_interval_locked(int64_t now_ms);
  // The summary of the interval so far (interval_ms long), and a new one.
  void summary_locked(int64_t interval_ms);

  const int lines_;
  const int interval_ms_;
  const std::string what_;
  std::mutex mu_;
  int64_t start_ms_ = -1; // start of the current interval; -1: none yet
  int written_ = 0;       // lines written in it
  uint64_t left_out_ = 0; // events not logged in it
};

} // namespace qrl_agent

#endif
