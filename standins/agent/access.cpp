#include "access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

namespace qrl_agent {
namespace {

// Groups a peer is asked for at first; a peer with more is asked again.
constexpr size_t kFirstGroups = 64;

template <typename T> bool contains(const std::vector<T> &v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string user_name(uid_t uid) {
  passwd pw{};
  passwd *found = nullptr;
  char buf[1024];
  // An unknown uid, a failed lookup or an entry too large for buf all give "", and refusal_message
  // then prints the number alone.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return "";
  }
  return pw.pw_name;
}

std::string group_name(gid_t gid) {
  group gr{};
  group *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return "";
  }
  return gr.gr_name;
}

// The command name of process pid (/proc/PID/comm), or "" when it is gone
// or not in the agent's PID namespace.
std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

} // namespace

bool read_peer_credentials(int fd, Peer *peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return false;
  }
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

bool read_peer_groups(int fd, Peer *peer) {
  std::vector<gid_t> groups(kFirstGroups);
  // A peer in 100 groups overflows the first 256 bytes: ERANGE sets len to 400, the vector grows
  // to 101 entries, and the second try is cut back to 100. The tries are bounded.
  for (int tries = 0; tries < 3; ++tries) {
    auto len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      peer->groups = std::move(groups);
      peer->groups_known = true;
      return true;
    }
    if (errno != ERANGE) {
      return false;
    }
    // len now says how much room the groups need.
    groups.resize((len / sizeof(gid_t)) + 1);
  }
  return false;
}

AccessList::AccessList(std::vector<uid_t> users, std::vector<gid_t> groups)
    : users_(std::move(users)), groups_(std::move(groups)) {
  users_.push_back(0);
  users_.push_back(geteuid());
}

bool AccessList::allows(int fd, Peer *peer) const {
  if (contains(users_, peer->uid) || contains(groups_, peer->gid)) {
    return true;
  }
  if (!groups_.empty() && (peer->groups_known || read_peer_groups(fd, peer)) &&
      std::any_of(peer->groups.begin(), peer->groups.end(),
                  [this](gid_t g) { return contains(groups_, g); })) {
    return true;
  }
  if (peer->pid > 0) {
    peer->command = command_name(peer->pid);
  }
  return false;
}

std::string refusal_message(const Peer &peer) {
  const std::string user = user_name(peer.uid);
  const std::string group = group_name(peer.gid);
  const std::string group_option =
      "--allow-group " + (group.empty() ? std::to_string(peer.gid) : group);
  std::string message =
      "refused a connection from pid " + std::to_string(peer.pid) + ", uid " +
      std::to_string(peer.uid) + (user.empty() ? "" : " (" + user + ")") +
      ", gid " + std::to_string(peer.gid) +
      (group.empty() ? "" : " (" + group + ")") +
      ": not allowed; to serve it, start the agent with --allow-user " +
      (user.empty() ? std::to_string(peer.uid) : user) + " or " + group_option;
  // SSSD (krb5_validate) checks every password login in a krb5_child
  // running as the user who logs in, with that user's primary group and no
  // supplementary groups: one user at a time does not scale, the primary
  // group the domain's users share does. The name is only a hint for
  // people; it decides nothing.
  if (peer.command == "krb5_child") {
    message += " (this is SSSD's krb5_child, which checks each password "
               "login as the user who logs in, with the user's primary group "
               "and no other: " +
               group_option + " serves every user whose primary group it is)";
  }
  return message;
}

} // namespace qrl_agent
