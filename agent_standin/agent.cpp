// The stand-in directory agent's server: one thread per connection, a main
// loop that accepts, reaps finished connections and waits for SIGTERM or
// SIGINT through a signalfd.
#include "agent.h"

#include <krb5/krb5.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvex_standin.h"
#include "kvex_wire.h"
#include "record.h"
#include "sha256.h"

namespace qrl_agent {
namespace {

// How long a shutdown waits for connections to finish their frame.
constexpr int kShutdownGraceMs = 2000;
// Slice in which a connection waiting for its next frame notices shutdown.
constexpr int kPollSliceMs = 100;

// Takes no lock, so it can be called with record_mu_ held or not; handle_delivery calls it after
// it has released the lock.
void log_error(const std::string &message) {
  // stderr is unbuffered and each line goes out in one write, so lines from
  // different connections do not interleave.
  const std::string line = "qrl_standin_agent: " + message + "\n";
  (void)std::fputs(line.c_str(), stderr);
}

// One line on stdout, flushed so that a reader sees it at once. Losing the
// readable copy of a line (stdout closed) must not stop the agent.
void print_line(const std::string &text) {
  (void)std::fputs(text.c_str(), stdout);
  (void)std::fflush(stdout);
}

std::string errno_text(int e) { return std::strerror(e); }

// Wall-clock time, for the time stamp in a record. It can jump when the system clock is set, so
// shut_down measures its grace period with steady_clock instead.
int64_t realtime_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The switch has no default, so a compiler can warn when a new frame type is not handled. The
// return after it covers a value outside the enumeration.
const char *frame_name(kvex_wire::FrameType t) {
  switch (t) {
  case kvex_wire::FrameType::Hello:
    return "hello";
  case kvex_wire::FrameType::Welcome:
    return "welcome";
  case kvex_wire::FrameType::Delivery:
    return "delivery";
  case kvex_wire::FrameType::Ack:
    return "ack";
  }
  return "unknown";
}

// One accepted client. It stays at a fixed address in a std::list, because its thread holds a
// reference to it while other connections come and go. The main thread creates it, and reap closes
// fd after joining the thread.
struct Connection {
  int fd = -1;
  ucred peer{};
  std::thread thread;
  // Set by serve when it has finished with the client, so that reap can pick out threads whose
  // join will not hold up the main loop.
  std::atomic<bool> done{false};
};

// Eof also stands for a connection reset by the peer. Stopped is returned only before the first
// byte of a frame, so a frame that has begun is never dropped because of it.
enum class ReadResult { Ok, Eof, Timeout, Stopped, Error };

// The main thread runs the accept loop, reaping and shutdown; each client has a thread in serve.
// The threads meet in three places: record_mu_ for recording, stopping_ to announce shutdown, and
// wake_fd_ to tell the main loop that a connection has ended.
class Server {
public:
  explicit Server(const Options &o) : options_(o) {
    max_body_ = o.max_frame != 0 ? o.max_frame : kvex_wire::kDefaultMaxBody;
  }
  // The object owns raw descriptors, a FILE and a Kerberos context, which a copy would release a
  // second time.
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  int run();

private:
  bool start();
  bool prepare_directory(const std::string &dir) const;
  bool clear_stale_socket() const;
  bool bind_and_listen();
  void accept_all();
  void reap(bool all);
  void shut_down();

  void serve(Connection &c);
  bool handle_delivery(Connection &c, const std::string &who,
                       const std::vector<uint8_t> &body);
  ReadResult read_full(int fd, uint8_t *buf, size_t size, bool frame_start,
                       size_t *got) const;
  bool write_full(int fd, const uint8_t *buf, size_t size) const;

