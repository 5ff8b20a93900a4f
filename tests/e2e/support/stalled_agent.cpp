// A socket that looks like the agent's and never answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "stalled_agent.h"

namespace qrl_e2e {

StalledAgent::StalledAgent(Mode mode, const std::string &socket_path)
    : path_(socket_path.empty() ? dir_ / "kvex.sock" : socket_path) {
  // Reachable by every user, as the agent's own socket is.
  if (chmod(dir_.path().c_str(), 0755) != 0)
    throw std::runtime_error("cannot chmod " + dir_.path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (void)std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  const bool accepts = mode == Mode::accepts_never_reads;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound =
      fd_ >= 0 &&
      bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  if (!bound || chmod(path_.c_str(), 0666) != 0 ||
      listen(fd_, accepts ? 16 : 0) != 0) {
    const std::string why = std::strerror(errno);
    if (bound)
      unlink(path_.c_str());
    if (fd_ >= 0)
      close(fd_);
    throw std::runtime_error("cannot listen on " + path_ + ": " + why);
  }
  if (accepts) {
    try {
      if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2 failed: ") +
                                 std::strerror(errno));
      thread_ = std::thread([this] { accept_and_hold(); });
    } catch (...) {
      close(fd_);
      unlink(path_.c_str());
      throw;
    }
    return;
  }
  // With a backlog of 0 the kernel queues one connection and refuses the
  // next with EAGAIN: two connections made here fill the queue.
  for (int i = 0; i < 2; ++i) {
    const int c = qrl_posix::connect_unix(path_, SOCK_NONBLOCK);
    if (c >= 0)
      held_.push_back(c);
  }
}

StalledAgent::~StalledAgent() {
  if (thread_.joinable()) {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  for (const int c : held_)
    close(c);
  close(fd_);
  unlink(path_.c_str());
}

size_t StalledAgent::accepted() const { return accepted_.load(); }

std::vector<std::string> StalledAgent::peer_commands() const {
  const std::lock_guard<std::mutex> lock(commands_mutex_);
  return commands_;
}

namespace {

// The peer's command name. SO_PEERCRED gives its pid in this process's PID
// namespace, whose /proc this process sees.
std::string peer_command(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.pid <= 0)
    return "?";
  std::string name = read_file("/proc/" + std::to_string(cred.pid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name.empty() ? "?" : name;
}

} // namespace

void StalledAgent::point_clients_here() const {
  setenv("QRL_KVEX_SOCKET", path_.c_str(), 1);
}

void StalledAgent::accept_and_hold() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0)
      continue;
    if (p[1].revents != 0)
      return;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      held_.push_back(c);
      const std::string command = peer_command(c);
      {
        const std::lock_guard<std::mutex> lock(commands_mutex_);
        commands_.push_back(command);
      }
      accepted_.fetch_add(1);
    }
  }
}

} // namespace qrl_e2e
