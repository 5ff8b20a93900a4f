// Runs the stand-in agent for tests and reads its records.
#include "agent_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// remove deletes files and empty directories alike, so one callback serves for both; a nonzero
// result ends the walk.
int remove_entry(const char *path, const struct stat *, int, FTW *) {
  return remove(path);
}

// A small reader for the flat objects the agent writes: string, integer,
// boolean and integer-array values.
class LineParser {
public:
  explicit LineParser(const std::string &s) : s_(s) {}

  // Accepts exactly one object with no whitespace between tokens. Anything after the closing brace
  // fails, and so does a comma with no key behind it.
  bool parse(Record *r) {
    if (!eat('{')) {
      return false;
    }
    if (eat('}')) {
      return at_end();
    }
    do {
      std::string key;
      if (!string(&key) || !eat(':') || !value(key, r)) {
        return false;
      }
    } while (eat(','));
    return eat('}') && at_end();
  }

private:
  bool at_end() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Appends the unescaped text to out, so out should be empty at the start; on failure it may hold
  // part of the string. Short escapes such as \n are refused.
  bool string(std::string *out) {
    if (!eat('"')) {
      return false;
    }
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) {
          return false;
        }
        c = s_[i_++];
        if (c == 'u') {
          if (i_ + 4 > s_.size()) {
            return false;
          }
          const unsigned long cp =
              std::strtoul(s_.substr(i_, 4).c_str(), nullptr, 16);
          i_ += 4;
          if (cp > 0xFF) {
            return false; // the agent escapes single bytes only
          }
          c = static_cast<char>(cp);
        } else if (c != '"' && c != '\\' && c != '/') {
          return false;
        }
      }
      out->push_back(c);
    }
    return eat('"');
  }
  bool integer(int64_t *out) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') {
      ++i_;
    }
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
    }
    if (i_ == start) {
      return false;
    }
    *out = std::strtoll(s_.substr(start, i_ - start).c_str(), nullptr, 10);
    return true;
  }
  bool boolean(bool *out) {
    // compare throws if its start lies beyond the end of the string; i_ can reach s_.size() but
    // not pass it, so cut-off input simply fails to match.
    if (s_.compare(i_, 4, "true") == 0) {
      i_ += 4;
      *out = true;
      return true;
    }
    if (s_.compare(i_, 5, "false") == 0) {
      i_ += 5;
      *out = false;
      return true;
    }
    return false;
  }
  // The key decides which type is expected. A key that is not known here fails the whole line, so
  // a field added to the agent's records must be added here and to Record too.
  bool value(const std::string &key, Record *r) {
    int64_t n = 0;
    if (key == "client") {
      return string(&r->client);
    }
    if (key == "time") {
      return string(&r->time);
    }
    if (key == "sha256") {
      return string(&r->sha256);
    }
    if (key == "pac_parses") {
      return boolean(&r->pac_parses);
    }
    if (key == "buffer_types") {
      if (!eat('[')) {
        return false;
      }
      if (eat(']')) {
        return true;
      }
      do {
        if (!integer(&n)) {
          return false;
        }
        r->buffer_types.push_back(static_cast<uint32_t>(n));
      } while (eat(','));
      return eat(']');
    }
    if (!integer(&n)) {
      return false;
    }
    if (key == "seq") {
      r->seq = static_cast<uint64_t>(n);
    } else if (key == "authtime") {
      r->authtime = n;
    } else if (key == "endtime") {
      r->endtime = n;
    } else if (key == "pac_size") {
      r->pac_size = static_cast<uint64_t>(n);
    } else if (key == "peer_pid") {
      r->peer_pid = n;
    } else if (key == "peer_uid") {
      r->peer_uid = n;
    } else {
      return false;
    }
    return true;
  }

  // Refers to the caller's string, which must outlive the parser.
  const std::string &s_;
  size_t i_ = 0;
};

// Starts args[0] with its output going to the two files and returns the child's pid, which the
// caller must reap. argv is built before the fork, so the child only has to redirect and exec. Its
// pointers lead into args, whose strings stay in place until then.
pid_t spawn(const std::vector<std::string> &args, const std::string &out,
            const std::string &err) {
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
    // dup2 clears the close-on-exec flag on descriptors 1 and 2, so they survive the exec while o
    // and e close by themselves.
    if (dup2(o, 1) < 0 || dup2(e, 2) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
    // sees 127 for a failed exec and 126 for a failed redirection.
    _exit(127);
  }
  close(o);
  close(e);
  return pid;
}

// Signals are mapped as shells do it: a child ended by SIGKILL (9) gives 137. The result is never
// negative, which lets stop take a status_ of 0 or more to mean already reaped.
int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + WTERMSIG(status);
}

} // namespace

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char name[] = "/tmp/qrl_agent_XXXXXX";
  if (mkdtemp(name) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") +
                             std::strerror(errno));
  }
  path_ = name;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, so it is empty when remove reaches it.
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as an empty string, so the polling loops treat it as no
// output yet.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parse_record(const std::string &line, Record *out) {
  // Parsed into a local record, so out keeps its old value if the line is bad.
  Record r;
  if (!LineParser(line).parse(&r)) {
    return false;
  }
  *out = r;
  return true;
}

std::vector<Record> read_records(const std::string &path) {
  std::vector<Record> records;
  const std::string text = read_file(path);
  size_t start = 0;
  // Only text ended by a newline counts. A last line that the agent is still writing is left out
  // and picked up by a later read.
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

std::string agent_binary() { return QRL_STANDIN_AGENT_PATH; }

// Returns once the agent has printed its ready line. If this constructor throws, the destructor
// does not run, so both failure paths make sure that the child has been reaped first.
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

// Running out of time is not an error here: the caller gets the records found so far and must
// check how many there are. The file is read at least once, even with a timeout of 0.
std::vector<Record> AgentProcess::wait_for_records(size_t n,
                                                   int timeout_ms) const {
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<Record> r = records();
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
  // Once the child is reaped its pid may belong to another process, so no further signal is sent.
  // Later calls, including the destructor's, return the first status.
  if (status_ >= 0 || pid_ <= 0) {
    return status_;
  }
  kill(pid_, sig);
  int status = 0;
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
      // On a timeout the child is killed and reaped, and result.status keeps the value RunResult
      // starts with. Either way the files are read after the child has ended.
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
