// Temp dirs, environment variables set for a while, files, and child
// programs: started in the background or run to completion, with their
// output (process.cpp); loopback ports.
#ifndef QRL_E2E_PROCESS_H
#define QRL_E2E_PROCESS_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qrl_posix.h"

namespace qrl_e2e {

// Bytes as the tests pass them around: PACs, tickets, AP-REQs.
using Bytes = std::vector<uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), mode 0700, removed with all its
// contents on destruction (qrl_posix.h).
using qrl_posix::TempDir;

// Environment variables of this process set for an object's lifetime: each
// variable's value from before its first set() is put back by restore() or on
// destruction.
class SavedEnv {
public:
  SavedEnv() = default;
  ~SavedEnv() { restore(); }
  SavedEnv(const SavedEnv &) = delete;
  SavedEnv &operator=(const SavedEnv &) = delete;
  // Sets name to value, or unsets it for std::nullopt.
  void set(const char *name, const std::optional<std::string> &value);
  void restore();

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// A child program running in the background, its stdout and stderr going to
// one file. Stopped (SIGTERM, then SIGKILL after 5 s) on destruction; it also
// gets SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG), so
// start long-lived children from a thread that outlives them.
class Process {
public:
  Process() = default;
  // Starts argv[0] (searched in PATH) with this process's environment plus
  // extra_env ("NAME=value"). stdin is /dev/null.
  Process(const std::vector<std::string> &argv, const std::string &output_path,
          const std::vector<std::string> &extra_env = {});
  ~Process();
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to timeout_ms for the child to end; its wait status, or nullopt
  // if it is still running.
  std::optional<int> wait(int timeout_ms);
  // Sends sig and waits; SIGKILL after timeout_ms. Returns the wait status.
  int stop(int sig = SIGTERM, int timeout_ms = 5000);
  std::string output() const { return read_file(output_path_); }
  const std::string &output_path() const { return output_path_; }

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_path_;
};

struct CommandResult {
  int status = -1;    // wait status; -1 if it was killed on timeout
  std::string output; // stdout and stderr, interleaved
  double millis = 0;  // wall time
  bool ok() const;    // exited with 0
  // One readable line: the command, how it ended and its output.
  std::string describe(const std::vector<std::string> &argv) const;
};

// Runs argv to completion, feeding input on stdin. Killed after timeout_ms.
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::string &input = "", int timeout_ms = 30000,
                          const std::vector<std::string> &extra_env = {});

// Milliseconds on the monotonic clock, for timing figures.
double now_ms();

// A TCP port on 127.0.0.1 that is free for both TCP and UDP just now.
int free_port();
// Waits until something listens on 127.0.0.1:port (TCP; with udp, a UDP
// socket is bound too). False after timeout_ms.
bool wait_for_listener(int port, bool udp, int timeout_ms);

} // namespace qrl_e2e

#endif
