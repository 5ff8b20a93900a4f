// The stand-in directory agent's server.
//
// A login waits on the agent twice: for the WELCOME after its HELLO, and
// for its DELIVERY to be taken off the socket. Both are kept short:
//
// - The main thread does nothing but accept, read the HELLO, answer the
//   WELCOME, and then hand the connection to the reader (it also takes
//   SIGTERM/SIGINT through a signalfd). No thread is created per connection.
// - The reader thread reads the frames of the connections handed to it,
//   checks each frame, puts each delivery in a bounded queue and
//   acknowledges it. A full queue holds back the connection
//   (back-pressure), never the others. There is one reader so that the
//   deliveries enter the queue in the order they arrived: a login that
//   follows another is recorded after it.
// - kRecorders recording threads take the deliveries from the queue,
//   digest and parse them in parallel and write them in queue order
//   (recorder.h).
//
// Every thread waits in epoll (or on the queue). Each connection has
// deadlines: its hello must be whole soon after the accept, each frame
// within a time its size allows, and it must never fall silent for the idle
// timeout, so that a client that is stuck or trickles holds its connection
// slot for a bounded time. The acceptor checks each peer's credentials
// before anything else and refuses the users and groups it does not serve.
//
// This file is the server: start-up, the acceptor and the refusal socket's
// thread. The listening sockets are set up in listener.cpp, the reader is
// reader.cpp, a connection and its deadlines connection.h, and what the
// threads share (slots and shares, the queue, the log limits) shared.h.
#include "agent.h"

#include <krb5/krb5.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "agent_client"
#include "connection.h"
#include "delivery_queue.h"
#include "kvex_standin.h"
#include "kvex_wire.h"
#include "listener.h"
#include "output.h"
#include "reader.h"
#include "recorder.h"
#include "sha256.h"
#include "shared.h"