  Options options_;
  uint32_t max_body_ = 0;
  krb5_context ctx_ = nullptr;
  FILE *records_ = nullptr;
  // Set back to -1 once shut_down has closed it, so that the destructor does not close that number
  // again.
  int listen_fd_ = -1;
  int signal_fd_ = -1;
  // An eventfd that each ending connection adds 1 to. Several endings add up in its counter, and
  // one read clears them all.
  int wake_fd_ = -1;
  // Device and inode of the socket file this agent bound, noted so that shut_down can tell it from
  // a file that has since taken the same path.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::atomic<bool> stopping_{false};
  // The list itself is changed and walked by the main thread alone, so it needs no lock; a
  // connection thread touches just its own element.
  std::list<Connection> connections_;
  std::mutex record_mu_; // guards ctx_, records_, seq_ and stdout
  // Number of the last recorded delivery, which is also their count; the first delivery gets 1.
  uint64_t seq_ = 0;
};

// start can fail at any step, so each resource is tested before release. After a full run,
// shut_down has already joined the connection threads, and nothing else uses the context or the
// records file.
Server::~Server() {
  for (const int fd : {listen_fd_, signal_fd_, wake_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  if (records_ != nullptr) {
    (void)std::fclose(records_);
  }
  if (ctx_ != nullptr) {
    krb5_free_context(ctx_);
  }
}

// The directory must be ours and writable by nobody else; a missing last
// component is created.
bool Server::prepare_directory(const std::string &dir) const {
  // lstat does not follow a symlink, so a link to a directory fails the S_ISDIR test below instead
  // of passing as its target.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      log_error("cannot examine the socket directory " + dir + ": " +
                errno_text(errno));
      return false;
    }
    // mkdir makes one level, so a missing parent is an error. The new directory needs none of the
    // checks below: this process owns it, and the umask can only take bits away from 0755.
    if (mkdir(dir.c_str(), 0755) != 0) {
      log_error("cannot create the socket directory " + dir + ": " +
                errno_text(errno) +
                "; create its parent first or choose "
                "another --socket");
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_error("refusing the socket directory " + dir +
              ": it is not a directory (or is a symlink); choose another "
              "--socket");
    return false;
  }
  if (st.st_uid != geteuid()) {
    log_error("refusing the socket directory " + dir + ": it is owned by uid " +
              std::to_string(st.st_uid) + ", not by this agent's uid " +
              std::to_string(geteuid()) +
              "; use a directory that the agent's user owns");
    return false;
  }
  // Mode 0775 has the group write bit 0020 and is refused, while 0755 passes. The mask 07777 in
  // the message strips the file type bits from st_mode.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o",
                        static_cast<unsigned>(st.st_mode & 07777));
    log_error("refusing the socket directory " + dir +
              ": it is writable by group or others (mode " + mode +
              "); use a directory that only the agent's user can write, "
              "such as /run/quorral");
    return false;
  }
  return true;
}

// A socket left behind by an agent that did not stop cleanly is removed; a
// live agent or a file that is not a socket stops this one from starting.
bool Server::clear_stale_socket() const {
  const std::string &path = options_.socket;
  struct stat st {};
  // Nothing to clear when the path cannot be examined, normally because it does not exist; other
  // trouble with the path is left for bind to report.
  if (lstat(path.c_str(), &st) != 0) {
    return true;
  }
  if (!S_ISSOCK(st.st_mode)) {
    log_error(path + " exists and is not a socket; remove it or choose "
                     "another --socket");
    return false;
  }
  // A trial connection tells a live agent from a leftover file. An accepted connection or EAGAIN
  // counts as a live listener; ECONNREFUSED, the usual answer when no process listens any more,
  // leads on to the unlink.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL. start has already checked that the path is shorter than
  // sun_path, so the copy fits.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc =
      connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  close(fd);
  if (rc == 0 || e == EAGAIN) {
    log_error("another agent is already listening on " + path +
              "; stop it first or choose another --socket");
    return false;
  }
  if (unlink(path.c_str()) != 0) {
    log_error("cannot remove the stale socket " + path + ": " +
              errno_text(errno));
    return false;
  }
  return true;
}

