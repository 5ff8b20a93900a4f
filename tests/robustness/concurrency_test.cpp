// Sixteen threads, each with its own library context, keys and records,
// running whole requests (import, verify, size, externalize, internalize,
// verify, fini) through qrl_pac.so at the same time, with the module loaded
// by dlopen as the Kerberos library loads it and the real libkrb5 and
// stand-in libkvex.so.0 behind it. Under ThreadSanitizer any race is a
// report and fails the run. With one stand-in agent serving every thread,
// each verified PAC must arrive exactly once: the agent's records are
// counted per thread and per PAC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "module_cycle.h"

namespace {

constexpr int kThreads = 16;

const qrl_test::AuthdataTable &table() {
  static const qrl_test::AuthdataTable &t =
      qrl_robust::load_module(QRL_MODULE_PATH);
  return t;
}

std::string client_of(int thread) {
  return "user" + std::to_string(thread) + "@QRL.TEST";
}

// Per thread: how many deliveries of each PAC size the module should have
// made.
using Expected = std::map<uint64_t, size_t>;

// Runs `cycles` cycles on each of kThreads threads, all starting together.
std::vector<Expected> run_threads(size_t cycles) {
  std::vector<Expected> expected(kThreads);
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      qrl_robust::CycleRunner runner(table(), client_of(i));
      ready.arrive_and_wait();
      for (size_t c = 0; c < cycles; ++c) {
        // Each thread starts at another PAC kind, so that different kinds
        // run side by side.
        const size_t which = c + static_cast<size_t>(i);
        const int passed = runner.cycle(which);
        if (passed != 0) {
          const auto &kind = runner.cases()[which % runner.cases().size()];
          expected[i][kind.bytes.size()] += static_cast<size_t>(passed);
        }
      }
    });
  }
  for (auto &t : threads)
    t.join();
  return expected;
}

size_t total(const std::vector<Expected> &expected) {
  size_t n = 0;
  for (const auto &per_thread : expected)
    for (const auto &[size, count] : per_thread)
      n += count;
  return n;
}

TEST(Concurrency, SixteenThreadsWithTheAgentDown) {
  // Nobody listens: every verify that passes tries the agent and gives up.
  ASSERT_EQ(setenv("QRL_KVEX_SOCKET", "/nonexistent/qrl-robust.sock", 1), 0);
  const std::vector<Expected> expected = run_threads(256);
  EXPECT_GT(total(expected), 0U);
}

TEST(Concurrency, SixteenThreadsOneAgentNoDeliveryLostOrDuplicated) {
  qrl_agent_test::TempDir dir;
  qrl_agent_test::AgentProcess agent(dir.path());
  ASSERT_EQ(setenv("QRL_KVEX_SOCKET", agent.socket_path().c_str(), 1), 0);
  // Sanitized builds are slow; a delivery must not be dropped for time.
  ASSERT_EQ(setenv("QRL_KVEX_TIMEOUT_MS", "60000", 1), 0);

  const std::vector<Expected> expected = run_threads(128);
  const size_t want = total(expected);
  ASSERT_GT(want, 0U);

  // Each delivery is acknowledged before verify returns, so by now every
  // record is written; a short wait shows any late duplicate too.
  std::vector<qrl_agent_test::Record> records =
      agent.wait_for_records(want, 30000);
  usleep(200 * 1000);
  records = agent.records();
  ASSERT_EQ(records.size(), want) << "deliveries lost or duplicated";

  std::map<std::string, Expected> got;
  for (const auto &r : records) {
    got[r.client][r.pac_size] += 1;
    EXPECT_EQ(r.peer_pid, getpid());
    EXPECT_TRUE(r.pac_parses);
  }
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(got[client_of(i)], expected[i]) << "thread " << i;
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads));
}

} // namespace