namespace qrl_agent {
namespace {

// Threads that digest, parse and write the records.
constexpr int kRecorders = 4;
// How soon the acceptor tries again after accept failed for want of
// descriptors (sooner when a connection closes).
constexpr int kAcceptRetryMs = 1000;
// Descriptors the agent needs besides its connections: the standard ones,
// the listening socket, epoll sets, event and signal descriptors, the
// records file and what the Kerberos library opens.
constexpr int kSpareDescriptors = 32;
// When every connection slot is taken and a client waits in the listen
// queue, a connection that has not sent its whole hello this long after the
// accept (a client sends it at once) gives its slot up.
constexpr int kYieldAfterMs = 100;
// The refusal socket's thread answers at this nice value, so that a flood
// of refused peers takes little CPU from what serves. Not 19: on a busy
// host a thread that low waits seconds to run, and every refusal (and its
// log line) with it.
constexpr int kRefuserNice = 10;
// How long a shutdown waits for stderr and stdout to take what is queued.
constexpr int kLogDrainMs = 1000;
// Connections taken from the shared socket, or from one user's socket, in
// one turn, before the root socket, the next socket and the connections
// greeting get theirs.
constexpr int kAcceptBatch = 32;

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
  bool open_pac_dir();
  void check_descriptor_limit() const;
  void accept_all(int64_t now);
  bool accept_from(int listen_fd, int most, int64_t now);
  enum class Refusal { NotListed, ListedButKeptOut, NoCredentials };
  void refuse(int fd, const Peer &peer, int64_t now, Refusal why);
  void refuse_busy(int fd, const Peer &peer, Shared::Share share, int64_t now);
  void pause_accepting(int error, int64_t now);
  void resume_accepting(int64_t now);
  bool place_candidate(int64_t now);
  void admit(std::unique_ptr<Connection> c, int64_t now);
  bool make_room(int64_t now);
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
  // until refuser_stop_fd_ is written.
  ListeningSocket refusal_;
  int refuser_stop_fd_ = -1;
  int signal_fd_ = -1;
  int epoll_fd_ = -1;
  bool listening_ = false;
  // When to try accepting again after running out of descriptors; -1: not
  // waiting for that.
  int64_t accept_retry_ms_ = -1;
  // When the oldest connection still greeting may give up its slot; -1:
  // not waiting for that.
  int64_t yield_check_ms_ = -1;
  AccessList access_;
  // Connections accepted and not yet welcomed.
  std::list<std::unique_ptr<Connection>> greeting_;
  // An allowed client accepted while every slot was taken: it waits here,
  // out of the listen queue, until a slot is freed for it (or its hello
  // time is over). Only an allowed client makes another give up its slot.
  std::unique_ptr<Connection> candidate_;
  Deadlines deadlines_;
  Reader reader_;
  // Tags for the descriptors in the acceptor's epoll set that are not
  // connections.
  char listen_tag_ = 0;
  char root_tag_ = 0;
  char signal_tag_ = 0;
  char wake_tag_ = 0;
};

Server::~Server() {
  for (const int fd : {refuser_stop_fd_, signal_fd_, epoll_fd_,
                       shared_.acceptor_wake_fd, records_fd_, pac_dir_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  for (krb5_context ctx : contexts_) {
    krb5_free_context(ctx);
  }
}

bool Server::bind_and_listen() {
  const std::string &path = options_.socket;
  if (!root_.open(path + std::string(kvex_wire::kRootSuffix)) ||
      !make_owner_only(root_.path()) || !main_.open(path)) {
    return false;
  }
  if (options_.group != static_cast<gid_t>(-1) &&
      chown(path.c_str(), static_cast<uid_t>(-1), options_.group) != 0) {
    log_error("cannot give " + path + " to group " +
              std::to_string(options_.group) + ": " + errno_text(errno));
    return false;
  }
  if (!restrict_socket(options_) || !open_user_sockets()) {
    return false;
  }
  if (!refusal_.open(path + std::string(kvex_wire::kRefusalSuffix))) {
    return false;
  }
  if (chmod(refusal_.path().c_str(), 0666) != 0) {
    log_error("cannot set the mode of " + refusal_.path() + ": " +
              errno_text(errno));
    return false;
  }
  refuser_stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (refuser_stop_fd_ < 0) {
    log_error("cannot make an event descriptor: " + errno_text(errno));
    return false;
  }
  return true;
}

// One socket for each user allowed by name. Where the file system takes no
// ACLs there are none: those users use the shared socket (start-up has
// said what that costs).
bool Server::open_user_sockets() {
  std::vector<uid_t> uids;
  for (const uid_t u : options_.allow_users) {
    if (u != 0 && u != geteuid() &&
        std::find(uids.begin(), uids.end(), u) == uids.end()) {
      uids.push_back(u);
    }
  }
  for (const uid_t u : uids) {
    const std::string path = options_.socket +
                             std::string(kvex_wire::kUserSuffix) +
                             std::to_string(u);
    auto sock = std::make_unique<ListeningSocket>();
    bool no_acls = false;
    if (!clear_stale_socket(path) || !sock->open(path)) {
      return false;
    }
    if (!make_user_only(path, u, &no_acls)) {
      if (!no_acls) {
        return false;
      }
      sock->remove();
      for (auto &made : users_) {
        made->remove();
      }
      users_.clear();
      return true;
    }
    users_.push_back(std::move(sock));
  }
  return true;
}

// The refusal socket's thread: every peer that connects is told REFUSED and
// logged (within the refusal log's bound), nothing it sends is read, and
// it never reaches the serving threads. It runs at the lowest priority, so
// that a flood of refused peers is served with CPU that nothing else wants.
void Server::serve_refusals() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRefuserNice);
  std::array<pollfd, 2> fds{pollfd{refusal_.fd(), POLLIN, 0},
                            pollfd{refuser_stop_fd_, POLLIN, 0}};
  int timeout = -1;
  for (;;) {
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_error("poll failed on the refusal socket: " + errno_text(errno));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    timeout = -1;
    for (;;) {
      const int fd = accept4(refusal_.fd(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          timeout = kAcceptRetryMs / 10; // out of descriptors: not a spin
        }
        break;
      }
      Peer peer;
      const int64_t now = monotonic_ms();
      if (!read_peer_credentials(fd, &peer)) {
        refuse(fd, peer, now, Refusal::NoCredentials);
      } else if (access_.allows(fd, &peer)) {
        refuse(fd, peer, now, Refusal::ListedButKeptOut);
      } else {
        refuse(fd, peer, now, Refusal::NotListed);
      }
    }
  }
}

bool Server::watch(int fd, void *tag, uint32_t events) const {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The directory for the copies of the PACs: created (0700) when missing.
bool Server::open_pac_dir() {
  if (options_.pac_dir.empty()) {
    return true;
  }
  const std::string &dir = options_.pac_dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_error("cannot create the PAC directory " + dir + ": " +
              errno_text(errno) +
              "; create its parent first or choose "
              "another --pac-dir");
    return false;
  }
  pac_dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pac_dir_fd_ < 0) {
    log_error("cannot open the PAC directory " + dir + ": " +
              errno_text(errno) + "; choose another --pac-dir");
    return false;
  }
  return true;
}