// The order matters: group and mode are set between bind and listen, and a client cannot connect
// before listen, so none gets in under the temporary permissions.
bool Server::bind_and_listen() {
  const std::string &path = options_.socket;
  // Non-blocking, because accept_all calls accept until it reports EAGAIN; a blocking socket would
  // hold the main loop there.
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    log_error("cannot create a socket: " + errno_text(errno));
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The file gets owner-only permissions from the start; the wanted mode and
  // group follow once it exists. Still single-threaded here, so the umask
  // change affects nothing else.
  const mode_t old_mask = umask(0177);
  // With the mask 0177 the socket file is created with mode 0777 & ~0177 = 0600.
  const int rc =
      bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  const int e = errno;
  umask(old_mask);
  if (rc != 0) {
    log_error("cannot bind " + path + ": " + errno_text(e));
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    log_error("cannot examine " + path + ": " + errno_text(errno));
    return false;
  }
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  // A group of -1 skips the call. The uid of -1 in the call leaves the owner as it is.
  if (options_.group != static_cast<gid_t>(-1) &&
      chown(path.c_str(), static_cast<uid_t>(-1), options_.group) != 0) {
    log_error("cannot give " + path + " to group " +
              std::to_string(options_.group) + ": " + errno_text(errno));
    return false;
  }
  // chmod ignores the umask, so the file gets exactly the mode in the options.
  if (chmod(path.c_str(), options_.socket_mode) != 0) {
    log_error("cannot set the mode of " + path + ": " + errno_text(errno));
    return false;
  }
  if (listen(listen_fd_, SOMAXCONN) != 0) {
    log_error("cannot listen on " + path + ": " + errno_text(errno));
    return false;
  }
  return true;
}

// Does everything that can fail before the first connection thread exists. It returns false at the
// first problem, after logging it, and leaves whatever is already open to the destructor.
bool Server::start() {
  qrlMarkSelfQuorrald();
  sockaddr_un probe{};
  // One byte of sun_path is kept for the NUL: with the 108 bytes Linux gives it, the longest path
  // is 107.
  if (options_.socket.empty() ||
      options_.socket.size() >= sizeof probe.sun_path) {
    log_error("the socket path must be 1 to " +
              std::to_string(sizeof probe.sun_path - 1) +
              " bytes long; choose a shorter --socket");
    return false;
  }
  if (const krb5_error_code code = krb5_init_context(&ctx_); code != 0) {
    log_error("cannot start the Kerberos library (error " +
              std::to_string(code) + "); check KRB5_CONFIG");
    return false;
  }
  if (!options_.records.empty()) {
    // Mode "a" keeps the lines of earlier runs and puts each new one at the end; "e" closes the
    // file in any program that is executed.
    records_ = std::fopen(options_.records.c_str(), "ae");
    if (records_ == nullptr) {
      log_error("cannot open the records file " + options_.records + ": " +
                errno_text(errno) +
                "; check that its directory exists and is writable");
      return false;
    }
  }
  // "kvex.sock" gives ".", "/kvex.sock" gives "/", and "/run/quorral/kvex.sock" gives
  // "/run/quorral".
  const size_t slash = options_.socket.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                       : options_.socket.substr(0, slash);
  // The directory is checked first, so that a socket is probed, removed or created only inside a
  // directory that passed.
  if (!prepare_directory(dir) || !clear_stale_socket() || !bind_and_listen()) {
    return false;
  }
  // Block the stop signals in every thread (the connection threads inherit
  // the mask) and take them through a descriptor instead.
  sigset_t stop{};
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
  // A signalfd receives just the signals that are blocked; unblocked, SIGTERM would end the
  // process before the main loop could read it.
  signal_fd_ = signalfd(-1, &stop, SFD_CLOEXEC);
  // Non-blocking, since shut_down reads it after each wait, even one that timed out with nothing
  // to read.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    log_error("cannot set up signal handling: " + errno_text(errno));
    return false;
  }
  return true;
}

// Takes waiting connections until the queue is empty or the limit is reached. The limit is tested
// after each accept, so the caller must have made sure that there is room for one.
void Server::accept_all() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that this client left before it was accepted; the next one in the queue
      // may be fine.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_error("accept failed: " + errno_text(errno));
      }
      return;
    }
    Connection &c = connections_.emplace_back();
    c.fd = fd;
    socklen_t len = sizeof c.peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c.peer, &len) != 0) {
      // Without credentials the client is still served, and shows up with pid 0 and the uid that
      // -1 converts to.
      c.peer = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    }
    // Started last, because serve reads fd and peer without a lock.
    c.thread = std::thread([this, &c] { serve(c); });
    if (static_cast<int>(connections_.size()) >= options_.max_connections) {
      return; // the rest wait in the listen queue
    }
  }
}

