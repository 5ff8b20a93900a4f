// Temp dirs, files, child processes and loopback ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pid_namespace.h"
#include "process.h"

// Runs child programs in two ways: Process keeps a long-lived server with its output in a file,
// and run_command feeds a short one its input, collects its output and enforces a time limit. Both
// build ExecArgs first, fork through detail::fork_child and let exec_child wire the descriptors,
// so what can throw or allocate happens before the fork. Exit statuses stay in waitpid's raw form,
// with -1 for none. The port helpers find a port free for TCP and UDP and watch /proc/net until a
// server listens there.
extern char **environ;

namespace qrl_e2e {

using qrl_posix::errno_text;

namespace {

// argv and envp arrays for execve, built before fork so that the child only
// calls async-signal-safe functions.
struct ExecArgs {
  // Owns the characters that argv and envp point to. Copying an ExecArgs would leave the copy's
  // pointers aimed at the original, so callers keep one local object across the fork.
  std::vector<std::string> storage;
  std::vector<char *> argv;
  std::vector<char *> envp;
  std::string program;
  std::string exec_error; // written by the child when execve fails
  std::string proc_error; // when it cannot have a /proc of its own

  ExecArgs(const std::vector<std::string> &args,
           const std::vector<std::string> &extra_env) {
    if (args.empty())
      throw std::runtime_error("no program to start");
    // Only program becomes the resolved path; argv[0] stays as the caller wrote it. The search
    // uses this process's PATH, even if extra_env sets another.
    program = args[0];
    if (program.find('/') == std::string::npos)
      program = find_in_path(program);
    exec_error = "cannot execute " + program + "\n";
    proc_error = "cannot mount a /proc of the private PID namespace for " +
                 program + "\n";
    // An inherited variable is dropped when extra_env names it: X=1 inherited and X=2 given leave
    // only X=2. With both present, a child's getenv would usually find the inherited one first.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto &x : extra_env)
        replaced = replaced || x.substr(0, x.find('=')) == name;
      if (!replaced)
        env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    storage.reserve(args.size() + env.size());
    for (const auto &a : args)
      storage.push_back(a);
    for (const auto &e : env)
      storage.push_back(e);
    // Pointers are taken only once storage is full, because a short string keeps its characters
    // inside the object and would move if the vector grew. With 3 arguments, entries 0 to 2 go to
    // argv and the rest to envp.
    for (size_t i = 0; i < args.size(); ++i)
      argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (size_t i = args.size(); i < storage.size(); ++i)
      envp.push_back(storage[i].data());
    envp.push_back(nullptr);
  }

  // The caller's PATH comes first and the first executable match wins. Empty entries, which a
  // shell takes as the current directory, are skipped.
  static std::string find_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The Kerberos server tools live in sbin, which a plain user's PATH
    // may lack.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
      if (dir.empty())
        continue;
      std::string candidate = dir;
      candidate += "/";
      candidate += name;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    throw std::runtime_error("program '" + name +
                             "' not found in PATH: install the package that "
                             "provides it (./run install-deps)");
  }
};

// In the child after fork: wire fds 0, 1, 2 and exec. Never returns. The
// child gets SIGTERM when the thread that started it ends, so that a KDC or
// agent does not outlive a test process that was killed.
[[noreturn]] void exec_child(const ExecArgs &args, int in_fd, int out_fd,
                             pid_t parent) {
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  // In a private PID namespace the parent is outside it and shows as 0; a
  // child whose parent already died has been given to an init (pid 1 in the
  // namespace, or the host's).
  const pid_t seen_parent = getppid();
  // The check must follow the prctl: a parent that died before it sends no signal, and only the
  // changed parent pid shows that.
  if (seen_parent != parent && seen_parent != 0)
    _exit(127);
  if (!detail::give_child_its_proc()) {
    (void)!write(2, args.proc_error.data(), args.proc_error.size());
    _exit(127);
  }
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec. Output and errors
  // share one open file and stay in the order written.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  // This also drops descriptors that were opened without close-on-exec. It has to come after the
  // dup2 calls, which still need in_fd and out_fd.
  close_range(3, ~0U, 0);
  // The test process may block or ignore signals; the child starts clean.
  sigset_t none;
  // A blocked mask survives execve: with SIGTERM or SIGINT left blocked, stop() could end the
  // child only by SIGKILL after its timeout.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)signal(SIGPIPE, SIG_DFL);
  // execve returns only on failure. The message then goes to the redirected descriptor 2, so the
  // caller finds it in the output next to exit status 127.
  execve(args.program.c_str(), args.argv.data(), args.envp.data());
  (void)!write(2, args.exec_error.data(), args.exec_error.size());
  _exit(127);
}

} // namespace