// A descriptor limit below what the connection limit needs is said at
// start-up rather than found out at the first busy moment.
void Server::check_descriptor_limit() const {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return;
  }
  const rlim_t needed = static_cast<rlim_t>(options_.max_connections) +
                        static_cast<rlim_t>(kSpareDescriptors);
  if (rl.rlim_cur < needed) {
    log_error("warning: the descriptor limit (" + std::to_string(rl.rlim_cur) +
              ") is below what --max-connections " +
              std::to_string(options_.max_connections) + " needs (about " +
              std::to_string(needed) +
              "); connections beyond it wait in the listen queue; raise the "
              "limit (ulimit -n) or lower --max-connections");
  }
}

bool Server::start() {
  qrlMarkSelfQuorrald();
  sockaddr_un probe{};
  if (options_.socket.empty() ||
      options_.socket.size() >= sizeof probe.sun_path) {
    log_error("the socket path must be 1 to " +
              std::to_string(sizeof probe.sun_path - 1) +
              " bytes long; choose a shorter --socket");
    return false;
  }
  try {
    (void)sha256_hex("", 0);
  } catch (const std::exception &) {
    log_error("OpenSSL's libcrypto cannot compute SHA-256; check the OpenSSL "
              "installation and its configuration (OPENSSL_CONF)");
    return false;
  }
  for (int i = 0; i < kRecorders; ++i) {
    krb5_context ctx = nullptr;
    if (const krb5_error_code code = krb5_init_context(&ctx); code != 0) {
      log_error("cannot start the Kerberos library (error " +
                std::to_string(code) + "); check KRB5_CONFIG");
      return false;
    }
    contexts_.push_back(ctx);
  }
  if (!options_.records.empty()) {
    records_fd_ = open(options_.records.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (records_fd_ < 0) {
      log_error("cannot open the records file " + options_.records + ": " +
                errno_text(errno) +
                "; check that its directory exists and is writable");
      return false;
    }
  }
  if (!open_pac_dir()) {
    return false;
  }
  check_descriptor_limit();
  const size_t slash = options_.socket.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                       : options_.socket.substr(0, slash);
  const std::string refusal_path =
      options_.socket + std::string(kvex_wire::kRefusalSuffix);
  if (options_.socket.size() + kvex_wire::kLongestSuffix >=
      sizeof probe.sun_path) {
    log_error(
        "the socket path must be at most " +
        std::to_string(sizeof probe.sun_path - 1 - kvex_wire::kLongestSuffix) +
        " bytes long (the agent's other sockets, up to " + options_.socket +
        std::string(kvex_wire::kUserSuffix) +
        "4294967295, are beside it); choose a shorter --socket");
    return false;
  }
  if (!prepare_directory(dir) || !clear_stale_socket(options_.socket) ||
      !clear_stale_socket(refusal_path) ||
      !clear_stale_socket(options_.socket +
                          std::string(kvex_wire::kRootSuffix)) ||
      !bind_and_listen()) {
    return false;
  }
  // Block the stop signals in every thread (the threads started later
  // inherit the mask) and take them through a descriptor instead.
  sigset_t stop{};
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC);
  shared_.acceptor_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (signal_fd_ < 0 || shared_.acceptor_wake_fd < 0 || epoll_fd_ < 0 ||
      !watch(signal_fd_, &signal_tag_, EPOLLIN) ||
      !watch(shared_.acceptor_wake_fd, &wake_tag_, EPOLLIN)) {
    log_error("cannot set up signal handling and event polling: " +
              errno_text(errno));
    return false;
  }
  if (!reader_.init()) {
    log_error("cannot set up event polling: " + errno_text(errno));
    return false;
  }
  set_listening(true);
  return listening_;
}

