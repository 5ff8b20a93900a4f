// The stand-in directory agent: listens on the kvex socket, checks every
// frame, parses each delivered PAC with libkrb5 and records it.
#ifndef QRL_AGENT_AGENT_H
#define QRL_AGENT_AGENT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qrl_agent {

struct Options {
  std::string socket = "/run/quorral/kvex.sock";
  std::string records;    // JSON lines file; empty: none
  std::string pac_dir;    // a copy of each PAC; empty: none
  uint32_t max_frame = 0; // largest delivery body; 0: the default
  // Permissions of the socket file. By default (socket_mode_given false)
  // owner-only, with an ACL entry for each allowed user and group, so that
  // the kernel keeps everyone else out; the others reach the refusal socket
  // beside it and are told so there.
  mode_t socket_mode = 0600;
  bool socket_mode_given = false;
  gid_t group = static_cast<gid_t>(-1); // group of the socket; -1: unchanged
  // Served besides root and the agent's own user: these users, and the
  // members of these groups (primary or supplementary).
  std::vector<uid_t> allow_users;
  std::vector<gid_t> allow_groups;
  int idle_timeout_ms = 10000; // a connection silent this long is closed
  int hello_timeout_ms = 1000; // the hello must be whole this soon
  // Each frame must be whole within frame_timeout_ms of its first byte,
  // plus one second for every min_rate bytes of its body: the library's
  // default session deadline, since a library that sends a frame writes
  // it whole at once, and one that has not within its deadline has given
  // the session up already.
  int frame_timeout_ms = 250;
  uint32_t min_rate = 1U << 20;
  int max_connections = 256; // more wait in the listen queue
  // Slots one user other than root and the agent's own may hold at once;
  // 0: a quarter of max_connections (at least 1).
  int user_share = 0;
  // Slots only root and the agent's own user may take; -1: an eighth of
  // max_connections.
  int reserved = -1;
  int queue_length = 1024; // deliveries received and not yet recorded
  // Lines of each kind of connection trouble (refused, slow or silent, out
  // of descriptors) written per interval; the rest are summed up.
  int log_lines = 10;
  int log_interval_ms = 10000;
};

// Runs the agent until SIGTERM or SIGINT. Returns the process exit status:
// 0 after a clean shutdown, 1 when it could not start (with a message on
// stderr saying why).
int run_agent(const Options &options);

} // namespace qrl_agent

#endif
