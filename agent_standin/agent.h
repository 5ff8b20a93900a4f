// The stand-in directory agent: listens on the kvex socket, checks every
// frame, parses each delivered PAC with libkrb5 and records it.
#ifndef QRL_AGENT_AGENT_H
#define QRL_AGENT_AGENT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qrl_agent {

struct Options {
  std::string socket = "/run/quorral/kvex.sock";
  std::string records;                  // JSON lines file; empty: none
  uint32_t max_frame = 0;               // largest delivery body; 0: the default
  mode_t socket_mode = 0660;            // permissions of the socket file
  gid_t group = static_cast<gid_t>(-1); // group of the socket; -1: unchanged
  int idle_timeout_ms = 10000; // a connection silent this long is closed
  int max_connections = 256;   // more wait in the listen queue
  int queue_length = 1024;     // deliveries received and not yet recorded
};

// Runs the agent until SIGTERM or SIGINT. Returns the process exit status:
// 0 after a clean shutdown, 1 when it could not start (with a message on
// stderr saying why).
int run_agent(const Options &options);

} // namespace qrl_agent

#endif