void Server::set_listening(bool on) {
  if (on == listening_) {
    return;
  }
  if (on) {
    bool ok = watch(root_.fd(), &root_tag_, EPOLLIN) &&
              watch(main_.fd(), &listen_tag_, EPOLLIN);
    for (const auto &u : users_) {
      ok = ok && watch(u->fd(), &listen_tag_, EPOLLIN);
    }
    if (!ok) {
      log_error("cannot watch the listening sockets: " + errno_text(errno));
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, root_.fd(), nullptr);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, main_.fd(), nullptr);
      for (const auto &u : users_) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, u->fd(), nullptr);
      }
      return;
    }
  } else {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, root_.fd(), nullptr);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, main_.fd(), nullptr);
    for (const auto &u : users_) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, u->fd(), nullptr);
    }
  }
  listening_ = on;
}

// Takes the waiting connections: every one waiting on the root socket
// (only root and the agent's own user can queue there), then at most
// kAcceptBatch from each user's socket and from the shared socket in turn,
// taking root's again before each; the rest wait for the next turn (epoll
// reports the socket again at once). So a flood of connects on one socket
// delays root's logins by one batch at most, and another allowed user's
// by one batch from each socket at most. Each turn starts one socket
// further on, so that none is always the last served when the slots run
// out.
void Server::accept_all(int64_t now) {
  if (!accept_from(root_.fd(), -1, now)) {
    return;
  }
  const size_t sockets = users_.size() + 1;
  const size_t first = next_turn_ % sockets;
  next_turn_ = (first + 1) % sockets;
  for (size_t k = 0; k < sockets; ++k) {
    const size_t i = (first + k) % sockets;
    const int fd = i < users_.size() ? users_[i]->fd() : main_.fd();
    if (!accept_from(fd, kAcceptBatch, now) ||
        !accept_from(root_.fd(), -1, now)) {
      next_turn_ = (i + 1) % sockets;
      return;
    }
  }
}

// Takes up to most (-1: no limit) of the connections waiting on listen_fd,
// up to the connection limit; the rest wait in the listen queue. A peer
// that is not served is refused here and never takes a connection slot;
// nor does one whose user holds its share of them. With every slot taken,
// one allowed client is taken out of the queue and held until a slot is
// freed for it. Returns false when accepting stopped for that (or for want
// of descriptors), true when the queue is empty or most were taken.
bool Server::accept_from(int listen_fd, int most, int64_t now) {
  for (int taken = 0; most < 0 || taken < most; ++taken) {
    if (candidate_ != nullptr && !place_candidate(now)) {
      return false;
    }
    const int fd =
        accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        pause_accepting(errno, now);
        return false;
      }
      return true;
    }
    Peer peer;
    if (!read_peer_credentials(fd, &peer)) {
      refuse(fd, peer, now, Refusal::NoCredentials);
      continue;
    }
    if (!access_.allows(fd, &peer)) {
      refuse(fd, peer, now, Refusal::NotListed);
      continue;
    }
    if (const Shared::Share share = shared_.share_of(peer.uid);
        share != Shared::Share::Ok) {
      refuse_busy(fd, peer, share, now);
      continue;
    }
    auto c = std::make_unique<Connection>(fd, peer, now);
    if (shared_.open.load() < options_.max_connections) {
      admit(std::move(c), now);
    } else {
      candidate_ = std::move(c);
    }
  }
  return true;
}

