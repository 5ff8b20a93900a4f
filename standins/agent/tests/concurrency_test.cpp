// Many logins at once: client threads with sessions of their own against
// one daemon. Every delivery arrives exactly once and whole; a hung agent
// costs each thread no more than its own deadline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "pac_builder.h"
#include "sha256.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::TempDir;
using Bytes = std::vector<uint8_t>;

std::string client_for(int thread, int i) {
  return "user" + std::to_string(thread) + "-" + std::to_string(i) + "@R";
}

// Run with the default connection limit and with a limit of 2, where most
// clients wait in the listen queue for a connection thread to finish.
class AgentConcurrency
    : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(AgentConcurrency, NoDeliveryLostOrDuplicated) {
  constexpr int kThreads = 16;
  constexpr int kSessions = 40;
  // Real signed PACs of varying sizes, made before the threads start (each
  // thread only reads its own row).
  std::vector<std::vector<Bytes>> pacs(kThreads);
  {
    const qrl_test::Krb5 krb5;
    krb5_keyblock *key = krb5.random_key();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kSessions; ++i) {
        krb5_principal p = krb5.principal(client_for(t, i));
        pacs[t].push_back(qrl_test::signed_pac(
            krb5.ctx, p, 1700000000, key, key,
            static_cast<size_t>(((t * 37) + (i * 11)) % 4) * 1000));
        krb5_free_principal(krb5.ctx, p);
      }
    }
    krb5_free_keyblock(krb5.ctx, key);
  }
  TempDir dir;
  AgentProcess agent(dir.path(), GetParam());
  // Generous: a ThreadSanitizer build of both sides is slow.
  const ClientSettings settings(agent.socket_path(), 20000);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &pacs] {
      for (int i = 0; i < kSessions; ++i) {
        const Bytes &pac = pacs[t][i];
        qrl_session *h = nullptr;
        if (qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h) != 0 ||
            h == nullptr) {
          ++failures;
          continue;
        }
        if (qrlSendKVEXUserADW2KPAC(h, client_for(t, i).c_str(), t, i,
                                    pac.data(),
                                    static_cast<uint32_t>(pac.size())) != 0) {
          ++failures;
        }
        if (qrlSessionClose(h) != 0) {
          ++failures;
        }
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  const auto records = agent.wait_for_records(size_t{kThreads} * kSessions);
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kSessions));
  std::map<std::string, int> seen;
  std::map<uint64_t, int> seqs;
  for (const auto &r : records) {
    ++seen[r.client];
    ++seqs[r.seq];
    const int t = static_cast<int>(r.authtime);
    const int i = static_cast<int>(r.endtime);
    ASSERT_EQ(r.client, client_for(t, i)) << "fields of two deliveries mixed";
    const Bytes &pac = pacs.at(t).at(i);
    EXPECT_EQ(r.pac_size, pac.size());
    EXPECT_TRUE(r.pac_parses);
    EXPECT_EQ(r.sha256, qrl_agent::sha256_hex(pac.data(), pac.size()))
        << r.client;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kSessions))
      << "a delivery was duplicated";
  EXPECT_EQ(seqs.size(), records.size()) << "a sequence number repeats";
  EXPECT_EQ(seqs.begin()->first, 1U);
  EXPECT_EQ(seqs.rbegin()->first, records.size());
  // In a sanitized build a race or leak in the daemon shows as its status.
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
  EXPECT_EQ(agent.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(ConnectionLimits, AgentConcurrency,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{
                                               "--max-connections", "2"}));

TEST(AgentConcurrencyHung, HungAgentCostsEachThreadOnlyItsDeadline) {
  constexpr int kThreads = 16;
  constexpr int kDeadlineMs = 250;
  TempDir dir;
  const std::string path = dir.path() + "/kvex.sock";
  const int listener = qrl_agent_test::listen_at(path, 64); // never accepts
  const ClientSettings settings(path, kDeadlineMs);
  std::vector<double> took(kThreads);
  std::vector<int> rc(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &took, &rc] {
      const auto t0 = std::chrono::steady_clock::now();
      qrl_session *h = nullptr;
      rc[t] = qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h);
      took[t] = qrl_agent_test::ms_since(t0);
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  double worst = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(rc[t], -ETIMEDOUT);
    EXPECT_GE(took[t], kDeadlineMs - 1);
    worst = std::max(worst, took[t]);
  }
  std::printf("[ figures  ] %d threads against a hung agent: slowest "
              "qrlSessionOpen %.1f ms, deadline %d ms\n",
              kThreads, worst, kDeadlineMs);
  EXPECT_LT(worst, 10 * kDeadlineMs);
  close(listener);
}

} // namespace
