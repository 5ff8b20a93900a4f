// The stand-in directory agent as a child process, and its records.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "e2e_support.h"

namespace qrl_e2e {

namespace {

// A reader for the one-line JSON objects the agent writes: flat fields whose
// values are strings, numbers, booleans, null or arrays of those.
class LineParser {
public:
  // Keeps a reference to the line, not a copy, so the string passed in must outlive the parser.
  explicit LineParser(const std::string &line) : s_(line) {}

  // Reads fields into the map until the closing brace. A name that appears twice keeps its last
  // value, and a comma must be followed by another field: string() rejects the brace in {"a":1,}.
  std::map<std::string, std::string> object() {
    std::map<std::string, std::string> fields;
    expect('{');
    skip_space();
    if (peek() == '}') {
      ++i_;
      return fields;
    }
    for (;;) {
      skip_space();
      std::string name = string();
      expect(':');
      fields[name] = value();
      skip_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      break;
    }
    skip_space();
    if (i_ != s_.size())
      error("text after the object");
    return fields;
  }

private:
  [[noreturn]] void error(const std::string &what) const {
    throw std::runtime_error("agent record is not the JSON expected (" + what +
                             " at offset " + std::to_string(i_) + "): " + s_);
  }
  // The '\0' at the end of the line equals none of the characters the callers compare with, so a
  // truncated record ends in error() instead of a read past the end.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' ||
                              s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c)
      error(std::string("expected '") + c + "'");
    ++i_;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (i_ >= s_.size())
        error("unterminated string");
      const char c = s_[i_++];
      if (c == '"')
        return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (i_ + 4 > s_.size())
          error("short \\u escape");
        const unsigned long cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
        i_ += 4;
        // The agent escapes single bytes this way; wider code points are
        // kept as UTF-8.
        if (cp < 0x100) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        error("bad escape");
      }
    }
  }

  // A scalar as text (strings unquoted), or an array in its JSON text.
  std::string value() {
    skip_space();
    const char c = peek();
    if (c == '"')
      return string();
    if (c == '[') {
      const size_t start = i_;
      ++i_;
      skip_space();
      if (peek() == ']') {
        ++i_;
        return s_.substr(start, i_ - start);
      }
      for (;;) {
        // This call only checks the element and moves i_ past it; its text is dropped. The array
        // is returned as a slice of the line, so [1, "a"] keeps its brackets, quotes and spaces.
        value();
        skip_space();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return s_.substr(start, i_ - start);
      }
    }
    const size_t start = i_;
    // Numbers, booleans and null are taken as written, without checking which they are; in
    // {"a":12} the run stops at the brace and gives "12".
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' &&
           s_[i_] != ' ')
      ++i_;
    if (i_ == start)
      error("missing value");
    return s_.substr(start, i_ - start);
  }

  const std::string &s_;
  size_t i_ = 0;
};

// A missing field reads as 0, the same as a written 0; a field that holds no number, such as null,
// makes std::stoll throw.
int64_t as_int(const std::map<std::string, std::string> &f,
               const std::string &name) {
  const auto it = f.find(name);
  if (it == f.end())
    return 0;
  return std::stoll(it->second);
}

std::string as_text(const std::map<std::string, std::string> &f,
                    const std::string &name) {
  const auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

} // namespace

AgentRecord parse_record(const std::string &line) {
  AgentRecord r;
  r.fields = LineParser(line).object();
  r.time = as_text(r.fields, "time");
  r.client = as_text(r.fields, "client");
  r.authtime = as_int(r.fields, "authtime");
  r.endtime = as_int(r.fields, "endtime");
  r.pac_size = static_cast<uint64_t>(as_int(r.fields, "pac_size"));
  r.digest = as_text(r.fields, "sha256");
  const std::string types = as_text(r.fields, "buffer_types");
  std::string number;
  // Picks the runs of digits out of the array's text: in "[1,10]" the comma stores 1 and the
  // closing bracket stores 10, so nothing is left to store after the loop.
  for (const char c : types) {
    if (c >= '0' && c <= '9') {
      number += c;
    } else if (!number.empty()) {
      r.buffer_types.push_back(static_cast<uint32_t>(std::stoul(number)));
      number.clear();
    }
  }
  return r;
}

std::vector<AgentRecord> read_records(const std::string &path) {
  std::vector<AgentRecord> out;
  std::ifstream in(path);
  std::string line;
  // A line still being written has no newline yet; it is left for later.
  while (std::getline(in, line)) {
    // getline sets eof when it stops at the end of the file instead of at a newline. Parsing such
    // a half-written record would throw. A file that does not exist yet gives no records.
    if (in.eof())
      break;
    if (!line.empty())
      out.push_back(parse_record(line));
  }
  return out;
}

std::string pac_digest(const Bytes &pac) {
  TempDir dir("qrl-digest");
  const std::string file = dir / "pac";
  write_file(file, std::string(pac.begin(), pac.end()));
  const std::vector<std::string> argv = {"sha256sum", file};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error("sha256sum failed: " + r.describe(argv));
  return r.output.substr(0, r.output.find(' '));
}

// Both paths are built from dir_, so dir_ must be declared before them in the class.
Agent::Agent()
    : socket_(dir_ / "kvex.sock"), records_(dir_ / "records.jsonl") {}

Agent::~Agent() { stop(); }

// Returns only once the agent has said that it listens, so a client started afterwards finds the
// socket. A call while it is already running does nothing.
void Agent::start() {
  if (process_.running())
    return;
  process_ = Process({agent_path(), "--socket", socket_, "--records", records_},
                     dir_ / "agent.out");
  const std::string ready = "listening on " + socket_;
  const double deadline = now_ms() + 10000;
  while (output().find(ready) == std::string::npos) {
    if (!process_.running())
      throw std::runtime_error("the stand-in agent " + agent_path() +
                               " exited before it listened; its output:\n" +
                               output());
    if (now_ms() > deadline)
      throw std::runtime_error("the stand-in agent printed no '" + ready +
                               "' within 10 s; its output:\n" + output());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Agent::stop() { return process_.stop(); }

// Changes this process's environment, so only children started afterwards inherit the socket path;
// a later call for another agent replaces it.
void Agent::point_clients_here() const {
  setenv("QRL_KVEX_SOCKET", socket_.c_str(), 1);
}

// Can return fewer than n records, when time runs out, or more, so callers must check the size.
// The records are read before the clock is checked, so even a timeout of 0 reads once.
std::vector<AgentRecord> Agent::wait_for_records(size_t n,
                                                 int timeout_ms) const {
  const double deadline = now_ms() + timeout_ms;
  for (;;) {
    std::vector<AgentRecord> r = records();
    if (r.size() >= n || now_ms() > deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// For showing that nothing arrives: wait_for_records with n = 0 would return at its first read,
// while this gives a late record settle_ms to appear.
std::vector<AgentRecord> Agent::records_after(int settle_ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  return records();
}

} // namespace qrl_e2e
