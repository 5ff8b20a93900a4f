// Setting up the agent's listening sockets: their directory, a stale socket
// left behind, the bind, and the permissions that let the kernel keep out
// the users the agent does not serve.
#ifndef QRL_AGENT_LISTENER_H
#define QRL_AGENT_LISTENER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "agent.h"

namespace qrl_agent {

// The directory must be ours and writable by nobody else; a missing last
// component is created.
bool prepare_directory(const std::string &dir);
// A socket left behind by an agent that did not stop cleanly is removed; a
// live agent or a file that is not a socket stops this one from starting.
bool clear_stale_socket(const std::string &path);
// The other sockets an agent makes beside path (path + ".root", path +
// ".uid." + a uid) that an agent which did not stop cleanly left behind:
// each socket of the agent's user that nobody listens on is removed, and
// said; anything else there (a live agent's, another user's file, not a
// socket) is left alone and said, unless it is a name this agent listens
// on, where clear_stale_socket decides.
void clear_stale_own_sockets(const std::string &path);
// Binds a non-blocking socket at path with owner-only permissions (the
// wanted ones follow once it exists) and listens; -1 after logging why not.
int bind_socket(const std::string &path, struct stat *st);
// The permissions of options.socket: by default owner-only with an ACL
// entry for each allowed user and group, so that the kernel refuses every
// other local user at connect (EACCES) before it reaches the agent's listen
// queue; an explicit --socket-mode as given.
bool restrict_socket(const Options &options);
// Owner-only permissions (0600) and no ACL entries, whatever the
// directory's default ACL gave the file: the kernel lets in the owner and
// root only.
bool make_owner_only(const std::string &path);
// Mode 0600 with one ACL entry, read and write for uid, and none other
// (whatever the directory's default ACL gave the file): the kernel lets in
// the owner, root and that user only. *no_acls is set when the file system
// takes no ACLs (nothing is changed then).
bool make_user_only(const std::string &path, uid_t uid, bool *no_acls);

// A socket this agent listens on, and the file it bound for it, so that a
// stop removes that file and never one that was put in its place.
class ListeningSocket {
public:
  ListeningSocket() = default;
  ListeningSocket(const ListeningSocket &) = delete;
  ListeningSocket &operator=(const ListeningSocket &) = delete;
  ~ListeningSocket() { close_socket(); }

  // Binds and listens on path (bind_socket); false after logging why not.
  bool open(const std::string &path);
  // Stops listening and removes the file if it is still the one bound.
  void remove();

  const std::string &path() const { return path_; }
  int fd() const { return fd_; }

private:
  void close_socket();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

} // namespace qrl_agent

#endif
