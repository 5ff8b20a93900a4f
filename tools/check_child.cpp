#include "check_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <vector>

#include "check_clock.h"
#include "check_report.h"

namespace qrl_check {
namespace {

// How long the check keeps killing what a child left behind (each round
// kills every process there is; one that forks meanwhile is caught in the
// next).
constexpr int kLeftoverLimitMs = 2000;

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid) {
  (void)kill(pid, SIGKILL);
  reap(pid);
}

// The check's own children (a child's orphans come to the check, its
// subreaper), from /proc/self/task/TID/children.
std::vector<pid_t> own_children() {
  std::vector<pid_t> pids;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return pids;
  for (const dirent *e = readdir(tasks); e != nullptr; e = readdir(tasks)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (long pid = 0; in >> pid;)
      pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(tasks);
  return pids;
}

// Kills and reaps every process a child started that outlived it; how many
// there were.
int kill_leftovers() {
  int killed = 0;
  const double deadline = now_ms() + kLeftoverLimitMs;
  for (;;) {
    // Reap what already ended (an orphan that exited on its own).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> pids = own_children();
    if (pids.empty() || now_ms() >= deadline)
      break;
    for (const pid_t pid : pids) {
      if (kill(pid, SIGKILL) == 0)
        ++killed;
    }
    for (const pid_t pid : pids)
      reap(pid);
  }
  return killed;
}

struct Pipes {
  int out = -1;     // the child's answer
  int printed = -1; // its standard output and error
};

// Reads the child's pipes (closing them), reaps the child and kills what it
// left behind.
ChildEnd wait_child(pid_t pid, Pipes pipes, const ChildLimits &limits) {
  ChildEnd end;
  end.pid = pid;
  double deadline = now_ms() + limits.limit_ms;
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
  // Reads once from fd into the answer or what it printed; closes it at
  // its end. Returns what read returned.
  const auto read_from = [&](int &fd, bool answer) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return n;
    if (n <= 0) {
      close(fd);
      fd = -1;
      return n;
    }
    if (answer) {
      end.output.append(buf, static_cast<size_t>(n));
      take_lines();
    } else {
      end.printed_bytes += static_cast<size_t>(n);
      if (end.printed.size() < kPrintedCap)
        end.printed.append(buf, std::min(static_cast<size_t>(n),
                                         kPrintedCap - end.printed.size()));
    }
    return n;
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
    pollfd p[2] = {{pipes.out, POLLIN, 0}, {pipes.printed, POLLIN, 0}};
    if (pipes.out < 0 && pipes.printed < 0) {
      (void)poll(nullptr, 0, 20);
      continue;
    }
    if (poll(p, 2, 50) > 0) {
      if (pipes.out >= 0 && p[0].revents != 0)
        read_from(pipes.out, true);
      if (pipes.printed >= 0 && p[1].revents != 0)
        read_from(pipes.printed, false);
    }
  }
  // The child is gone, and with what it left behind killed, nothing else
  // holds the pipes: what was written is all there.
  end.leftovers = kill_leftovers();
  for (int *fd : {&pipes.out, &pipes.printed}) {
    if (*fd < 0)
      continue;
    // A writer still there (one the check could not kill) holds it open:
    // what is in it now is all that is read.
    (void)fcntl(*fd, F_SETFL, O_NONBLOCK);
    while (*fd >= 0 && read_from(*fd, fd == &pipes.out) > 0) {
    }
    if (*fd >= 0)
      close(*fd);
  }
  if (!limits.check.empty()) {
    const std::string note = child_note(end);
    if (!note.empty())
      add_to_next_finding(limits.check, note);
  }
  return end;
}

} // namespace

std::optional<ChildEnd> run_in_child(const ChildLimits &limits,
                                     const std::function<void(int out)> &body) {
  // Whatever a child starts and leaves comes to the check, to be killed.
  static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)subreaper;
  int answer[2];
  int printed[2];
  if (pipe2(answer, O_CLOEXEC) != 0)
    return std::nullopt;
  if (pipe2(printed, O_CLOEXEC) != 0) {
    const int e = errno;
    close(answer[0]);
    close(answer[1]);
    errno = e;
    return std::nullopt;
  }
  (void)std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    for (const int fd : {answer[0], answer[1], printed[0], printed[1]})
      close(fd);
    errno = e;
    return std::nullopt;
  }
  if (pid == 0) {
    close(answer[0]);
    close(printed[0]);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0)
      (void)dup2(null, STDIN_FILENO);
    (void)dup2(printed[1], STDOUT_FILENO);
    (void)dup2(printed[1], STDERR_FILENO);
    body(answer[1]);
    _exit(0);
  }
  close(answer[1]);
  close(printed[1]);
  return wait_child(pid, Pipes{answer[0], printed[0]}, limits);
}

std::string child_note(const ChildEnd &end) {
  std::vector<std::string> parts;
  if (end.printed_bytes != 0) {
    std::string text = "the child printed \"" + end.printed + "\"";
    if (end.printed_bytes > end.printed.size())
      text += " and " + std::to_string(end.printed_bytes - end.printed.size()) +
              " bytes more";
    parts.push_back(text);
  }
  if (end.leftovers != 0)
    parts.push_back("it left " + std::to_string(end.leftovers) +
                    (end.leftovers == 1 ? " process" : " processes") +
                    " running, which the check killed");
  return parts.empty() ? "" : " (" + join(parts, "; ") + ")";
}

} // namespace qrl_check
