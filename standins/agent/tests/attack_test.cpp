// Local users against the agent, as its own process: while one of them
// floods it with connects (refused, with and without burning CPU; allowed)
// or holds, trickles or garbles connections (allowed, with the agent's stderr
// never read), every one of root's sessions is still served, and while the
// allowed user floods, so is every session of another allowed user. The
// deadline is generous (2 s, not the library's 250 ms), so that a slow machine
// does not fail the test; an agent that lets the attack through fails it all
// the same (root would wait for the 10 s idle timeout, or forever on a full
// stderr). The figures under the library's own deadline are the attack
// benchmark's (benchmarks/README.md).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent_process.h"
#include "attacks.h"
#include "test_env.h"

namespace {

using qrl_agent_test::Attack;
using qrl_agent_test::AttackKind;

class AgentUnderAttack : public ::testing::TestWithParam<AttackKind> {};

TEST_P(AgentUnderAttack, RootsSessionsAreAllServed) {
  QRL_SKIP_UNLESS_ROOT("attacking processes that run as other users");
  const qrl_agent_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // A stderr that nobody reads: once the pipe is full, a write would block.
  const long stderr_rate = GetParam() == AttackKind::AllowedJunk ? 0 : -1;
  const qrl_agent_test::AgentUnderAttack agent(qrl_agent_test::agent_binary(),
                                               dir.path(), {}, stderr_rate);
  const Attack attack(GetParam(), agent.socket_path(), 2);
  const qrl_agent_test::SessionFigures f =
      qrl_agent_test::root_sessions(agent.socket_path(), 40, 10, 2000);
  std::printf("[ figures  ] %s: %d of %d root sessions served, p50 %.2f ms, "
              "p99 %.2f ms\n",
              qrl_agent_test::attack_name(GetParam()), f.served, f.tried,
              f.percentile(50), f.percentile(99));
  EXPECT_EQ(f.served, f.tried) << qrl_agent_test::attack_name(GetParam());
}

// Another allowed user than root: while the allowed user floods the agent
// with connects, every one of its sessions is served too (its own socket
// keeps it out of the flood's listen queue).
TEST(AgentUnderAttackOfAnotherUser, AllowedUsersSessionsAreAllServed) {
  QRL_SKIP_UNLESS_ROOT("attacking processes that run as other users");
  const qrl_agent_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const qrl_agent_test::AgentUnderAttack agent(qrl_agent_test::agent_binary(),
                                               dir.path(), {}, -1);
  const Attack attack(AttackKind::AllowedFlood, agent.socket_path(), 2);
  const qrl_agent_test::SessionFigures f = qrl_agent_test::sessions_as(
      qrl_agent_test::kVictimUid, agent.socket_path(), 40, 10, 2000);
  std::printf("[ figures  ] %s: %d of %d sessions of uid %u served, p50 "
              "%.2f ms, p99 %.2f ms\n",
              qrl_agent_test::attack_name(AttackKind::AllowedFlood), f.served,
              f.tried, static_cast<unsigned>(qrl_agent_test::kVictimUid),
              f.percentile(50), f.percentile(99));
  EXPECT_EQ(f.served, f.tried);
}

// Attacks on the connection slots, and whose sessions they must not cost:
// four users allowed by group each holding a share's worth of silent
// connections (the pool of the users allowed by group is then full) cost
// nothing to root, to a user allowed by name (its own share) or to a fifth
// user of the group (a silent connection of the user holding the most is
// given up for it); nor do users of the group holding the whole pool with
// connections that are never silent for long or always in the middle of a
// frame cost another user of the group (the user holding the most gives a
// connection up whatever it is doing) or root's sessions past its reserved
// slots (16 processes at once, each pausing 50 ms in every session); with
// every slot taken by root's own back-to-back sessions, a session that
// pauses 150 ms between its open and its send (a descheduled process)
// keeps its connection, root's or another user's. The sessions' deadline
// is 2 s, eight times the frame deadline that bounds the longest wait for
// a slot: every one is served (an agent that lets the attack through
// serves none of them).
struct SlotCase {
  const char *name;
  AttackKind attack;
  std::vector<std::string> agent_args;
  uid_t victim;
  gid_t victim_gid;
  int pause_ms;
  int processes = 1; // the victim's, at once
};

class AgentSlotsUnderAttack : public ::testing::TestWithParam<SlotCase> {};

TEST_P(AgentSlotsUnderAttack, SessionsAreAllServed) {
  QRL_SKIP_UNLESS_ROOT("attacking processes that run as other users");
  const SlotCase &c = GetParam();
  const qrl_agent_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const qrl_agent_test::AgentUnderAttack agent(qrl_agent_test::agent_binary(),
                                               dir.path(), c.agent_args, -1);
  const Attack attack(c.attack, agent.socket_path(),
                      c.attack == AttackKind::GroupCollusion ? 4 : 2);
  const qrl_agent_test::SessionFigures f =
      c.processes > 1
          ? qrl_agent_test::sessions_in_processes(
                c.processes, c.victim, agent.socket_path(), 5, 10, 2000,
                c.pause_ms, c.victim_gid)
          : qrl_agent_test::sessions_as(c.victim, agent.socket_path(), 30, 10,
                                        2000, c.pause_ms, c.victim_gid);
  std::printf("[ figures  ] %s, %s's sessions (%d processes) pausing %d ms: "
              "%d of %d served, p50 %.2f ms, p99 %.2f ms\n",
              qrl_agent_test::attack_name(c.attack),
              qrl_agent_test::victim_name(c.victim).c_str(), c.processes,
              c.pause_ms, f.served, f.tried, f.percentile(50),
              f.percentile(99));
  EXPECT_EQ(f.served, f.tried);
}

const std::vector<std::string> kSmallAgent = {"--max-connections", "8"};
// 64 slots: root's reserve is 8, each user allowed by name keeps 16 and the
// pool is 24, 16 at most for one user, so that the attack holds the pool
// whole and 16 of root's processes at once need 8 slots from it.
const std::vector<std::string> kSmallPool = {
    "--allow-group",     std::to_string(qrl_agent_test::kAllowedGid),
    "--max-connections", "64",
    "--reserved",        "8"};

INSTANTIATE_TEST_SUITE_P(
    Slots, AgentSlotsUnderAttack,
    ::testing::Values(
        SlotCase{"CollusionRoot", AttackKind::GroupCollusion,
                 qrl_agent_test::group_args(), 0, 0, 0},
        SlotCase{"CollusionUserAllowedByName", AttackKind::GroupCollusion,
                 qrl_agent_test::group_args(), qrl_agent_test::kVictimUid,
                 qrl_agent_test::kVictimUid, 0},
        SlotCase{"CollusionFifthUserOfTheGroup", AttackKind::GroupCollusion,
                 qrl_agent_test::group_args(), qrl_agent_test::kGroupVictimUid,
                 qrl_agent_test::kAllowedGid, 0},
        SlotCase{"PauseRoot", AttackKind::RootChurn, kSmallAgent, 0, 0, 150},
        SlotCase{"PauseUserAllowedByName", AttackKind::RootChurn, kSmallAgent,
                 qrl_agent_test::kVictimUid, qrl_agent_test::kVictimUid, 150},
        SlotCase{"PoolEvery240AnotherUserOfTheGroup", AttackKind::PoolEvery240,
                 qrl_agent_test::group_args(), qrl_agent_test::kGroupVictimUid,
                 qrl_agent_test::kAllowedGid, 0},
        SlotCase{"PoolMidFrameAnotherUserOfTheGroup", AttackKind::PoolMidFrame,
                 qrl_agent_test::group_args(), qrl_agent_test::kGroupVictimUid,
                 qrl_agent_test::kAllowedGid, 0},
        SlotCase{"OneUserMidFrameAnotherUserOfTheGroup",
                 AttackKind::OneUserMidFrame, qrl_agent_test::third_user_args(),
                 qrl_agent_test::kGroupVictimUid, qrl_agent_test::kAllowedGid,
                 0},
        SlotCase{"PoolMidFrameRootPastItsReserve", AttackKind::PoolMidFrame,
                 kSmallPool, 0, 0, 50, 16}),
    [](const ::testing::TestParamInfo<SlotCase> &info) {
      return std::string(info.param.name);
    });

// A refused user's connect flood on the refusal socket, from more processes
// than the refusal thread can answer, never leaves its listen queue empty:
// a stop request ends the agent all the same, soon, and every delivery it
// took before is recorded.
TEST(AgentUnderAttackStops, RefusedFloodDoesNotHoldTheStop) {
  QRL_SKIP_UNLESS_ROOT("attacking processes that run as other users");
  const qrl_agent_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  qrl_agent_test::AgentUnderAttack agent(qrl_agent_test::agent_binary(),
                                         dir.path(), {}, -1);
  const Attack attack(AttackKind::RefusedFlood, agent.socket_path(), 4);
  const qrl_agent_test::SessionFigures f =
      qrl_agent_test::root_sessions(agent.socket_path(), 20, 10, 2000);
  const qrl_agent_test::AgentUnderAttack::Stopped stopped =
      agent.stop(SIGTERM, 30000);
  const size_t recorded =
      qrl_agent_test::read_records(dir.path() + "/records.jsonl").size();
  std::printf("[ figures  ] stop under a refused user's connect flood (4 "
              "processes): exit status %d after %.0f ms; %zu of %d served "
              "sessions recorded\n",
              stopped.status, stopped.ms, recorded, f.served);
  EXPECT_EQ(stopped.status, 0);
  // The reader's grace for frames in progress (2 s) bounds it; nothing is
  // in progress here.
  EXPECT_LT(stopped.ms, 2000);
  EXPECT_EQ(f.served, f.tried);
  EXPECT_EQ(recorded, static_cast<size_t>(f.served));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, AgentUnderAttack,
    ::testing::Values(AttackKind::RefusedFlood, AttackKind::RefusedFloodAndBurn,
                      AttackKind::AllowedFlood, AttackKind::AllowedIdle,
                      AttackKind::AllowedTrickle, AttackKind::AllowedJunk),
    [](const ::testing::TestParamInfo<AttackKind> &info) {
      switch (info.param) {
      case AttackKind::RefusedFlood:
        return "RefusedFlood";
      case AttackKind::RefusedFloodAndBurn:
        return "RefusedFloodAndBurn";
      case AttackKind::AllowedFlood:
        return "AllowedFlood";
      case AttackKind::AllowedIdle:
        return "AllowedIdle";
      case AttackKind::AllowedTrickle:
        return "AllowedTrickle";
      case AttackKind::AllowedJunk:
        return "AllowedJunkWithStderrNeverRead";
      case AttackKind::None:
      case AttackKind::GroupCollusion:
      case AttackKind::RootChurn:
      case AttackKind::PoolSilent:
      case AttackKind::PoolEvery240:
      case AttackKind::PoolMidFrame:
      case AttackKind::OneUserMidFrame:
        break;
      }
      return "None";
    });

} // namespace
