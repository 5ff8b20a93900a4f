// The stand-in directory agent daemon as a child of the test, and the JSON
// records it writes for each delivery (standin_agent_child.cpp).
#ifndef QRL_E2E_STANDIN_AGENT_CHILD_H
#define QRL_E2E_STANDIN_AGENT_CHILD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "process.h"

namespace qrl_e2e {

// One delivery as the agent recorded it, and the reader of its records file
// (complete lines only), from the agent's own test kit.
using AgentRecord = qrl_agent_test::Record;
using qrl_agent_test::read_records;
// The digest of a PAC as the agent writes it.
std::string pac_digest(const Bytes &pac);

// The agent daemon, its records and output in a temp dir of its own (0700),
// its socket in another (0755), so that services running as other users
// (www-data, postgres) can reach it. start() waits for its ready line.
// Stopped with SIGTERM on destruction.
class Agent {
public:
  Agent();
  // On the socket socket_path instead, in a directory the caller provides;
  // for services started once with a fixed QRL_KVEX_SOCKET, in front of
  // which the test puts one agent after another.
  explicit Agent(std::string socket_path);
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  // Starts the daemon (with more command-line options, e.g. who it serves)
  // and waits (up to 10 s) until it listens; throws with its output when it
  // does not come up.
  void start(const std::vector<std::string> &extra_args = {});
  // sig (SIGTERM: the agent removes its socket; SIGKILL leaves it behind,
  // stale) and wait; returns the wait status.
  int stop(int sig = SIGTERM);
  bool running() { return process_.running(); }

  const std::string &socket_path() const { return socket_; }
  const std::string &records_path() const { return records_; }
  std::string output() const { return process_.output(); }

  // Sets QRL_KVEX_SOCKET in this process's environment (so in every child
  // started later too) to this agent's socket.
  void point_clients_here() const;

  std::vector<AgentRecord> records() const { return read_records(records_); }
  // The PAC bytes of delivery seq exactly as the agent received them (it
  // runs with --pac-dir); empty when there is no such delivery.
  Bytes received_pac(uint64_t seq) const;
  // Waits up to timeout_ms until at least n records are there; returns all.
  std::vector<AgentRecord> wait_for_records(size_t n,
                                            int timeout_ms = 5000) const;
  // Waits settle_ms and returns the records then: for checks that nothing
  // (more) arrived.
  std::vector<AgentRecord> records_after(int settle_ms = 300) const;

private:
  TempDir dir_{"qrl-agent"};
  std::unique_ptr<TempDir> socket_dir_;
  std::string socket_;
  std::string records_;
  Process process_;
};

} // namespace qrl_e2e

#endif
