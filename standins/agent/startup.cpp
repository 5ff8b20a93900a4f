// Start-up: the checks and the set-up before the agent serves: the
// Kerberos contexts, the output files, the descriptor limit, the sockets and
// the signal and event descriptors.
#include "server.h"

#include <fcntl.h>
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
#include <cerrno>
#include <string>

#include "kvex_standin.h"
#include "kvex_wire.h"
#include "output.h"
#include "output_paths.h"
#include "sha256.h"

namespace qrl_agent {

Server::~Server() {
  for (const int fd :
       {refuser_stop_fd_, signal_fd_, epoll_fd_, shared_.acceptor_wake_fd,
        records_fd_, pac_dir_fd_, socket_dir_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  for (krb5_context ctx : contexts_) {
    krb5_free_context(ctx);
  }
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
    records_fd_ = open_records_file(options_.records);
    if (records_fd_ < 0) {
      return false;
    }
  }
  if (!options_.pac_dir.empty()) {
    pac_dir_fd_ = open_pac_directory(options_.pac_dir);
    if (pac_dir_fd_ < 0) {
      return false;
    }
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
  socket_dir_fd_ = open_socket_directory(dir);
  if (socket_dir_fd_ < 0) {
    return false;
  }
  clear_stale_own_sockets(options_.socket);
  if (!clear_stale_socket(options_.socket) ||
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
  return watched_.size() == users_.size() + 2;
}

} // namespace qrl_agent
