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

// The socket directory, opened without following links, or -1 after
// logging why not: it must be ours and writable by nobody else (a missing
// last component is created, 0755), and every directory from / to it
// root's or ours and writable by nobody else (or sticky, as /tmp is), so
// that no other user can put another directory in its place.
int open_socket_directory(const std::string &dir);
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
// Binds a non-blocking socket at path (whose directory is dir_fd, from
// open_socket_directory) with owner-only permissions (the wanted ones
// follow once it exists) and listens; *file_fd is the file bind made,
// opened without following a link (O_PATH). -1 after logging why not.
int bind_socket(int dir_fd, const std::string &path, int *file_fd);

class ListeningSocket;
// The permissions of the shared socket: by default owner-only with an ACL
// entry for each allowed user and group, so that the kernel refuses every
// other local user at connect (EACCES) before it reaches the agent's listen
// queue; an explicit --socket-mode as given.
bool restrict_socket(const Options &options, const ListeningSocket &sock);
// Owner-only permissions (0600) and no ACL entries, whatever the
// directory's default ACL gave the file: the kernel lets in the owner and
// root only.
bool make_owner_only(const ListeningSocket &sock);
// Mode 0600 with one ACL entry, read and write for uid, and none other
// (whatever the directory's default ACL gave the file): the kernel lets in
// the owner, root and that user only. *no_acls is set when the file system
// takes no ACLs (nothing is changed then).
bool make_user_only(const ListeningSocket &sock, uid_t uid, bool *no_acls);

// A socket this agent listens on, and the file it bound for it, so that a
// stop removes that file and never one that was put in its place.
class ListeningSocket {
public:
  ListeningSocket() = default;
  ListeningSocket(const ListeningSocket &) = delete;
  ListeningSocket &operator=(const ListeningSocket &) = delete;
  ~ListeningSocket() { close_socket(); }

  // Binds and listens on path in the directory dir_fd (bind_socket);
  // false after logging why not.
  bool open(int dir_fd, const std::string &path);
  // Stops listening and removes the file if it is still the one bound.
  void remove();
  // The file's mode and group, set through the descriptor of what bind
  // made; false after logging why not.
  bool set_mode(mode_t mode) const;
  bool set_group(gid_t gid) const;

  const std::string &path() const { return path_; }
  // A path that names the file bind made and nothing else, whatever the
  // socket's own path leads to now (/proc/self/fd/N of its O_PATH
  // descriptor): for setting its mode and ACL.
  const std::string &at() const { return at_; }
  int fd() const { return fd_; }

private:
  void close_socket();

  std::string path_;
  std::string at_;
  int dir_fd_ = -1; // not owned
  int fd_ = -1;
  int file_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

} // namespace qrl_agent

#endif
