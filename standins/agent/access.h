// Who the agent serves: the peer's credentials as the kernel reports them
// for a Unix socket, and the allow list they are checked against.
#ifndef QRL_AGENT_ACCESS_H
#define QRL_AGENT_ACCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qrl_agent {

// The connecting process as it was when it called connect.
struct Peer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups; // supplementary groups (SO_PEERGROUPS)
  bool groups_known = false;
  // Its command name (/proc/PID/comm), read by AccessList::allows when it
  // refuses the peer, while the peer still waits for the answer; only a
  // hint for the log line, never a reason to serve.
  std::string command;
};

// SO_PEERCRED of a connected socket; false when the kernel will not say.
bool read_peer_credentials(int fd, Peer *peer);
// SO_PEERGROUPS into peer->groups; false when the kernel will not say.
bool read_peer_groups(int fd, Peer *peer);

// Users and groups served. Root and the agent's own user are always
// served: either can read the agent's memory anyway.
class AccessList {
public:
  AccessList(std::vector<uid_t> users, std::vector<gid_t> groups);

  // Whether peer is served; reads its supplementary groups from fd when
  // its user and primary group are not enough and groups are listed, and
  // its command name when it is not served.
  bool allows(int fd, Peer *peer) const;

private:
  std::vector<uid_t> users_;
  std::vector<gid_t> groups_;
};

// The log line for a refused peer: who it is, and the settings that would
// serve it (for SSSD's krb5_child, which delivers as each user who logs in
// with a password, the group setting that serves them all).
std::string refusal_message(const Peer &peer);

} // namespace qrl_agent

#endif