// Gives the held client a slot if one is free or can be freed: the oldest
// connection still greeting past its yield time gives its slot up at once;
// otherwise the reader is asked to close an idle welcomed one, and the
// listen queue waits until a slot is free. Returns whether it was placed.
bool Server::place_candidate(int64_t now) {
  if (shared_.open.load() >= options_.max_connections && !make_room(now)) {
    set_listening(false);
    shared_.paused.store(true); // the next connection to close wakes us
    // A connection may have closed before the flag was up.
    if (shared_.open.load() >= options_.max_connections ||
        !shared_.paused.exchange(false)) {
      if (shared_.wanted.exchange(1) == 0) {
        reader_.notify();
      }
      return false;
    }
  }
  shared_.wanted.store(0);
  set_listening(true);
  admit(std::move(candidate_), now);
  return true;
}

void Server::admit(std::unique_ptr<Connection> c, int64_t now) {
  shared_.slot_taken(c->peer.uid);
  greeting_.push_back(std::move(c));
  // The client sends its hello right after connecting: it is usually here
  // already, and then the welcome goes out without another wait.
  greet(*greeting_.back(), now);
}

// Tells the peer that it is not served and closes, reading nothing it sent.
void Server::refuse(int fd, const Peer &peer, int64_t now, Refusal why) {
  std::array<uint8_t, kHeaderSize + kvex_wire::kRefusedBodySize> frame{};
  kvex_wire::encode_refused(frame.data(), kvex_wire::RefuseReason::NotAllowed);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The end of the stream right behind the refusal. Closing with the
  // client's hello unread makes the client's reads fail (ECONNRESET), but
  // only after it has read what is already in its socket: the refusal.
  shutdown(fd, SHUT_WR);
  const int e = errno;
  close(fd);
  if (!shared_.refused_log.admit(now)) {
    return; // names are looked up only for a line that is written
  }
  switch (why) {
  case Refusal::NotListed:
    log_error(refusal_message(peer));
    break;
  case Refusal::ListedButKeptOut:
    log_error(refusal_message(peer).substr(0, refusal_message(peer).find(':')) +
              ": the allow list serves it, but the permissions of " +
              options_.socket +
              " kept it out; check them (getfacl) or restart the agent, "
              "which sets them");
    break;
  case Refusal::NoCredentials:
    log_error("refused a connection whose peer's credentials cannot be read: " +
              errno_text(e));
    break;
  }
}

// Tells an allowed peer that its user holds its share of the slots (or
// the users other than root all theirs), and closes.
void Server::refuse_busy(int fd, const Peer &peer, Shared::Share share,
                         int64_t now) {
  std::array<uint8_t, kHeaderSize + kvex_wire::kRefusedBodySize> frame{};
  kvex_wire::encode_refused(frame.data(), kvex_wire::RefuseReason::Busy);
  (void)send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  close(fd);
  if (!shared_.busy_log.admit(now)) {
    return;
  }
  const std::string who = "connection from pid " + std::to_string(peer.pid) +
                          " (uid " + std::to_string(peer.uid) + ")";
  if (share == Shared::Share::UserFull) {
    log_error("refused a " + who + ": uid " + std::to_string(peer.uid) +
              " already holds " + std::to_string(shared_.held_by(peer.uid)) +
              " connections, its share (--user-share " +
              std::to_string(shared_.user_share) +
              "); if that user's service needs more at once, raise "
              "--user-share");
  } else {
    log_error("refused a " + who +
              ": users other than root hold every connection slot open to "
              "them (" +
              std::to_string(shared_.shared_slots) + ": --max-connections " +
              std::to_string(options_.max_connections) + " less --reserved " +
              std::to_string(options_.max_connections - shared_.shared_slots) +
              "); raise --max-connections if the load is real");
  }
}

