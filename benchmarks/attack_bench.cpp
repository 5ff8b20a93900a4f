// qrl_bench_attacks: root's sessions while a local user attacks the agent,
// for several agent binaries (before and after a change), as one table. As
// root: the attackers drop to other users. See benchmarks/README.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "attacks.h"

namespace {

using qrl_agent_test::AttackKind;

constexpr const char *kUsage =
    "usage: qrl_bench_attacks --agent NAME=AGENT... [--sessions N]\n"
    "                         [--procs N] [--only TEXT]\n"
    "  AGENT: a qrl_standin_agent binary, NAME its column in the table\n"
    "  (--before AGENT and --after AGENT name two); run_attack_bench.sh\n"
    "  builds the ones before from commits. N sessions as root (default\n"
    "  300, one every 10 ms, the library's 250 ms deadline; as other\n"
    "  allowed users too under some) under each attack, made by --procs\n"
    "  processes (default 4; as many burn CPU beside a flood; four\n"
    "  colluding users of a group), for each agent in the order given,\n"
    "  then how long each takes to stop under a refused user's flood.\n"
    "  --only TEXT: only the rows whose attack or whose sessions hold TEXT\n"
    "  (repeatable), and no stop\n";

// One line of the final table: one attack, one victim and one agent. The strings are the row's own
// copies, so it outlives the agent and the attack it describes.
struct Row {
  std::string attack;
  std::string victim;
  std::string agent;
  qrl_agent_test::SessionFigures f;
};

} // namespace