// With all false it joins just the threads that are done. With all true it waits for each
// remaining thread, so the caller must have made sure that they will end.
void Server::reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done.load()) {
      // Join comes before close: a descriptor closed too early could be reused for another client
      // while the old thread still reads or writes it.
      it->thread.join();
      close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::shut_down() {
  close(listen_fd_);
  listen_fd_ = -1;
  // Remove the socket only if it is still the one this agent made.
  struct stat st {};
  if (lstat(options_.socket.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    unlink(options_.socket.c_str());
  }
  // Idle connections see this within one 100 ms poll slice; a connection inside a frame finishes
  // and answers that frame first.
  stopping_.store(true);
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(kShutdownGraceMs);
  while (!connections_.empty() && std::chrono::steady_clock::now() < give_up) {
    // An ending connection wakes this at once; otherwise the slice runs out and the deadline is
    // tested again.
    pollfd p{wake_fd_, POLLIN, 0};
    poll(&p, 1, kPollSliceMs);
    uint64_t n = 0;
    if (read(wake_fd_, &n, sizeof n) < 0) {
      // nothing to drain
    }
    reap(false);
  }
  // Clients still here after the grace period are cut off. shutdown makes a pending poll return
  // while the descriptor stays open for its thread; close would do neither.
  for (Connection &c : connections_) {
    shutdown(c.fd, SHUT_RDWR); // wakes a thread that is still reading
  }
  reap(true);
}

// Returns 1 only when start fails. A stop signal and a failing poll both leave the loop and go
// through shut_down, so no thread is left behind.
int Server::run() {
  if (!start()) {
    return 1;
  }
  {
    const std::lock_guard<std::mutex> lock(record_mu_);
    print_line("qrl_standin_agent: listening on " + options_.socket + "\n");
  }
  for (;;) {
    // At the limit the listener's entry becomes -1, which poll ignores. Otherwise a waiting client
    // would keep poll returning at once, with nothing accepted, until some connection ended.
    const bool room =
        static_cast<int>(connections_.size()) < options_.max_connections;
    pollfd fds[3] = {{signal_fd_, POLLIN, 0},
                     {wake_fd_, POLLIN, 0},
                     {room ? listen_fd_ : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_error("poll failed: " + errno_text(errno));
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == sizeof info) {
        const std::lock_guard<std::mutex> lock(record_mu_);
        print_line(std::string("qrl_standin_agent: ") +
                   (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") +
                   " received, shutting down\n");
      }
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t n = 0;
      if (read(wake_fd_, &n, sizeof n) < 0) {
        // drained by an earlier read
      }
      reap(false);
    }
    if ((fds[2].revents & POLLIN) != 0) {
      accept_all();
    }
  }
  shut_down();
  {
    const std::lock_guard<std::mutex> lock(record_mu_);
    print_line("qrl_standin_agent: stopped after " + std::to_string(seq_) +
               " deliveries\n");
  }
  return 0;
}

// Reads exactly size bytes. Between frames (frame_start and nothing read
// yet) a shutdown ends the wait; within a frame only the idle timeout does.
ReadResult Server::read_full(int fd, uint8_t *buf, size_t size,
                             bool frame_start, size_t *got) const {
  *got = 0;
  // Counts silent time in whole slices and starts again when bytes arrive. A timeout of 250 ms
  // therefore ends after three slices, at 300 ms.
  int idle = 0;
  // A size of 0 returns Ok without touching the socket, which is how a frame with no body passes.
  while (*got < size) {
    if (frame_start && *got == 0 && stopping_.load()) {
      return ReadResult::Stopped;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, kPollSliceMs);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReadResult::Error;
    }
    if (r == 0) {
      idle += kPollSliceMs;
      if (idle >= options_.idle_timeout_ms) {
        return ReadResult::Timeout;
      }
      continue;
    }
    // The descriptor itself is blocking, so MSG_DONTWAIT keeps recv from hanging if poll reported
    // data that is not there; the loop then polls again.
    const ssize_t n = recv(fd, buf + *got, size - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
      idle = 0;
    } else if (n == 0) {
      return ReadResult::Eof;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno == ECONNRESET ? ReadResult::Eof : ReadResult::Error;
    }
  }
  return ReadResult::Ok;
}

// Sends all of buf, in pieces if need be. Each wait for room in the socket lasts at most the idle
// timeout, so a client that stops reading cannot hold its thread for good. MSG_NOSIGNAL turns a
// closed peer into an error return.
bool Server::write_full(int fd, const uint8_t *buf, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        send(fd, buf + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, options_.idle_timeout_ms) <= 0) {
      return false;
    }
  }
  return true;
}

