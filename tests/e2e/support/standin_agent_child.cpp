// The stand-in directory agent as a child process, and its records.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "paths.h"
#include "standin_agent_child.h"

namespace qrl_e2e {

std::string pac_digest(const Bytes &pac) {
  TempDir dir("qrl-digest");
  const std::string file = dir / "pac";
  write_file(file, std::string(pac.begin(), pac.end()));
  const std::vector<std::string> argv = {"sha256sum", file};
  const CommandResult r = run_command(argv);
  if (!r.ok())
    throw std::runtime_error("sha256sum failed: " + r.describe(argv));
  // sha256sum prints the digest, then a space and the file name, so the text before the first
  // space is the digest.
  return r.output.substr(0, r.output.find(' '));
}

namespace {

// Lets every user enter and read (not write) a directory of root's.
void open_to_everyone(const std::string &dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

} // namespace

Agent::Agent()
    : socket_dir_(std::make_unique<TempDir>("qrl-agent-socket")),
      socket_(*socket_dir_ / "kvex.sock"), records_(dir_ / "records.jsonl") {
  // Only the socket's directory is opened to other users; the records and PACs live apart from it
  // in dir_.
  open_to_everyone(socket_dir_->path());
}

// With a path from the caller, socket_dir_ stays null: the directory must already exist and admit
// the clients.
Agent::Agent(std::string socket_path)
    : socket_(std::move(socket_path)), records_(dir_ / "records.jsonl") {}

Agent::~Agent() { stop(); }

// Does nothing while the child is running, so extra_args given then are ignored.
void Agent::start(const std::vector<std::string> &extra_args) {
  if (process_.running())
    return;
  std::vector<std::string> argv = {agent_path(), "--socket", socket_,
                                   "--records",  records_,   "--pac-dir",
                                   dir_ / "pacs"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = Process(argv, dir_ / "agent.out");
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

int Agent::stop(int sig) { return process_.stop(sig); }

// The file is named by sequence number: seq 3 reads pacs/3.pac.
Bytes Agent::received_pac(uint64_t seq) const {
  const std::string pac =
      read_file(dir_ / ("pacs/" + std::to_string(seq) + ".pac"));
  return Bytes(pac.begin(), pac.end());
}

void Agent::point_clients_here() const {
  setenv("QRL_KVEX_SOCKET", socket_.c_str(), 1);
}

// Running out of time is no error: the result may hold fewer than n records, so the caller must
// check its size.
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

// Sleeps the full time, unlike wait_for_records, so that a surplus record has time to show up.
std::vector<AgentRecord> Agent::records_after(int settle_ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  return records();
}

} // namespace qrl_e2e
