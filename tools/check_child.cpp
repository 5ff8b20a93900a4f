#include "check_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "check_clock.h"

namespace qrl_check {
namespace {

void kill_and_reap(pid_t pid) {
  (void)kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's pipe (closing it) and reaps the child.
ChildEnd wait_child(pid_t pid, int fd, const ChildLimits &limits) {
  ChildEnd end;
  end.pid = pid;
  double deadline = now_ms() + limits.limit_ms;
  bool open_pipe = true;
  size_t line_start = 0;
  const auto take_lines = [&] {
    for (size_t nl = end.output.find('\n', line_start); nl != std::string::npos;
         nl = end.output.find('\n', line_start)) {
      if (limits.on_line)
        limits.on_line(end.output.substr(line_start, nl - line_start));
      if (limits.per_line)
        deadline = now_ms() + limits.limit_ms;
      line_start = nl + 1;
    }
  };
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid) {
      if (WIFSTOPPED(status)) {
        end.kind = ChildEnd::Kind::stopped;
        end.code = WSTOPSIG(status);
        kill_and_reap(pid);
        break;
      }
      end.kind = WIFSIGNALED(status) ? ChildEnd::Kind::signaled
                                     : ChildEnd::Kind::exited;
      end.code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (now_ms() >= deadline) {
      kill_and_reap(pid);
      end.kind = ChildEnd::Kind::timed_out;
      break;
    }
    if (!open_pipe) {
      (void)poll(nullptr, 0, 20);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        end.output.append(buf, static_cast<size_t>(n));
        take_lines();
      } else if (n == 0 || errno != EINTR) {
        open_pipe = false;
      }
    }
  }
  // The child is gone: what it wrote is all in the pipe.
  if (open_pipe) {
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n = read(fd, buf, sizeof buf); n > 0;
         n = read(fd, buf, sizeof buf))
      end.output.append(buf, static_cast<size_t>(n));
    take_lines();
  }
  close(fd);
  return end;
}

} // namespace

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<ChildEnd> run_in_child(const ChildLimits &limits,
                                     const std::function<void(int out)> &body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::nullopt;
  (void)std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return wait_child(pid, fds[0], limits);
}

} // namespace qrl_check
