// The check command's one way of running something in a child with a time
// limit: every load of a module, every session, every acceptance and every
// exchange with a KDC happens in such a child, so that a constructor that
// never returns, a crash or a peer that never answers ends in a line that
// says so instead of hanging or ending the check.
#ifndef QRL_CHECK_CHILD_H
#define QRL_CHECK_CHILD_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qrl_check {

// How a child ended, and what it wrote to its pipe.
struct ChildEnd {
  enum class Kind { exited, signaled, stopped, timed_out } kind = Kind::exited;
  int code = 0; // exit status, or the signal that ended or stopped it
  std::string output;
  pid_t pid = 0;
};

struct ChildLimits {
  int limit_ms = 10000;
  // Each complete line the child writes starts the limit afresh (a child
  // that reports each step it begins gets limit_ms per step).
  bool per_line = false;
  // Called in the parent with each complete line as it arrives.
  std::function<void(const std::string &line)> on_line;
};

// Forks; the child runs body(write end of a pipe) and exits 0. The child is
// killed (SIGKILL) and reaped when it stops or outlives its limit. Returns
// its end, or nullopt (errno set) when no child could be started.
std::optional<ChildEnd> run_in_child(const ChildLimits &limits,
                                     const std::function<void(int out)> &body);

// Writes all of text to fd (retrying on EINTR); false when it could not.
bool write_all(int fd, const std::string &text);

} // namespace qrl_check

#endif
