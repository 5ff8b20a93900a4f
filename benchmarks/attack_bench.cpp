// qrl_bench_attacks: root's sessions while a local user attacks the agent,
// for several agent binaries (before and after a change), as one table. As
// root: the attackers drop to other users. See benchmarks/README.md.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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
    "                         [--procs N]\n"
    "  AGENT: a qrl_standin_agent binary, NAME its column in the table\n"
    "  (--before AGENT and --after AGENT name two); run_attack_bench.sh\n"
    "  builds the ones before from commits. N sessions as root (default\n"
    "  300, one every 10 ms, the library's 250 ms deadline; as another\n"
    "  allowed user too while the allowed user floods) under each\n"
    "  attack, made by --procs processes (default 4; as many burn CPU\n"
    "  beside a flood), for each agent in the order given\n";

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
  // Options are read in pairs of name and value, so a last argument without a partner is not
  // looked at. A lone --help therefore leaves agents empty and ends in the usage text below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const std::string value = argv[i + 1];
    if (a == "--before" || a == "--after") {
      // Dropping the two dashes gives the column name: --before becomes "before".
      agents.emplace_back(a.substr(2), value);
    } else if (a == "--agent" && value.find('=') != std::string::npos) {
      // The split is at the first equals sign, so new=/tmp/a=b gives the name "new" and the binary
      // "/tmp/a=b". A value with no equals sign falls through to the usage text.
      agents.emplace_back(value.substr(0, value.find('=')),
                          value.substr(value.find('=') + 1));
    } else if (a == "--sessions") {
      sessions = std::atoi(argv[i + 1]);
    } else if (a == "--procs") {
      procs = std::atoi(argv[i + 1]);
    } else {
      (void)std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so "--sessions abc" is turned away here as well.
  if (agents.empty() || sessions <= 0 || procs <= 0) {
    (void)std::fputs(kUsage, stderr);
    return 2;
  }
  if (geteuid() != 0) {
    (void)std::fputs("qrl_bench_attacks: needs root: the attacking processes "
                     "drop to other users\n",
                     stderr);
    // A status of its own, so that a caller can tell missing root from wrong usage (2) and from a
    // failed run (1).
    return 77;
  }
  // The attack, and whose sessions are timed: root's, or those of another
  // allowed user (not root, kVictimUid) while the allowed user floods.
  const std::vector<std::pair<AttackKind, uid_t>> kinds = {
      {AttackKind::None, 0},
      {AttackKind::RefusedFlood, 0},
      {AttackKind::RefusedFloodAndBurn, 0},
      {AttackKind::AllowedFlood, 0},
      {AttackKind::AllowedFlood, qrl_agent_test::kVictimUid},
      {AttackKind::AllowedIdle, 0},
      {AttackKind::AllowedTrickle, 0},
      {AttackKind::AllowedJunk, 0}};
  std::vector<Row> rows;
  try {
    // Attacks are the outer loop so that the agents' rows for one attack stand next to each other
    // in the table. Two agents give 16 rows.
    for (const auto &[kind, victim] : kinds) {
      for (const auto &[name, binary] : agents) {
        // Each row gets a new directory, agent and attack, so nothing carries over from the row
        // before. They are destroyed in reverse order: the attack ends first, then the agent, then
        // its directory goes.
        const qrl_agent_test::TempDir dir;
        // Users other than the owner must be able to enter the directory to reach a socket inside
        // it.
        chmod(dir.path().c_str(), 0755);
        // Only the junk attack is about a slow stderr: 1 MB/s.
        const long rate = kind == AttackKind::AllowedJunk ? 1000000 : -1;
        const qrl_agent_test::AgentUnderAttack agent(binary, dir.path(), {},
                                                     rate);
        const qrl_agent_test::Attack attack(kind, agent.socket_path(), procs);
        // The sessions run while the attack object is still alive. The last two arguments are the
        // 10 ms spacing and the 250 ms deadline that the usage text promises.
        rows.push_back({qrl_agent_test::attack_name(kind),
                        victim == 0
                            ? "root"
                            : "uid " + std::to_string(victim) + " (allowed)",
                        name,
                        qrl_agent_test::sessions_as(victim, agent.socket_path(),
                                                    sessions, 10, 250)});
        // Valid only until the next push_back, which may move the rows.
        const Row &r = rows.back();
        (void)std::fprintf(stderr, "  %s, %s, %s: %d of %d\n", r.attack.c_str(),
                           r.victim.c_str(), name.c_str(), r.f.served,
                           r.f.tried);
      }
    }
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_attacks: %s\n", e.what());
    // An exception in one run drops the rows gathered so far: the table is printed only when every
    // run has finished, though progress lines are already on stderr.
    return 1;
  }
  // Only the table goes to stdout, so it can be redirected without the progress lines.
  std::printf("| attack | whose sessions | agent | sessions served | p50 | "
              "p99 |\n"
              "|---|---|---|---|---|---|\n");
  for (const Row &r : rows) {
    // The 100.0 keeps the division in floating point: 297 served of 300 prints as 99 %.
    std::printf("| %s | %s | %s | %d of %d (%.0f %%) | %.2f ms | %.2f ms |\n",
                r.attack.c_str(), r.victim.c_str(), r.agent.c_str(), r.f.served,
                r.f.tried, 100.0 * r.f.served / r.f.tried, r.f.percentile(50),
                r.f.percentile(99));
  }
  return 0;
}
