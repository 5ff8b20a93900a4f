// The check command's one way of running something in a child with a time
// limit: every load of a module, every session, every acceptance and every
// exchange with a KDC happens in such a child, so that a constructor that
// never returns, a crash or a peer that never answers ends in a line that
// says so instead of hanging or ending the check.
//
// The child is contained: its standard input is /dev/null and its standard
// output and error go to a pipe of the check's (never to the check's own
// output), and every process it starts, however it detaches (a double
// fork, setsid), is killed when it ends, since the check is the subreaper
// of everything its children start. So nothing a module does in a child
// can add a line to the check's output, hold it open or outlive the check.
#ifndef QRL_CHECK_CHILD_H
#define QRL_CHECK_CHILD_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "qrl_posix.h"

namespace qrl_check {

// How a child ended, and what it wrote to its pipe.
struct ChildEnd {
  enum class Kind { exited, signaled, stopped, timed_out } kind = Kind::exited;
  int code = 0; // exit status, or the signal that ended or stopped it
  std::string output;
  pid_t pid = 0;
  // What it (or anything it started) printed on its standard output and
  // error, the first kPrintedCap bytes of printed_bytes.
  std::string printed;
  size_t printed_bytes = 0;
  // Processes it started that were still there when it ended (killed).
  int leftovers = 0;
};

// How much of what a child prints is kept to be shown.
constexpr size_t kPrintedCap = 2048;

struct ChildLimits {
  int limit_ms = 10000;
  // Each complete line the child writes starts the limit afresh (a child
  // that reports each step it begins gets limit_ms per step).
  bool per_line = false;
  // Called in the parent with each complete line as it arrives.
  std::function<void(const std::string &line)> on_line;
  // The check whose next line tells what the child printed and left behind
  // (quoted, after its statement); empty: nothing is said of it.
  std::string check = {};
};

// Forks; the child runs body(write end of a pipe) and exits 0. The child is
// killed (SIGKILL) and reaped when it stops or outlives its limit, and so
// is every process it started that is still there. Returns its end, or
// nullopt (errno set) when no child could be started.
std::optional<ChildEnd> run_in_child(const ChildLimits &limits,
                                     const std::function<void(int out)> &body);

// " (the child printed "TEXT"; it left N processes running, which the check
// killed)", or empty when it did neither: what a check's line adds.
std::string child_note(const ChildEnd &end);

// What a child writes to its pipe, written whole.
using qrl_posix::write_all;

} // namespace qrl_check

#endif
