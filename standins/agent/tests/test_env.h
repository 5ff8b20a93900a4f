// Small helpers shared by the stand-in agent's tests.
#ifndef QRL_AGENT_TESTS_TEST_ENV_H
#define QRL_AGENT_TESTS_TEST_ENV_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qrl_agent_test {

// Sets an environment variable for the life of the object (call only while
// the test has no other threads).
class ScopedEnv {
public:
  ScopedEnv(const char *name, const std::string &value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Points the client library at socket, with this deadline, expecting the
// agent to run as the current user (so the tests also run unprivileged).
struct ClientSettings {
  ScopedEnv socket;
  ScopedEnv timeout;
  ScopedEnv user;
  ClientSettings(const std::string &socket_path, int timeout_ms);
};

double ms_since(std::chrono::steady_clock::time_point start);

uid_t nobody_uid();

// A Unix socket bound and listening at path, played by the test.
int listen_at(const std::string &path, int backlog = 16);

// Reads until EOF or timeout_ms of silence; returns the bytes read.
std::vector<unsigned char> read_until_eof(int fd, int timeout_ms);

// Number of open descriptors of this process.
int open_fd_count();

// A stream socket connected to the Unix socket at path; a failure to connect
// is a test failure (the descriptor is returned all the same).
int connect_to(const std::string &path);

// One session as the module runs it, through the client library, with a
// 64-byte PAC: qrlSessionOpen's result, or -9000 when the send or close
// after a successful open failed.
int login(const std::string &client);

} // namespace qrl_agent_test

#define QRL_SKIP_UNLESS_ROOT(why)                                              \
  do {                                                                         \
    if (geteuid() != 0) {                                                      \
      GTEST_SKIP() << "needs root: " << (why);                                 \
    }                                                                          \
  } while (0)

#endif
