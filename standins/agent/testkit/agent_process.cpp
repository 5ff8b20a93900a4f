// Runs the stand-in agent for tests and reads its records.
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qrl_agent_test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts args[0] with stdout and stderr sent to the two files and returns the child's pid without
// waiting, so the caller has to reap it. args[0] must be a path, since execv does no PATH search.
pid_t spawn(const std::vector<std::string> &args, const std::string &out,
            const std::string &err) {
  // The argument vector is built before fork, so the child allocates nothing between fork and
  // execv. Its pointers borrow from args, which outlives the call.
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  // Truncated here, before the child exists, so that a ready line left by
  // an earlier agent in the same directory is never taken for this one's.
  const int o =
      open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e =
      open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o < 0 || e < 0) {
    throw std::runtime_error("cannot create " + out + " or " + err + ": " +
                             std::strerror(errno));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork failed: ") +
                             std::strerror(errno));
  }
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive execv
    // while o and e do not. The child leaves through _exit, which skips the parent's atexit
    // handlers and its copied stdio buffers.
    if (dup2(o, 1) < 0 || dup2(e, 2) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(o);
  close(e);
  return pid;
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137. The result is not negative, which leaves -1 free to mean "not ended" in status_.
int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

} // namespace

// A file that cannot be opened gives an empty string and no error, so callers can poll a path
// before anything is in it.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parse_record(const std::string &line, Record *out) {
  // Exactly the fields the agent writes, each of its own type (pac_saved
  // only with --pac-dir); anything else is not a record.
  static const std::vector<std::string> kFields = {
      "seq",        "time",         "client", "authtime", "endtime", "pac_size",
      "pac_parses", "buffer_types", "sha256", "peer_pid", "peer_uid"};
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() ||
      j.size() != kFields.size() + (j.contains("pac_saved") ? 1 : 0)) {
    return false;
  }
  for (const std::string &f : kFields) {
    if (!j.contains(f)) {
      return false;
    }
  }
  try {
    Record r;
    auto unsigned_number = [&j](const char *key) {
      if (!j.at(key).is_number_unsigned()) {
        throw std::runtime_error(key);
      }
      return j.at(key).get<uint64_t>();
    };
    auto integer = [&j](const char *key) {
      if (!j.at(key).is_number_integer()) {
        throw std::runtime_error(key);
      }
      return j.at(key).get<int64_t>();
    };
    r.seq = unsigned_number("seq");
    r.time = j.at("time").get<std::string>();
    r.client = j.at("client").get<std::string>();
    r.authtime = integer("authtime");
    r.endtime = integer("endtime");
    r.pac_size = unsigned_number("pac_size");
    r.pac_parses = j.at("pac_parses").get<bool>();
    for (const nlohmann::json &t : j.at("buffer_types")) {
      if (!t.is_number_unsigned()) {
        return false;
      }
      r.buffer_types.push_back(t.get<uint32_t>());
    }
    r.sha256 = j.at("sha256").get<std::string>();
    r.peer_pid = integer("peer_pid");
    r.peer_uid = integer("peer_uid");
    if (j.contains("pac_saved")) {
      r.pac_saved = j.at("pac_saved").get<bool>();
    }
    *out = r;
    return true;
  } catch (const std::exception &) {
    return false; // a field of the wrong type
  }
}

std::vector<Record> read_records(const std::string &path) {
  std::vector<Record> records;
  const std::string text = read_file(path);
  size_t start = 0;
  // Only text that ends in a newline is taken, so a last line the agent is still writing waits for
  // the next read. A complete line that does not parse throws.
  for (size_t nl = text.find('\n'); nl != std::string::npos;
       start = nl + 1, nl = text.find('\n', start)) {
    Record r;
    if (!parse_record(text.substr(start, nl - start), &r)) {
      throw std::runtime_error("not a records line in " + path + ": " +
                               text.substr(start, nl - start));
    }
    records.push_back(r);
  }
  return records;
}

std::string agent_binary() {
  const char *other = std::getenv("QRL_TEST_AGENT");
  return other != nullptr && *other != '\0' ? other : QRL_STANDIN_AGENT_PATH;
}

AgentProcess::AgentProcess(const std::string &dir,
                           const std::vector<std::string> &extra_args,
                           const std::string &socket_path)
    : socket_(socket_path.empty() ? dir + "/kvex.sock" : socket_path),
      records_(dir + "/records.jsonl"), out_(dir + "/agent.out"),
      err_(dir + "/agent.err") {
  std::vector<std::string> args = {agent_binary(), "--socket", socket_,
                                   "--records", records_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(args, out_, err_);
  const std::string ready = "qrl_standin_agent: listening on " + socket_;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  // Each round also looks for the child's death, so an early exit is reported at once and not
  // after 20 s. The destructor does not run when a constructor throws, so both failure paths reap
  // the child themselves: here through waitpid, below through stop.
  while (stdout_text().find(ready) == std::string::npos) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode_status(status);
      throw std::runtime_error("qrl_standin_agent did not start (status " +
                               std::to_string(status_) + "): " + stderr_text());
    }
    if (Clock::now() > give_up) {
      stop(SIGKILL);
      throw std::runtime_error(
          "qrl_standin_agent printed no ready line within 20 s: " +
          stderr_text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

AgentProcess::~AgentProcess() { stop(SIGTERM); }

std::string AgentProcess::stdout_text() const { return read_file(out_); }
std::string AgentProcess::stderr_text() const { return read_file(err_); }

std::vector<Record> AgentProcess::wait_for_records(size_t n,
                                                   int timeout_ms) const {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<Record> r = records();
    // The file is read before the clock is checked, so even a timeout of 0 gets one look. On
    // timeout the result holds fewer than n records, and the caller has to check its size.
    if (r.size() >= n || Clock::now() > give_up) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool AgentProcess::wait_for_stderr(const std::string &needle,
                                   int timeout_ms) const {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (stderr_text().find(needle) != std::string::npos) {
      return true;
    }
    if (Clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int AgentProcess::stop(int sig) {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // neither the signal nor the wait is repeated.
  if (status_ >= 0 || pid_ <= 0) {
    return status_;
  }
  kill(pid_, sig);
  int status = 0;
  // A signal handled in this process can interrupt the wait; without the retry, status would still
  // be 0 and read as a clean exit.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_status(status);
  return status_;
}

RunResult run_agent_once(const std::string &dir,
                         const std::vector<std::string> &args, int timeout_ms) {
  std::vector<std::string> argv = {agent_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir + "/once.out";
  const std::string err = dir + "/once.err";
  const pid_t pid = spawn(argv, out, err);
  RunResult result;
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.status = decode_status(status);
      break;
    }
    if (Clock::now() > give_up) {
      // result.status keeps its initial -1 here, which tells a timeout from an exit. The killed
      // child is still reaped, and the output files are read only after it has ended.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.err = read_file(err);
  result.out = read_file(out);
  return result;
}

} // namespace qrl_agent_test
