// The daemon at its limits, as its own process: out of descriptors it keeps
// serving what it has without spinning, and accepts again once clients
// leave; clients that trickle their bytes cannot keep the connection slots
// from well-behaved logins.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "kvex_wire.h"
#include "qrl_posix.h"
#include "test_env.h"

namespace {

using qrl_agent_test::AgentProcess;
using qrl_agent_test::ClientSettings;
using qrl_agent_test::connect_to;
using qrl_agent_test::login;
using qrl_agent_test::ms_since;
using qrl_agent_test::TempDir;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// CPU seconds (user and system) that process pid has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && (fields >> f); ++i) {
    if (i >= 14) {
      ticks += std::stod(f);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Whether a WELCOME has come on fd within timeout_ms.
bool welcomed(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  uint8_t w[kvex_wire::kHeaderSize];
  return poll(&p, 1, timeout_ms) == 1 &&
         recv(fd, w, sizeof w, MSG_DONTWAIT) == sizeof w &&
         w[5] == static_cast<uint8_t>(kvex_wire::FrameType::Welcome);
}

// Descriptor limit 40 and 60 clients: the agent takes what it can, says so
// once, does not spin on the listening socket, and takes the others as the
// first ones leave.
TEST(AgentLimits, OutOfDescriptorsItWaitsInsteadOfSpinning) {
  TempDir dir;
  AgentProcess agent(dir.path());
  const rlimit low{40, 40};
  ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr), 0)
      << std::strerror(errno);
  const Bytes hello = kvex_wire::hello_frame();
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(connect_to(agent.socket_path()));
    ASSERT_EQ(send(clients.back(), hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
  }
  const double cpu0 = cpu_seconds(agent.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const double cpu = cpu_seconds(agent.pid()) - cpu0;
  const double seconds = ms_since(t0) / 1000;
  std::vector<int> taken;
  std::vector<int> waiting;
  for (const int fd : clients) {
    (welcomed(fd, 0) ? taken : waiting).push_back(fd);
  }
  const std::string err = agent.stderr_text();
  const size_t lines = count(err, "\n");
  std::printf("[ figures  ] at the descriptor limit for %.1f s: agent CPU "
              "%.2f s, %zu log lines; %zu of 60 clients taken\n",
              seconds, cpu, lines, taken.size());
  EXPECT_LT(cpu, 0.5 * seconds) << "the agent spins";
  EXPECT_LE(lines, 2U) << err;
  EXPECT_NE(err.find("cannot accept a connection: Too many open files ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("descriptor limit 40); raise the limit (ulimit -n) or "
                     "start the agent with a --max-connections well below it"),
            std::string::npos)
      << err;
  ASSERT_FALSE(taken.empty());
  ASSERT_FALSE(waiting.empty()) << "the limit did not bite";

  // The first clients leave: the waiting ones are taken.
  for (const int fd : taken) {
    close(fd);
  }
  bool resumed = false;
  for (const int fd : waiting) {
    resumed = resumed || welcomed(fd, 3000);
    close(fd);
  }
  EXPECT_TRUE(resumed) << "accepting did not resume";
  const ClientSettings settings(agent.socket_path(), 5000);
  EXPECT_EQ(login("after@R"), 0);
  ASSERT_EQ(agent.wait_for_records(1).size(), 1U);
  EXPECT_EQ(agent.records()[0].client, "after@R");
}

// Clients that send their hello one byte at a time, never falling silent
// for the idle timeout, hold every connection slot. Each gives its slot up
// when a client waits for one (after 100 ms of greeting), or is closed at
// its hello deadline, so well-behaved logins get through with a short
// deadline of their own.
TEST(AgentLimits, TricklingClientsCannotHoldTheSlots) {
  TempDir dir;
  constexpr int kSlots = 8;
  const AgentProcess agent(
      dir.path(), {"--max-connections", std::to_string(kSlots),
                   "--hello-timeout-ms", "300", "--idle-timeout-ms", "10000",
                   "--log-lines", "3", "--log-interval-ms", "1000"});
  const std::string &path = agent.socket_path();
  std::atomic<bool> stop{false};
  std::atomic<int> closed_by_agent{0};
  std::atomic<int> connect_failures{0};
  // Each trickler sends a byte of its hello every 100 ms, and starts again
  // when the agent closes it.
  auto trickle = [&] {
    const Bytes hello = kvex_wire::hello_frame();
    while (!stop.load()) {
      const int fd = qrl_posix::connect_unix(path);
      if (fd < 0) {
        ++connect_failures; // the agent is gone: the test fails below
        return;
      }
      for (size_t i = 0; !stop.load(); i = (i + 1) % hello.size()) {
        if (send(fd, &hello[i], 1, MSG_NOSIGNAL) != 1) {
          ++closed_by_agent;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      close(fd);
    }
  };
  std::vector<std::thread> tricklers;
  tricklers.reserve(kSlots + 4);
  for (int i = 0; i < kSlots + 4; ++i) {
    tricklers.emplace_back(trickle);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // slots full

  const ClientSettings settings(path, 1000);
  constexpr int kLogins = 10;
  int served = 0;
  double worst = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    const auto t = Clock::now();
    served += login("good" + std::to_string(i) + "@R") == 0 ? 1 : 0;
    worst = std::max(worst, ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double total = ms_since(t0);
  stop.store(true);
  for (std::thread &t : tricklers) {
    t.join();
  }
  std::printf("[ figures  ] %d tricklers on %d slots: %d of %d logins served "
              "in %.0f ms (worst %.0f ms); %d trickling connections closed "
              "by the agent\n",
              kSlots + 4, kSlots, served, kLogins, total, worst,
              closed_by_agent.load());
  EXPECT_EQ(served, kLogins);
  EXPECT_EQ(connect_failures.load(), 0);
  EXPECT_LT(worst, 1000);
  EXPECT_GT(closed_by_agent.load(), kSlots);
  const std::string err = agent.stderr_text();
  EXPECT_NE(err.find(" bytes) while another client waits for a connection "
                     "slot (--max-connections 8); closing the connection"),
            std::string::npos)
      << err;
  // 3 lines and a summary a second, with room for a slow machine.
  const size_t slow_lines = count(err, "no whole hello") +
                            count(err, "slow or silent connections closed");
  std::printf("[ figures  ] %zu lines about slow connections\n", slow_lines);
  EXPECT_LE(slow_lines, static_cast<size_t>((total / 1000 + 2) * 4)) << err;
  EXPECT_EQ(agent.wait_for_records(kLogins).size(), size_t{kLogins});
}

// The hello must be whole within --hello-timeout-ms of the accept, and
// each later frame within --frame-timeout-ms of its first byte plus a
// second per --min-rate bytes of its body: a frame that trickles is closed
// then and nothing of it recorded; one that comes in pieces within its time
// is recorded.
TEST(AgentLimits, EachFrameHasTheTimeItsSizeAllows) {
  TempDir dir;
  // Frames: 300 ms, plus 1 ms per byte of body.
  const AgentProcess agent(dir.path(),
                           {"--hello-timeout-ms", "400", "--frame-timeout-ms",
                            "300", "--min-rate", "1000"});
  // A body of 16 + 6 + 494 = 516 bytes: 816 ms.
  const Bytes frame = kvex_wire::delivery_frame("slow@R", 1, 2, Bytes(494, 1));
  struct Case {
    const char *what;
    bool hello;         // the hello trickles, rather than the frame after it
    size_t at_once;     // bytes sent at once, the rest one every 100 ms
    double close_ms;    // when the agent must close it
    const char *logged; // after the count of bytes that came
  };
  const std::vector<Case> cases = {
      {"hello trickles", true, 0, 400,
       " of 20 bytes; --hello-timeout-ms); closing the connection"},
      {"header trickles", false, 0, 300,
       " of 12 bytes) not whole 300 ms after its first byte "
       "(--frame-timeout-ms 300, --min-rate 1000 bytes/s); nothing "
       "recorded; closing the connection"},
      {"body trickles", false, kvex_wire::kDeliveryHeadSize, 816,
       " of 516 body bytes) not whole 816 ms after its first byte"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connect_to(agent.socket_path());
    const Bytes hello = kvex_wire::hello_frame();
    const Bytes &stream = c.hello ? hello : frame;
    if (!c.hello) {
      ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(hello.size()));
      ASSERT_TRUE(welcomed(fd, 5000));
    }
    const auto t0 = Clock::now();
    (void)send(fd, stream.data(), c.at_once, MSG_NOSIGNAL);
    double closed_ms = -1;
    for (size_t i = c.at_once; i < stream.size() && closed_ms < 0; ++i) {
      if (send(fd, &stream[i], 1, MSG_NOSIGNAL) != 1) {
        closed_ms = ms_since(t0);
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) { // the end of the stream
        closed_ms = ms_since(t0);
      }
    }
    close(fd);
    std::printf("[ figures  ] %s: closed after %.0f ms, deadline %.0f ms\n",
                c.what, closed_ms, c.close_ms);
    EXPECT_GE(closed_ms, c.close_ms - 50);
    EXPECT_LT(closed_ms, c.close_ms + 1000);
    EXPECT_TRUE(agent.wait_for_stderr(c.logged)) << agent.stderr_text();
  }
  // In two pieces 500 ms apart: slower than --frame-timeout-ms alone
  // allows, within what the frame's size adds.
  const int fd = connect_to(agent.socket_path());
  const Bytes hello = kvex_wire::hello_frame();
  ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(welcomed(fd, 5000));
  ASSERT_EQ(send(fd, frame.data(), 100, MSG_NOSIGNAL), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(send(fd, frame.data() + 100, frame.size() - 100, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - 100));
  close(fd);
  const auto records = agent.wait_for_records(1);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].pac_size, 494U);
}

} // namespace
