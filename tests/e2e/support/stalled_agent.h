// A socket that looks like the agent's and never answers
// (stalled_agent.cpp).
#ifndef QRL_E2E_STALLED_AGENT_H
#define QRL_E2E_STALLED_AGENT_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace qrl_e2e {

// Something listening on an agent socket that is not a working agent, for
// the client library's deadline: it accepts connections and never reads, or
// it never accepts and its listen queue is full. Root-owned like the real
// agent's socket, so the client library's owner and peer checks pass, and
// like it open to every user (mode 0666, in a 0755 directory).
class StalledAgent {
public:
  enum class Mode { accepts_never_reads, queue_full };
  // On a socket in a temp dir of its own, or on socket_path (which must
  // not exist) in a directory the caller provides.
  explicit StalledAgent(Mode mode, const std::string &socket_path = "");
  ~StalledAgent();
  StalledAgent(const StalledAgent &) = delete;
  StalledAgent &operator=(const StalledAgent &) = delete;

  const std::string &socket_path() const { return path_; }
  // Connections accepted so far (accepts_never_reads only).
  size_t accepted() const;
  // The command name (/proc/PID/comm) of each peer accepted so far, read
  // while it is connected and waiting: the process that delivers, as the
  // system names it (sshd-session, apache2, postgres). "?" when it could not
  // be read.
  std::vector<std::string> peer_commands() const;
  // Sets QRL_KVEX_SOCKET in this process's environment to this socket.
  void point_clients_here() const;

private:
  void accept_and_hold();

  TempDir dir_{"qrl-stalled"};
  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> held_;
  std::atomic<size_t> accepted_{0};
  mutable std::mutex commands_mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

} // namespace qrl_e2e

#endif