// accept failed for want of a resource (above all descriptors, EMFILE):
// the listening socket stays readable, so it is left out of the epoll set
// until a connection closes (or kAcceptRetryMs has passed) instead of being
// tried again at once, over and over. The connections already taken go on
// being served.
void Server::pause_accepting(int error, int64_t now) {
  set_listening(false);
  accept_retry_ms_ = now + kAcceptRetryMs;
  shared_.paused.store(true); // the next connection to close wakes us
  if (!shared_.descriptor_log.admit(now)) {
    return;
  }
  std::string advice;
  if (error == EMFILE) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    advice = " (" + std::to_string(shared_.open.load()) +
             " connections open, descriptor limit " +
             std::to_string(rl.rlim_cur) +
             "); raise the limit (ulimit -n) or start the agent with a "
             "--max-connections well below it";
  } else if (error == ENFILE) {
    advice = " (the system's file table is full); close files elsewhere or "
             "raise fs.file-max";
  }
  log_error("cannot accept a connection: " + errno_text(error) + advice +
            "; new clients wait in the listen queue and accepting resumes "
            "when a connection closes");
}

// Every slot is taken and an allowed client waits for one. The connection
// that has been greeting longest gives its slot up once it has had
// kYieldAfterMs (or the hello timeout, if shorter) for its hello, so that
// clients that trickle their hellos cannot keep well-behaved ones waiting
// for a whole hello timeout. Returns true when a slot was freed; otherwise
// sets when to look again.
bool Server::make_room(int64_t now) {
  yield_check_ms_ = -1;
  if (greeting_.empty()) {
    return false;
  }
  Connection &oldest = *greeting_.front();
  const int64_t due =
      oldest.accepted_ms + std::min(kYieldAfterMs, options_.hello_timeout_ms);
  if (now < due) {
    yield_check_ms_ = due;
    return false;
  }
  if (shared_.slow_log.admit(now)) {
    log_error(oldest.who() + ": no whole hello " +
              std::to_string(now - oldest.accepted_ms) +
              " ms after connecting (" + std::to_string(oldest.hello_got) +
              " of " + std::to_string(oldest.hello.size()) +
              " bytes) while another client waits for a connection slot "
              "(--max-connections " +
              std::to_string(options_.max_connections) +
              "); closing the connection");
  }
  drop(oldest);
  return true;
}

void Server::resume_accepting(int64_t now) {
  accept_retry_ms_ = -1;
  set_listening(true);
  accept_all(now);
}

