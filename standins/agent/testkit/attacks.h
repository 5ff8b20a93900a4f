// Local users against the agent, for the attack test and the attack
// benchmark: an agent binary run with its stderr on a pipe read at a chosen
// rate, attacks run by child processes that drop to another user, and
// root's sessions timed through the client library meanwhile.
#ifndef QRL_AGENT_TESTKIT_ATTACKS_H
#define QRL_AGENT_TESTKIT_ATTACKS_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qrl_agent_test {

// A user refused by the agent (no such user on a Debian machine), and the
// one it is started to allow (www-data's uid on Debian).
inline constexpr uid_t kRefusedUid = 12345;
inline constexpr uid_t kAllowedUid = 33;
// Another allowed user (a number, allowed as it is), whose sessions are
// timed while kAllowedUid attacks.
inline constexpr uid_t kVictimUid = 12346;
// A group the agent is started to allow (--allow-group, with
// group_args()), and users in it (no such users on a Debian machine): the
// colluding attackers are the first ones, kGroupVictimUid the one whose
// sessions are timed.
inline constexpr gid_t kAllowedGid = 12370;
inline constexpr uid_t kGroupUidBase = 12360;
inline constexpr uid_t kGroupVictimUid = 12369;
// The agent's arguments that allow kAllowedGid.
std::vector<std::string> group_args();
// A third user allowed by name, so that the kept shares leave the pool one
// share (56 of 224) with third_user_args().
inline constexpr uid_t kThirdUid = 12347;
std::vector<std::string> third_user_args();

// binary run in dir (which must be reachable by the attackers: 0755) with
// --socket dir/kvex.sock --allow-user kAllowedUid --allow-user kVictimUid
// plus extra_args. Its
// stderr is a pipe that a thread reads at stderr_rate bytes a second (0:
// never read, so that it fills; -1: as fast as it comes); its stdout goes
// to dir/agent.out. Throws std::runtime_error when it does not start.
class AgentUnderAttack {
public:
  AgentUnderAttack(const std::string &binary, const std::string &dir,
                   const std::vector<std::string> &extra_args,
                   long stderr_rate);
  ~AgentUnderAttack();
  AgentUnderAttack(const AgentUnderAttack &) = delete;
  AgentUnderAttack &operator=(const AgentUnderAttack &) = delete;

  const std::string &socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }
  // Sends sig and waits up to timeout_ms for the agent to end (then kills
  // it): its exit status (128 + the signal that killed it; -1 when it had
  // to be killed) and how long it took. Later calls return the same.
  struct Stopped {
    int status = -1;
    double ms = 0;
  };
  Stopped stop(int sig, int timeout_ms);
  // Bytes the agent wrote on stderr so far (those read from the pipe).
  long stderr_bytes() const { return err_bytes_.load(); }

private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ended_ = false;
  Stopped stopped_;
  int err_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> err_bytes_{0};
  std::thread drain_;
};

enum class AttackKind {
  None,
  RefusedFlood,        // the refused user connects and closes, over and over
  RefusedFloodAndBurn, // the same, with the refused user also burning CPU
  AllowedFlood,        // the allowed user connects and closes, over and over
  AllowedIdle,         // the allowed user holds welcomed connections idle
  AllowedTrickle,      // the allowed user trickles its frames a byte at a time
  AllowedJunk,         // the allowed user sends frames that are not frames
  GroupCollusion,      // users allowed by group each hold a share, silent
  RootChurn,           // root's own sessions, back to back, take every slot
  // Two users allowed by group, holding 64 and 32 welcomed connections
  // (the pool, beside the shares kept for the two users allowed by name):
  PoolSilent,   // silent
  PoolEvery240, // a delivery every 240 ms on each
  PoolMidFrame, // each always in the middle of a frame (one every 0.8 s)
  // One user allowed by group holding 56 connections, the whole pool with
  // three users allowed by name (third_user_args()), each always in the
  // middle of a frame.
  OneUserMidFrame,
};
const char *attack_name(AttackKind kind);

// The attack's processes, dropped to their user, until the destructor.
// procs: attacking processes (and as many CPU burners).
class Attack {
public:
  Attack(AttackKind kind, const std::string &socket_path, int procs);
  ~Attack();
  Attack(const Attack &) = delete;
  Attack &operator=(const Attack &) = delete;

private:
  std::vector<pid_t> pids_;
};

// count sessions as root (open, a delivery of a 64-byte PAC, close) through
// the client library with its deadline at timeout_ms, one every
// interval_ms, pausing pause_ms between the open and the send (a process
// descheduled there); how many were served, and each one's time.
struct SessionFigures {
  int tried = 0;
  int served = 0;
  std::vector<double> ms; // every session's time, served or not
  double percentile(double p) const;
};
SessionFigures root_sessions(const std::string &socket_path, int count,
                             int interval_ms, int timeout_ms, int pause_ms = 0);
// The same sessions in a child process that drops to uid and gid (gid -1:
// the uid's number; root's own, in this process, when uid is 0).
SessionFigures sessions_as(uid_t uid, const std::string &socket_path, int count,
                           int interval_ms, int timeout_ms, int pause_ms = 0,
                           gid_t gid = static_cast<gid_t>(-1));
// The same sessions in each of procs child processes at once (dropped to
// uid and gid as above; root's when uid is 0), all their figures together.
SessionFigures sessions_in_processes(int procs, uid_t uid,
                                     const std::string &socket_path, int count,
                                     int interval_ms, int timeout_ms,
                                     int pause_ms = 0,
                                     gid_t gid = static_cast<gid_t>(-1));
// Whose sessions a table row times, for people: "root", "uid 12346 (allowed
// by name)".
std::string victim_name(uid_t uid);

} // namespace qrl_agent_test

#endif
