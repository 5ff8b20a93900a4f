// The stand-in directory agent's server: what its start-up, its sockets,
// the refusal thread, admission, greeting and shutdown share. Each of those
// is a file of its own (startup.cpp, sockets.cpp, refuser.cpp,
// admission.cpp, greeting.cpp, agent.cpp); this header is the agent's own,
// not part of its interface (agent.h).
//
// A login waits on the agent twice: for the WELCOME after its HELLO, and
// for its DELIVERY to be taken off the socket. Both are kept short:
//
// - The main thread does nothing but accept, read the HELLO, answer the
//   WELCOME, and then hand the connection to the reader, putting it in the
//   reader's epoll set without waking it (it also takes SIGTERM/SIGINT
//   through a signalfd). No thread is created per connection.
// - The reader thread (reader.cpp) reads the frames of the connections
//   handed to it, checks each frame and puts each delivery in a bounded
//   queue. A full queue holds back the connection (back-pressure), never
//   the others. There is one reader so that the deliveries enter the queue
//   in the order they arrived: a login that follows another is recorded
//   after it.
// - kRecorders recording threads take the deliveries from the queue in
//   batches, digest and parse them in parallel and write them in queue
//   order (recorder.h); the reader wakes one for a batch, not for each
//   delivery.
// - The refusal thread answers every peer on the refusal socket.
//
// Every thread waits in epoll (or on the queue). Each connection has
// deadlines: its hello must be whole soon after the accept, each frame
// within a time its size allows, and it must never fall silent for the idle
// timeout, so that a client that is stuck or trickles holds its connection
// slot for a bounded time. The acceptor checks each peer's credentials
// before anything else and refuses the users and groups it does not serve.
#ifndef QRL_AGENT_SERVER_H
#define QRL_AGENT_SERVER_H

#include <krb5/krb5.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access.h"
#include "agent.h"
#include "connection.h"
#include "listener.h"
#include "reader.h"
#include "shared.h"

namespace qrl_agent {

// Threads that digest, parse and write the records.
inline constexpr int kRecorders = 4;
// How soon the acceptor tries again after accept failed for want of
// descriptors (sooner when a connection closes).
inline constexpr int kAcceptRetryMs = 1000;
// Descriptors the agent needs besides its connections: the standard ones,
// the listening socket, epoll sets, event and signal descriptors, the
// records file and what the Kerberos library opens.
inline constexpr int kSpareDescriptors = 32;
// When every connection slot is taken and a client waits in the listen
// queue, a connection that has not sent its whole hello this long after the
// accept (a client sends it at once) gives its slot up.
inline constexpr int kYieldAfterMs = 100;
// The refusal socket's thread answers at this nice value, so that a flood
// of refused peers takes little CPU from what serves. Not 19: on a busy
// host a thread that low waits seconds to run, and every refusal (and its
// log line) with it.
inline constexpr int kRefuserNice = 10;
// How long a shutdown waits for stderr and stdout to take what is queued.
inline constexpr int kLogDrainMs = 1000;
// Connections taken from the shared socket, or from one user's socket, in
// one turn, before the root socket, the next socket and the connections
// greeting get theirs.
inline constexpr int kAcceptBatch = 32;
// Connections taken from the root socket in one go. Under a steady stream
// of root's logins its listen queue is never empty, and taking until it is
// kept the acceptor from its other work (greeting connections, deadlines,
// a client held for a slot, a stop) for seconds.
inline constexpr int kRootBatch = 256;

class Server {
public:
  explicit Server(const Options &o)
      : options_(o),
        shared_(options_,
                o.max_frame != 0 ? o.max_frame : kvex_wire::kDefaultMaxBody),
        access_(o.allow_users, o.allow_groups), reader_(shared_) {}
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  int run();

private:
  bool start();
  bool bind_and_listen();
  bool open_user_sockets();
  void serve_refusals();
  bool watch(int fd, void *tag, uint32_t events) const;
  void set_listening(bool on);
  void check_descriptor_limit() const;
  void accept_all(int64_t now);
  bool accept_from(int listen_fd, int most, int64_t turn_start);
  enum class Refusal { NotListed, ListedButKeptOut, NoCredentials };
  void refuse(int fd, const Peer &peer, int64_t now, Refusal why);
  void refuse_busy(int fd, const Peer &peer, Shared::Share share, int64_t now);
  void pause_accepting(int error, int64_t now);
  void resume_accepting(int64_t now);
  // A client held for a slot, taken from the listening socket listen_fd.
  struct Held {
    int listen_fd;
    std::unique_ptr<Connection> c;
  };
  Held *held_for(int listen_fd);
  bool place_held(Held &h, int64_t now);
  bool room_for(const Connection &c);
  void want_give_up();
  std::string layout() const;
  void admit(std::unique_ptr<Connection> c, int64_t now);
  bool make_room(uid_t candidate, int64_t now);
  void greet(Connection &c, int64_t now);
  void schedule(Connection &c);
  void expire(Connection &c, int64_t now);
  void drop(Connection &c);
  void stop_accepting();
  int64_t next_deadline() const;
  void expire_candidate(int64_t now);

  Options options_;
  Shared shared_;
  std::vector<krb5_context> contexts_; // one per recording thread
  int records_fd_ = -1;
  // The socket directory, opened and checked at start (without following
  // links): every socket is bound in it and removed from it.
  int socket_dir_fd_ = -1;
  int pac_dir_fd_ = -1;
  // The shared socket (--socket PATH), for every user the agent serves.
  ListeningSocket main_;
  // The root socket (PATH + kRootSuffix): owner-only, so that the kernel
  // lets in root and the agent's own user only; served ahead of main_, so
  // that no other user can make root's logins wait behind its connects.
  ListeningSocket root_;
  // A socket for each --allow-user other than root and the agent's own
  // (PATH + kUserSuffix + uid): mode 0600 with one ACL entry, for that
  // user, so that the kernel lets in that user, root and the agent's user
  // only. Served in turn with main_, kAcceptBatch at a time, so that no
  // allowed user can queue where another allowed user's logins wait.
  std::vector<std::unique_ptr<ListeningSocket>> users_;
  // Where the next turn on main_ and users_ starts (main_ is the last).
  size_t next_turn_ = 0;
  // The refusal socket (PATH + kRefusalSuffix), served by its own thread
  // until refuser_stopping_ is set and refuser_stop_fd_ written.
  ListeningSocket refusal_;
  int refuser_stop_fd_ = -1;
  std::atomic<bool> refuser_stopping_{false};
  int signal_fd_ = -1;
  int epoll_fd_ = -1;
  bool listening_ = false;
  std::set<int> watched_; // listening sockets in the acceptor's epoll set
  // When to try accepting again after running out of descriptors; -1: not
  // waiting for that.
  int64_t accept_retry_ms_ = -1;
  // When the oldest connection still greeting may give up its slot; -1:
  // not waiting for that.
  int64_t yield_check_ms_ = -1;
  AccessList access_;
  // Connections accepted and not yet welcomed.
  std::list<std::unique_ptr<Connection>> greeting_;
  // Allowed clients accepted while no slot was free for them, at most one
  // per listening socket: each waits here, out of the listen queue, until a
  // slot is free or given up for it (or its hello time is over). Only an
  // allowed client makes another give up its slot.
  std::vector<Held> held_;
  Deadlines deadlines_;
  Reader reader_;
  // Tags for the descriptors in the acceptor's epoll set that are not
  // connections.
  char listen_tag_ = 0;
  char root_tag_ = 0;
  char signal_tag_ = 0;
  char wake_tag_ = 0;
};

} // namespace qrl_agent

#endif