// Reads the hello (exactly its bytes: what follows is the reader's), and
// answers it.
void Server::greet(Connection &c, int64_t now) {
  for (;;) {
    const ssize_t n = recv(c.fd, c.hello.data() + c.hello_got,
                           c.hello.size() - c.hello_got, 0);
    if (n > 0) {
      c.hello_got += static_cast<size_t>(n);
      c.last_active_ms = now;
      if (c.hello_got >= kHeaderSize) {
        kvex_wire::Header h;
        if (const kvex_wire::Error e = kvex_wire::decode_header(
                c.hello.data(), kHeaderSize, shared_.max_body, &h);
            e != kvex_wire::Error::Ok) {
          if (shared_.protocol_log.admit(now)) {
            log_error(refusal(c.who(), e, c.hello.data(), shared_.max_body));
          }
          drop(c);
          return;
        }
        if (h.type != kvex_wire::FrameType::Hello) {
          if (shared_.protocol_log.admit(now)) {
            log_error(c.who() + ": refusing a " +
                      frame_name(static_cast<uint16_t>(h.type)) +
                      " frame before the hello; closing the connection");
          }
          drop(c);
          return;
        }
      }
      if (c.hello_got < c.hello.size()) {
        continue;
      }
      kvex_wire::Hello hello;
      kvex_wire::decode_hello(c.hello.data() + kHeaderSize, kHelloBodySize,
                              &hello);
      if (hello.protocol != kvex_wire::kProtocol ||
          hello.channel != kvex_wire::kPacChannel) {
        if (shared_.protocol_log.admit(now)) {
          log_error(c.who() + ": refusing a session for protocol " +
                    std::to_string(hello.protocol) + ", channel " +
                    std::to_string(hello.channel) +
                    " (this agent serves protocol " +
                    std::to_string(QRL_KVEX_PROTOCOL) + ", channel " +
                    std::to_string(QRL_KVEX_PAC_CHANNEL) + ")");
        }
        drop(c);
        return;
      }
      std::array<uint8_t, kHeaderSize> welcome{};
      kvex_wire::encode_header(welcome.data(), kvex_wire::FrameType::Welcome,
                               0);
      // A fresh socket always has room for 12 bytes. A client already gone
      // is noticed by the reader, after whatever it did send.
      (void)send(c.fd, welcome.data(), welcome.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      deadlines_.remove(c);
      const auto it =
          std::find_if(greeting_.begin(), greeting_.end(),
                       [&c](const auto &owned) { return owned.get() == &c; });
      std::unique_ptr<Connection> owned = std::move(*it);
      greeting_.erase(it);
      if (c.watched) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = false;
      }
      reader_.hand_over(std::move(owned));
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      schedule(c);
      if (!c.watched) {
        if (!watch(c.fd, &c, EPOLLIN | EPOLLRDHUP)) {
          shared_.protocol_log.log(c.who() + ": cannot watch the connection: " +
                                       errno_text(errno) + "; closing it",
                                   now);
          drop(c);
          return;
        }
        c.watched = true;
      }
      return;
    }
    if (c.hello_got > 0 && shared_.protocol_log.admit(now)) {
      log_error(c.who() + ": connection ended in the middle of " +
                (c.hello_got < kHeaderSize
                     ? "a frame header (" + std::to_string(c.hello_got) +
                           " of " + std::to_string(kHeaderSize) + " bytes)"
                     : "a hello frame (" +
                           std::to_string(c.hello_got - kHeaderSize) + " of " +
                           std::to_string(kHelloBodySize) + " body bytes)"));
    }
    drop(c);
    return;
  }
}

// The hello must be whole hello_timeout_ms after the accept, and the
// client never silent for the idle timeout.
void Server::schedule(Connection &c) {
  deadlines_.set(c, std::min(c.accepted_ms + options_.hello_timeout_ms,
                             c.last_active_ms + options_.idle_timeout_ms));
}

void Server::expire(Connection &c, int64_t now) {
  std::string why;
  if (now >= c.accepted_ms + options_.hello_timeout_ms) {
    why = "no whole hello " + std::to_string(options_.hello_timeout_ms) +
          " ms after connecting (" + std::to_string(c.hello_got) + " of " +
          std::to_string(c.hello.size()) + " bytes; --hello-timeout-ms)";
  } else {
    why = "silent for " + std::to_string(options_.idle_timeout_ms) + " ms";
  }
  shared_.slow_log.log(c.who() + ": " + why + "; closing the connection", now);
  drop(c);
}

// When the acceptor must wake next: a connection's deadline, a log summary
// that is due, or another try at accepting.
int64_t Server::next_deadline() const {
  int64_t d =
      sooner(sooner(deadlines_.next(), accept_retry_ms_), yield_check_ms_);
  if (candidate_ != nullptr) {
    d = sooner(d, candidate_->accepted_ms + options_.hello_timeout_ms);
  }
  return d;
}

// The held client's hello time is over with no slot freed for it.
void Server::expire_candidate(int64_t now) {
  if (candidate_ == nullptr ||
      now < candidate_->accepted_ms + options_.hello_timeout_ms) {
    return;
  }
  if (shared_.slow_log.admit(now)) {
    log_error(candidate_->who() + ": no connection slot came free within " +
              std::to_string(options_.hello_timeout_ms) +
              " ms (--max-connections " +
              std::to_string(options_.max_connections) +
              ", all taken by clients still in their time); closing the "
              "connection");
  }
  candidate_.reset();
  shared_.wanted.store(0);
  set_listening(true);
}