// --- Files ------------------------------------------------------------------

void SavedEnv::set(const char *name, const std::optional<std::string> &value) {
  // Only the first set of a name records the old value: with A=1, setting 2 and then 3 still
  // restores 1. nullopt records that the variable was unset, which differs from empty.
  const bool saved =
      std::any_of(saved_.begin(), saved_.end(),
                  [&](const auto &s) { return s.first == name; });
  if (!saved) {
    const char *old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old)
                                             : std::nullopt);
  }
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Clearing the list makes a second restore do nothing and lets a later set record afresh.
void SavedEnv::restore() {
  for (const auto &[name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  saved_.clear();
}

// A file that cannot be opened reads as an empty string, not an error, so callers can quote a log
// that may not exist yet.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the old content. The flush comes before the check, so a failed open and a full disk
// both throw here instead of being lost in the destructor.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush())
    throw std::runtime_error("cannot write " + path);
}

// Counts from an arbitrary start and does not follow changes of the system time, so only
// differences between two values mean anything.
double now_ms() {
  using std::chrono::duration;
  using std::chrono::steady_clock;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch())
      .count();
}

// --- Process -----------------------------------------------------------------

Process::Process(const std::vector<std::string> &argv,
                 const std::string &output_path,
                 const std::vector<std::string> &extra_env)
    : output_path_(output_path) {
  // A missing program throws here, before any descriptor is open or a child exists, so nothing
  // needs undoing.
  const ExecArgs args(argv, extra_env);
  // Appending keeps the log of an earlier run under the same path.
  const int out = open(output_path.c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0)
    throw std::runtime_error(errno_text("cannot open " + output_path));
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = detail::fork_child();
  if (pid == 0)
    exec_child(args, in, out, parent);
  // The close calls may overwrite errno, and the message below needs the one from the fork.
  const int fork_errno = errno;
  close(out);
  close(in);
  if (pid < 0) {
    errno = fork_errno;
    throw std::runtime_error(errno_text("cannot start " + argv[0]));
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_ > 0 && !status_)
    stop();
}

// Exactly one object may own the child: without the reset to -1, the moved-from object's
// destructor would stop it.
Process::Process(Process &&other) noexcept
    : pid_(other.pid_), status_(other.status_),
      output_path_(std::move(other.output_path_)) {
  other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_)
      stop();
    pid_ = other.pid_;
    status_ = other.status_;
    output_path_ = std::move(other.output_path_);
    other.pid_ = -1;
  }
  return *this;
}

// Asking also reaps: once this returns false for an ended child, its status is stored and the pid
// is not used again.
bool Process::running() { return pid_ > 0 && !wait(0); }

