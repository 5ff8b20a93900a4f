// Helpers shared by the stand-in agent's tests.
#include "test_env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "agent_client"
#include "qrl_posix.h"

namespace qrl_agent_test {

// Gives the agent's tests a controlled environment, raw Unix sockets and one complete login
// through the client library. The library reads its socket path, timeout and expected agent user
// from the environment at each open, so a ClientSettings object must be alive when login is
// called. Its three ScopedEnv members put the previous values back when it goes out of scope. The
// descriptors returned by the socket helpers belong to the caller.
ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char *old = std::getenv(name); old != nullptr) {
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // had_ tells a variable that was set to an empty string from one that was not set at all.
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ClientSettings::ClientSettings(const std::string &socket_path, int timeout_ms)
    : socket("QRL_KVEX_SOCKET", socket_path),
      timeout("QRL_KVEX_TIMEOUT_MS", std::to_string(timeout_ms)),
      user("QRL_KVEX_AGENT_USER", std::to_string(geteuid())) {}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

uid_t nobody_uid() {
  const passwd *pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

int listen_at(const std::string &path, int backlog) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, backlog) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " +
                             std::strerror(errno));
  }
  return fd;
}

std::vector<unsigned char> read_until_eof(int fd, int timeout_ms) {
  std::vector<unsigned char> got;
  unsigned char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout bounds each silent gap and not the whole read, so a peer that keeps sending
    // keeps the loop running.
    if (poll(&p, 1, timeout_ms) <= 0) {
      return got;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      return got;
    }
    got.insert(got.end(), buf, buf + n);
  }
}

int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  closedir(d);
  // With only descriptors 0, 1 and 2 open, the loop counts 4 and the result is 3.
  return n - 1; // the directory stream itself
}

int connect_to(const std::string &path) {
  const int fd = qrl_posix::connect_unix(path);
  if (fd < 0) {
    ADD_FAILURE() << "connect to " << path << ": "
                  << qrl_posix::errno_text(errno);
  }
  return fd;
}

int login(const std::string &client) {
  qrl_session *h = nullptr;
  const int rc = qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h);
  if (h == nullptr) {
    return rc;
  }
  const std::vector<uint8_t> pac(64, 7);
  const int send = qrlSendKVEXUserADW2KPAC(h, client.c_str(), 1, 2, pac.data(),
                                           static_cast<uint32_t>(pac.size()));
  // Close comes first in the condition so that the session is freed even when the send failed. A
  // result of 0 means the delivery was written whole, not that the agent acknowledged it.
  return (qrlSessionClose(h) == 0 && send == 0) ? 0 : -9000;
}

} // namespace qrl_agent_test