int main(int argc, char **argv) {
  std::vector<std::pair<std::string, std::string>> agents; // name, binary
  int sessions = 300;
  int procs = 4;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const std::string value = argv[i + 1];
    if (a == "--before" || a == "--after") {
      agents.emplace_back(a.substr(2), value);
    } else if (a == "--agent" && value.find('=') != std::string::npos) {
      agents.emplace_back(value.substr(0, value.find('=')),
                          value.substr(value.find('=') + 1));
    } else if (a == "--sessions") {
      sessions = std::atoi(argv[i + 1]);
    } else if (a == "--procs") {
      procs = std::atoi(argv[i + 1]);
    } else if (a == "--only") {
      only.push_back(value);
    } else {
      (void)std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (agents.empty() || sessions <= 0 || procs <= 0) {
    (void)std::fputs(kUsage, stderr);
    return 2;
  }
  if (geteuid() != 0) {
    (void)std::fputs("qrl_bench_attacks: needs root: the attacking processes "
                     "drop to other users\n",
                     stderr);
    return 77;
  }
  // The attack, and whose sessions are timed: root's, or those of another
  // user allowed by name (kVictimUid) or by group (kGroupVictimUid); the
  // agent's extra arguments, and the pause of each session between its
  // open and its send.
  struct Kind {
    AttackKind attack;
    uid_t victim;
    gid_t victim_gid;
    std::vector<std::string> args;
    int pause_ms;
    // Victim processes at once, each with crowd_sessions sessions (0: one
    // process, --sessions).
    int crowd = 0;
  };
  // Root's sessions past its reserved slots: 64 processes at once, 25
  // sessions each, pausing 50 ms.
  constexpr int kCrowd = 64;
  constexpr int kCrowdSessions = 25;
  using qrl_agent_test::group_args;
  using qrl_agent_test::kGroupVictimUid;
  using qrl_agent_test::kVictimUid;
  const std::vector<std::string> small = {"--max-connections", "8"};
  const std::vector<Kind> kinds = {
      {AttackKind::None, 0, 0, {}, 0},
      {AttackKind::RefusedFlood, 0, 0, {}, 0},
      {AttackKind::RefusedFloodAndBurn, 0, 0, {}, 0},
      {AttackKind::AllowedFlood, 0, 0, {}, 0},
      {AttackKind::AllowedFlood, kVictimUid, kVictimUid, {}, 0},
      {AttackKind::AllowedIdle, 0, 0, {}, 0},
      {AttackKind::AllowedTrickle, 0, 0, {}, 0},
      {AttackKind::AllowedJunk, 0, 0, {}, 0},
      {AttackKind::GroupCollusion, 0, 0, group_args(), 0},
      {AttackKind::GroupCollusion, kVictimUid, kVictimUid, group_args(), 0},
      {AttackKind::GroupCollusion, kGroupVictimUid, qrl_agent_test::kAllowedGid,
       group_args(), 0},
      {AttackKind::RootChurn, 0, 0, small, 150},
      {AttackKind::RootChurn, kVictimUid, kVictimUid, small, 150},
      {AttackKind::PoolSilent, kGroupVictimUid, qrl_agent_test::kAllowedGid,
       group_args(), 0},
      {AttackKind::PoolEvery240, kGroupVictimUid, qrl_agent_test::kAllowedGid,
       group_args(), 0},
      {AttackKind::PoolMidFrame, kGroupVictimUid, qrl_agent_test::kAllowedGid,
       group_args(), 0},
      {AttackKind::OneUserMidFrame, kGroupVictimUid,
       qrl_agent_test::kAllowedGid, qrl_agent_test::third_user_args(), 0},
      {AttackKind::None, 0, 0, group_args(), 50, kCrowd},
      {AttackKind::PoolSilent, 0, 0, group_args(), 50, kCrowd},
      {AttackKind::PoolMidFrame, 0, 0, group_args(), 50, kCrowd}};
  std::vector<Row> rows;
  // How long each agent takes to stop under a refused user's connect flood.
  std::vector<std::pair<std::string, qrl_agent_test::AgentUnderAttack::Stopped>>
      stops;
  try {
    for (const Kind &k : kinds) {
      std::string attack_text = qrl_agent_test::attack_name(k.attack);
      std::string victim = qrl_agent_test::victim_name(k.victim);
      if (k.crowd > 0) {
        victim += ", " + std::to_string(k.crowd) + " processes at once, " +
                  std::to_string(kCrowdSessions) + " sessions each pausing " +
                  std::to_string(k.pause_ms) + " ms";
      } else if (k.pause_ms > 0) {
        attack_text += " (--max-connections 8), sessions pausing " +
                       std::to_string(k.pause_ms) + " ms";
      }
      if (!only.empty() &&
          std::none_of(only.begin(), only.end(), [&](const std::string &t) {
            return attack_text.find(t) != std::string::npos ||
                   victim.find(t) != std::string::npos;
          })) {
        continue;
      }
      for (const auto &[name, binary] : agents) {
        const qrl_agent_test::TempDir dir;
        chmod(dir.path().c_str(), 0755);
        // Only the junk attack is about a slow stderr: 1 MB/s.
        const long rate = k.attack == AttackKind::AllowedJunk ? 1000000 : -1;
        std::unique_ptr<qrl_agent_test::AgentUnderAttack> started;
        try {
          started = std::make_unique<qrl_agent_test::AgentUnderAttack>(
              binary, dir.path(), k.args, rate);
        } catch (const std::exception &e) {
          // An older agent without an option a row needs.
          (void)std::fprintf(stderr, "  skipped for %s: %s\n", name.c_str(),
                             e.what());
          continue;
        }
        const qrl_agent_test::AgentUnderAttack &agent = *started;
        // The colluders are four users, as many as the default shares fill.
        const qrl_agent_test::Attack attack(
            k.attack, agent.socket_path(),
            k.attack == AttackKind::GroupCollusion ? 4 : procs);
        rows.push_back(
            {attack_text, victim, name,
             k.crowd > 0
                 ? qrl_agent_test::sessions_in_processes(
                       k.crowd, k.victim, agent.socket_path(), kCrowdSessions,
                       10, 250, k.pause_ms, k.victim_gid)
                 : qrl_agent_test::sessions_as(k.victim, agent.socket_path(),
                                               sessions, 10, 250, k.pause_ms,
                                               k.victim_gid)});
        const Row &r = rows.back();
        (void)std::fprintf(stderr, "  %s, %s, %s: %d of %d\n", r.attack.c_str(),
                           r.victim.c_str(), name.c_str(), r.f.served,
                           r.f.tried);
      }
    }
    for (const auto &[name, binary] : agents) {
      if (!only.empty()) {
        break;
      }
      const qrl_agent_test::TempDir dir;
      chmod(dir.path().c_str(), 0755);
      qrl_agent_test::AgentUnderAttack agent(binary, dir.path(), {}, -1);
      const qrl_agent_test::Attack attack(AttackKind::RefusedFlood,
                                          agent.socket_path(), procs);
      stops.emplace_back(name, agent.stop(SIGTERM, 30000));
    }
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_attacks: %s\n", e.what());
    return 1;
  }
  std::printf("| attack | whose sessions | agent | sessions served | p50 | "
              "p99 |\n"
              "|---|---|---|---|---|---|\n");
  for (const Row &r : rows) {
    std::printf("| %s | %s | %s | %d of %d (%.0f %%) | %.2f ms | %.2f ms |\n",
                r.attack.c_str(), r.victim.c_str(), r.agent.c_str(), r.f.served,
                r.f.tried, 100.0 * r.f.served / r.f.tried, r.f.percentile(50),
                r.f.percentile(99));
  }
  if (!only.empty()) {
    return 0;
  }
  std::printf("\n| SIGTERM during a refused user's connect flood (%d "
              "processes) | agent | ended |\n|---|---|---|\n",
              procs);
  for (const auto &[name, s] : stops) {
    if (s.status < 0) {
      std::printf("| | %s | not within 30 s (killed) |\n", name.c_str());
    } else {
      std::printf("| | %s | after %.0f ms, exit status %d |\n", name.c_str(),
                  s.ms, s.status);
    }
  }
  return 0;
}
