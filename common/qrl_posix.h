// Small POSIX helpers shared by the tools, the stand-in agent and its test
// kit, the tests and the benchmarks (never by the module): the text of an
// errno, writing a whole buffer, a user named by name or uid, a throwaway
// directory, and a Unix stream socket connected to a path.
#ifndef QRL_POSIX_H
#define QRL_POSIX_H

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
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

// Writes all size bytes at data to fd, going on after a short write or
// EINTR. A socket is written with MSG_NOSIGNAL, so that a peer gone raises
// no SIGPIPE. False when fd takes no more (errno says why).
inline bool write_all(int fd, const void *data, size_t size) {
  const auto *p = static_cast<const char *>(data);
  bool socket = true;
  while (size > 0) {
    ssize_t n = socket ? send(fd, p, size, MSG_NOSIGNAL) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
    }
    if (!socket) {
      n = write(fd, p, size);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const std::string &text) {
  return write_all(fd, text.data(), text.size());
}

// A user as a command line names one: by name, or by uid (all digits, up to
// 4294967294). A uid without an entry in the user database is that number
// as uid and gid, named "uid N". Nothing when the name has no entry or the
// number is no uid.
struct FoundUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool has_entry = true; // in the user database
};

inline std::optional<FoundUser> find_user(const std::string &text) {
  const bool numeric =
      !text.empty() && text.size() <= 10 &&
      text.find_first_not_of("0123456789") == std::string::npos;
  const passwd *pw = nullptr;
  if (numeric) {
    const unsigned long long n = std::stoull(text);
    if (n > 0xfffffffeULL) {
      return std::nullopt;
    }
    pw = getpwuid(static_cast<uid_t>(n));
    if (pw == nullptr) {
      return FoundUser{"uid " + text, static_cast<uid_t>(n),
                       static_cast<gid_t>(n), false};
    }
  } else {
    pw = getpwnam(text.c_str());
    if (pw == nullptr) {
      return std::nullopt;
    }
  }
  return FoundUser{pw->pw_name, pw->pw_uid, pw->pw_gid, true};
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