// Closes a connection that was never welcomed.
void Server::drop(Connection &c) {
  deadlines_.remove(c);
  const auto it =
      std::find_if(greeting_.begin(), greeting_.end(),
                   [&c](const auto &owned) { return owned.get() == &c; });
  const uid_t uid = c.peer.uid;
  greeting_.erase(it); // closes the descriptor, which leaves the epoll set
  shared_.connection_closed(uid);
}

void Server::stop_accepting() {
  set_listening(false);
  // Each file is removed only if it is still the one this agent made.
  main_.remove();
  root_.remove();
  for (const auto &u : users_) {
    u->remove();
  }
  refusal_.remove();
  candidate_.reset();
  // Not welcomed: their clients have no session and have sent no delivery.
  while (!greeting_.empty()) {
    drop(*greeting_.front());
  }
}

int Server::run() {
  if (!start()) {
    return 1;
  }
  // From here on no thread that serves writes a log line itself: the
  // writer thread does, and drops what stderr cannot take.
  for (LogLimiter *l :
       {&shared_.refused_log, &shared_.slow_log, &shared_.descriptor_log,
        &shared_.busy_log, &shared_.protocol_log, &shared_.record_log}) {
    register_limiter(l);
  }
  start_log_writer();
  Recorder recorder(shared_.queue, records_fd_, options_.records, pac_dir_fd_,
                    options_.pac_dir);
  recorder.set_log_limiter(&shared_.record_log);
  std::vector<std::thread> recording;
  recording.reserve(contexts_.size());
  for (krb5_context ctx : contexts_) {
    recording.emplace_back([&recorder, ctx] { recorder.run(ctx); });
  }
  std::thread reading([this] { reader_.run(); });
  std::thread refusing([this] { serve_refusals(); });
  print_line("qrl_standin_agent: listening on " + options_.socket + "\n");

  std::array<epoll_event, kMaxEvents> events{};
  bool stop = false;
  while (!stop) {
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents,
                             timeout_until(next_deadline(), monotonic_ms()));
    if (n < 0 && errno != EINTR) {
      log_error("epoll_wait failed: " + errno_text(errno));
      break;
    }
    const int64_t now = monotonic_ms();
    // Accepting waits for the end of the batch: making room closes a
    // connection that may still be met in it.
    bool accept = false;
    bool resume = false;
    for (int i = 0; i < n && !stop; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &signal_tag_) {
        signalfd_siginfo info{};
        if (read(signal_fd_, &info, sizeof info) == sizeof info) {
          print_line(std::string("qrl_standin_agent: ") +
                     (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") +
                     " received, shutting down\n");
        }
        stop = true;
      } else if (tag == &wake_tag_) {
        drain(shared_.acceptor_wake_fd);
        resume = true;
      } else if (tag == &listen_tag_ || tag == &root_tag_) {
        accept = true;
      } else {
        greet(*static_cast<Connection *>(tag), now);
      }
    }
    while (Connection *c = deadlines_.expired(now)) {
      expire(*c, now);
    }
    expire_candidate(now);
    if (stop) {
      break;
    }
    resume = resume || (accept_retry_ms_ >= 0 && now >= accept_retry_ms_) ||
             (yield_check_ms_ >= 0 && now >= yield_check_ms_);
    if (resume) {
      resume_accepting(now);
    } else if (accept) {
      accept_all(now);
    }
  }

  wake(refuser_stop_fd_);
  refusing.join();
  stop_accepting();
  shared_.stopping.store(true);
  reader_.notify();
  reading.join();
  // Everything received is recorded before the agent ends.
  shared_.queue.close();
  for (std::thread &t : recording) {
    t.join();
  }
  print_line("qrl_standin_agent: stopped after " +
             std::to_string(recorder.recorded()) + " deliveries\n");
  stop_log_writer(kLogDrainMs);
  return 0;
}

} // namespace

int run_agent(const Options &options) {
  Server server(options);
  return server.run();
}

} // namespace qrl_agent