// Decodes, records and then acknowledges one delivery. False tells serve to close the connection.
// The acknowledgement goes out after the record is flushed, so a client that gets one knows its
// delivery was recorded.
bool Server::handle_delivery(Connection &c, const std::string &who,
                             const std::vector<uint8_t> &body) {
  kvex_wire::Delivery d;
  if (const kvex_wire::Error e =
          kvex_wire::decode_delivery(body.data(), body.size(), &d);
      e != kvex_wire::Error::Ok) {
    log_error(who + ": refusing a delivery: " + kvex_wire::error_text(e) +
              "; closing the connection");
    return false;
  }
  DeliveryRecord r;
  r.client = std::string(d.client);
  r.authtime = d.authtime;
  r.endtime = d.endtime;
  r.pac_size = d.pac_length;
  // Hashed before the lock is taken, so that a large PAC does not hold up the other connections.
  r.sha256 = sha256_hex(d.pac, d.pac_length);
  r.peer_pid = c.peer.pid;
  r.peer_uid = c.peer.uid;
  std::string parse_error;
  bool written = true;
  {
    // One lock covers the Kerberos context, the number, the file and stdout, so records appear in
    // both outputs in the order of their numbers.
    const std::lock_guard<std::mutex> lock(record_mu_);
    krb5_pac pac = nullptr;
    krb5_error_code code = krb5_pac_parse(ctx_, d.pac, d.pac_length, &pac);
    if (code == 0) {
      size_t count = 0;
      krb5_ui_4 *types = nullptr;
      // A PAC counts as parsing only if its buffer types can be listed too, since code carries the
      // result of both calls.
      code = krb5_pac_get_types(ctx_, pac, &count, &types);
      if (code == 0) {
        r.buffer_types.assign(types, types + count);
        std::free(types);
      }
      krb5_pac_free(ctx_, pac);
    }
    r.pac_parses = code == 0;
    if (code != 0) {
      // Fetched under the lock because the text comes from the shared context, and copied because
      // it is freed two lines on.
      const char *m = krb5_get_error_message(ctx_, code);
      parse_error = m;
      krb5_free_error_message(ctx_, m);
    }
    // Taken for now and given back if the write fails, so recorded deliveries have no gaps: after
    // 6, a failed 7 puts seq_ back to 6 and the next delivery is 7.
    r.seq = ++seq_;
    r.time_ms = realtime_ms();
    if (records_ != nullptr) {
      const std::string line = json_line(r);
      // fflush hands the line to the kernel, so it outlives a crash of the agent; it does not
      // force the line to disk.
      written =
          std::fwrite(line.data(), 1, line.size(), records_) == line.size() &&
          std::fflush(records_) == 0;
    }
    if (written) {
      print_line(text_line(r));
    } else {
      --seq_;
    }
  }
  if (!written) {
    log_error("cannot write to the records file " + options_.records + ": " +
              errno_text(errno) + "; the delivery on this " + who +
              " is not recorded and not acknowledged (is the disk full?)");
    return false;
  }
  if (!r.pac_parses) {
    log_error(who + ": the PAC of delivery " + std::to_string(r.seq) +
              " does not parse (" + parse_error +
              "); recorded with pac_parses false");
  }
  uint8_t ack[kvex_wire::kHeaderSize + kvex_wire::kAckBodySize];
  kvex_wire::encode_ack(ack, r.pac_parses
                                 ? kvex_wire::AckStatus::Recorded
                                 : kvex_wire::AckStatus::RecordedUnparsed);
  return write_full(c.fd, ack, sizeof ack);
}

