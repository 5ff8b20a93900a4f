// For tests, demos and benchmarks: runs the stand-in agent as a child
// process in a throwaway directory and reads back what it recorded.
#ifndef QRL_AGENT_TESTKIT_AGENT_PROCESS_H
#define QRL_AGENT_TESTKIT_AGENT_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qrl_posix.h"

namespace qrl_agent_test {

// A fresh directory under $TMPDIR or /tmp (mode 0700), removed with its
// contents.
using qrl_posix::TempDir;

// One delivery as the agent recorded it (one line of its records file).
struct Record {
  uint64_t seq = 0;
  std::string time;
  std::string client;
  int64_t authtime = 0;
  int64_t endtime = 0;
  uint64_t pac_size = 0;
  bool pac_parses = false;
  std::vector<uint32_t> buffer_types;
  std::string sha256;
  int64_t peer_pid = 0;
  int64_t peer_uid = 0;
  // With --pac-dir: whether the agent wrote the PAC's copy.
  std::optional<bool> pac_saved;
};

// Parses one records line; false when it is not one. client is the name as
// JSON gives it back: UTF-8, a byte that was not UTF-8 as U+00XX.
bool parse_record(const std::string &line, Record *out);
// Every complete line of a records file; an absent file gives none.
std::vector<Record> read_records(const std::string &path);

// The built qrl_standin_agent, or the binary that QRL_TEST_AGENT names (to
// run the same tests against another build of the agent).
std::string agent_binary();

// qrl_standin_agent running with --socket DIR/kvex.sock (or socket_path)
// and --records DIR/records.jsonl (plus extra_args), its output in
// DIR/agent.out
// and DIR/agent.err. The constructor returns once the agent printed its
// ready line and throws std::runtime_error (with the agent's stderr) if it
// does not start. The destructor stops it with SIGTERM.
class AgentProcess {
public:
  explicit AgentProcess(const std::string &dir,
                        const std::vector<std::string> &extra_args = {},
                        const std::string &socket_path = "");
  ~AgentProcess();
  AgentProcess(const AgentProcess &) = delete;
  AgentProcess &operator=(const AgentProcess &) = delete;

  const std::string &socket_path() const { return socket_; }
  const std::string &records_path() const { return records_; }
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::vector<Record> records() const { return read_records(records_); }

  // Waits (up to timeout_ms) until at least n records exist; returns all.
  std::vector<Record> wait_for_records(size_t n, int timeout_ms = 10000) const;
  // Waits (up to timeout_ms) until the agent's stderr contains needle.
  bool wait_for_stderr(const std::string &needle, int timeout_ms = 10000) const;

  // Sends sig and waits for the agent to end; returns its exit status, or
  // 128 + the signal that killed it. Later calls return the same.
  int stop(int sig = 15);

private:
  std::string socket_;
  std::string records_;
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs the agent with the given arguments and no ready wait: for start-up
// refusals. Returns its exit status and its stderr (after it exited, or
// after timeout_ms when it keeps running: then it is killed, status -1).
struct RunResult {
  int status = -1;
  std::string err;
  std::string out;
};
RunResult run_agent_once(const std::string &dir,
                         const std::vector<std::string> &args,
                         int timeout_ms = 5000);

std::string read_file(const std::string &path);

} // namespace qrl_agent_test

#endif