// Returns the raw waitpid status, or nullopt while the child still runs or if there is none. A
// timeout of 0 checks once. If waitpid fails, as when the child was reaped elsewhere, -1 is stored
// so that later calls do not try again.
std::optional<int> Process::wait(int timeout_ms) {
  if (pid_ <= 0 || status_)
    return status_;
  const double deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (now_ms() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Process::stop(int sig, int timeout_ms) {
  if (pid_ <= 0)
    return -1;
  // A reaped child gets no signal, since its pid may by now belong to another process.
  if (!status_) {
    kill(pid_, sig);
    if (!wait(timeout_ms)) {
      kill(pid_, SIGKILL);
      wait(5000);
    }
  }
  return status_.value_or(-1);
}

// --- run_command -------------------------------------------------------------

bool CommandResult::ok() const {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string
CommandResult::describe(const std::vector<std::string> &argv) const {
  std::string text;
  for (const auto &a : argv)
    text += (text.empty() ? "" : " ") + a;
  if (status < 0)
    text += ": killed after its time limit";
  else if (WIFEXITED(status))
    text += ": exit status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    text += ": killed by signal " + std::to_string(WTERMSIG(status));
  return text + "; output:\n" + output;
}

CommandResult run_command(const std::vector<std::string> &argv,
                          const std::string &input, int timeout_ms,
                          const std::vector<std::string> &extra_env) {
  const ExecArgs args(argv, extra_env);
  // Close-on-exec keeps a program started meanwhile by another thread from inheriting these ends
  // and holding the pipes open.
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(errno_text("pipe"));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(errno_text("pipe"));
  }
  CommandResult result;
  const double start = now_ms();
  const pid_t parent = getpid();
  const pid_t pid = detail::fork_child();
  if (pid == 0)
    exec_child(args, in_pipe[0], out_pipe[1], parent);
  // The parent must give up its copies of the child's ends: while it held the write end of
  // out_pipe, the read loop would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error(errno_text("cannot start " + argv[0]));
  }
  // Short inputs (passwords) fit in the pipe; the child may exit without
  // reading, so a failed write is not an error, and the SIGPIPE it raises
  // is taken here rather than ending this process.
  if (!input.empty()) {
    // A SIGPIPE from write goes to the calling thread, so blocking it there leaves it pending.
    // sigtimedwait then takes it without waiting, and this must precede restoring the mask, which
    // would otherwise deliver it.
    sigset_t pipe_signal;
    sigset_t old_mask;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
    (void)!write(in_pipe[1], input.data(), input.size());
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  // Gives the child end of input, which programs that read to the end, such as postgres --single,
  // wait for.
  close(in_pipe[1]);

  const double deadline = start + timeout_ms;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const double left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out_pipe[0], POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become a poll of 0 and spin until the deadline;
    // adding 1 makes it sleep 1 ms.
    const int r = poll(&p, 1, static_cast<int>(left) + 1);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    // End of file comes when the last copy of the write end closes, so a grandchild that keeps the
    // output open prolongs the loop up to the limit.
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0)
      break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.millis = now_ms() - start;
  // A timeout is stored as -1 rather than as the SIGKILL status, so describe() can tell it from a
  // kill by someone else.
  result.status = timed_out ? -1 : status;
  return result;
}

// --- Ports -------------------------------------------------------------------

namespace {

bool can_bind(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Whether /proc/net/FILE lists a socket on 127.0.0.1:port (or any address)
// in the given state (hex, as the kernel writes it; empty for any).
bool proc_net_has(const char *file, int port, const std::string &state) {
  std::ifstream in(std::string("/proc/net/") + file);
  std::string line;
  std::getline(in, line); // header
  // The kernel writes ports as four hex digits, so 5432 is looked up as 1538.
  char want[8];
  (void)std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string st;
    fields >> slot >> local >> remote >> st;
    const auto colon = local.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string addr = local.substr(0, colon);
    if (local.substr(colon + 1) != want)
      continue;
    if (addr != "0100007F" && addr != "00000000")
      continue;
    if (state.empty() || st == state)
      return true;
  }
  return false;
}

} // namespace

int free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    // Binding to port 0 lets the kernel choose a TCP port. This socket is closed before the two
    // probes, as the TCP one would otherwise fail against it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw std::runtime_error(errno_text("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port != 0 && can_bind(SOCK_DGRAM, port) && can_bind(SOCK_STREAM, port))
      return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1 for TCP and UDP");
}

// Reading /proc instead of connecting means the server sees no extra client. UDP has no listening
// state, so a bound socket in whatever state counts. The check runs at least once, even with a
// timeout of 0.
bool wait_for_listener(int port, bool udp, int timeout_ms) {
  const double deadline = now_ms() + timeout_ms;
  for (;;) {
    const bool tcp_up = proc_net_has("tcp", port, "0A"); // LISTEN
    const bool udp_up = !udp || proc_net_has("udp", port, "");
    if (tcp_up && udp_up)
      return true;
    if (now_ms() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace qrl_e2e