// A session is one hello, answered by a welcome, then any number of deliveries, each answered by
// an acknowledgement. Whatever ends it leaves the loop by break, so the code at the bottom always
// reports the end to the main loop.
void Server::serve(Connection &c) {
  const std::string who = "connection from pid " + std::to_string(c.peer.pid) +
                          " (uid " + std::to_string(c.peer.uid) + ")";
  bool greeted = false;
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t header[kvex_wire::kHeaderSize];
    size_t got = 0;
    ReadResult rr = read_full(c.fd, header, sizeof header, true, &got);
    // An end before the first header byte is the normal way to leave and is not logged; after 1 or
    // more bytes it falls through to the message about a broken header.
    if (rr == ReadResult::Eof && got == 0) {
      break; // the client ended the session
    }
    if (rr == ReadResult::Stopped) {
      break;
    }
    if (rr == ReadResult::Timeout) {
      log_error(who + ": silent for " +
                std::to_string(options_.idle_timeout_ms) +
                " ms; closing the connection");
      break;
    }
    if (rr != ReadResult::Ok) {
      log_error(who + ": connection ended in the middle of a frame header (" +
                std::to_string(got) + " of " +
                std::to_string(kvex_wire::kHeaderSize) + " bytes)");
      break;
    }
    kvex_wire::Header h;
    // The limit is applied here, before the body buffer is resized, so a length in a header cannot
    // make the agent allocate more than max_body_.
    if (const kvex_wire::Error e =
            kvex_wire::decode_header(header, sizeof header, max_body_, &h);
        e != kvex_wire::Error::Ok) {
      std::string message = who + ": refusing a frame: ";
      message += kvex_wire::error_text(e);
      if (e == kvex_wire::Error::TooLarge) {
        message += " (body of ";
        message += std::to_string(kvex_wire::get_u32(header + 8));
        message += " bytes, limit ";
        message += std::to_string(max_body_);
        message += ")";
      }
      message += "; closing the connection";
      log_error(message);
      break;
    }
    body.resize(h.body_length);
    // frame_start is false, so a shutdown does not interrupt a body on its way; shut_down's grace
    // period bounds the wait.
    rr = read_full(c.fd, body.data(), body.size(), false, &got);
    if (rr != ReadResult::Ok) {
      log_error(who + ": connection ended in the middle of a " +
                frame_name(h.type) + " frame (" + std::to_string(got) + " of " +
                std::to_string(h.body_length) +
                " body bytes); nothing recorded");
      break;
    }
    // Only the first hello is taken. A second one drops to the refusal at the end of the loop, as
    // do a delivery before the hello and a welcome or ack sent by the client.
    if (h.type == kvex_wire::FrameType::Hello && !greeted) {
      kvex_wire::Hello hello;
      kvex_wire::decode_hello(body.data(), body.size(), &hello);
      if (hello.protocol != kvex_wire::kProtocol ||
          hello.channel != kvex_wire::kPacChannel) {
        log_error(who + ": refusing a session for protocol " +
                  std::to_string(hello.protocol) + ", channel " +
                  std::to_string(hello.channel) +
                  " (this agent serves protocol 1, channel 21)");
        break;
      }
      uint8_t welcome[kvex_wire::kHeaderSize];
      kvex_wire::encode_header(welcome, kvex_wire::FrameType::Welcome, 0);
      if (!write_full(c.fd, welcome, sizeof welcome)) {
        break;
      }
      greeted = true;
      continue;
    }
    if (h.type == kvex_wire::FrameType::Delivery && greeted) {
      if (!handle_delivery(c, who, body)) {
        break;
      }
      continue;
    }
    log_error(who + ": refusing a " + frame_name(h.type) + " frame " +
              (greeted ? "after the hello" : "before the hello") +
              "; closing the connection");
    break;
  }
  // The flag is set before the wake-up. In the other order the main loop could wake, find done
  // still false and go back to sleep, leaving this connection unreaped until another event.
  c.done.store(true);
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // the counter is saturated: the main loop is awake anyway
  }
}

} // namespace

// The server lives just for this call, so its destructor has released everything by the time the
// exit status reaches the caller.
int run_agent(const Options &options) {
  Server server(options);
  return server.run();
}

} // namespace qrl_agent
