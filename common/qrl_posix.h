// Small POSIX helpers shared by the tools, the stand-in agent's test kit, the
// tests and the benchmarks (never by the module): the text of an errno, a
// throwaway directory, and a Unix stream socket connected to a path.
#ifndef QRL_POSIX_H
#define QRL_POSIX_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qrl_posix {

// The C library's text for errno value e ("Permission denied").
inline std::string errno_text(int e) { return std::strerror(e); }

// "what: " and the text of the current errno.
inline std::string errno_text(const std::string &what) {
  const int e = errno;
  return what + ": " + errno_text(e);
}

// A fresh directory under $TMPDIR (or /tmp), mode 0700, named
// PREFIX-XXXXXX, removed with all its contents on destruction. Throws
// std::runtime_error when it cannot be made.
class TempDir {
public:
  explicit TempDir(const std::string &prefix = "qrl") {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
        prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error(
          errno_text("cannot create a temp dir " + pattern));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

private:
  std::string path_;
};

// A Unix stream socket (close-on-exec, and socket_flags such as
// SOCK_NONBLOCK) connected to path: its descriptor, or -1 with errno set
// (ENAMETOOLONG for a path longer than a socket address holds) and nothing
// left open.
inline int connect_unix(const std::string &path, int socket_flags = 0) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) !=
      0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

} // namespace qrl_posix

#endif
