// qrl_bench_agent_pair: what a session costs the stand-in pair (the client
// library this program is linked with, or the one LD_LIBRARY_PATH names,
// and the agent binary given): sessions a second with T threads opening
// sessions back to back, and the CPU time the agent and the client spend
// per session; or, with --count N, N sessions one after another, for
// callgrind to count the library's instructions. As root (the agent runs
// as root in its throwaway directory). See benchmarks/README.md.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_client"
#include "agent_process.h"
#include "attacks.h"

namespace {

constexpr const char *kUsage =
    "usage: qrl_bench_agent_pair --agent AGENT [--threads T] [--seconds S]\n"
    "                            [--count N] [--syscalls 1]\n"
    "  T threads (default 16) open sessions back to back for S seconds\n"
    "  (default 3), each a 144-byte PAC; prints sessions a second and CPU\n"
    "  per session of the agent and of this process. --syscalls 1: then as\n"
    "  many seconds again with perf stat on the agent (strace -f -c when\n"
    "  perf cannot count), and its system calls and futex calls per\n"
    "  session. --count N: N sessions one after\n"
    "  another and nothing printed, to run under\n"
    "  valgrind --tool=callgrind --toggle-collect=qrlSessionOpen\n";

// utime + stime of pid, in seconds.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times the agent's threads went to sleep (voluntary context switches,
// summed over /proc/PID/task/*/status): its wake-ups, counted without
// slowing it.
long sleeps_of(pid_t pid) {
  long sum = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        sum += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return sum;
}

double own_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
}

// strace -f -c attached to pid, writing its summary to out, until
// stop_strace: every system call, or (futex_only) futex alone. Either
// slows the agent (ptrace stops it at every call), so that it batches less
// than untraced: the counts are upper bounds.
pid_t start_strace(pid_t pid, const std::string &out, bool futex_only) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string target = std::to_string(pid);
    if (futex_only) {
      execlp("strace", "strace", "-f", "-c", "-q", "-e", "trace=futex", "-o",
             out.c_str(), "-p", target.c_str(), static_cast<char *>(nullptr));
    } else {
      execlp("strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p",
             target.c_str(), static_cast<char *>(nullptr));
    }
    _exit(127);
  }
  // Attaching to every thread takes a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return child;
}

// perf stat attached to pid, writing its counts to out, until stop_perf:
// every system call the agent's threads enter, and futex, counted by the
// kernel's tracepoints without stopping the agent. -1 when perf cannot be
// run.
pid_t start_perf(pid_t pid, const std::string &out) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string target = std::to_string(pid);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("perf", "perf", "stat", "-x,", "-o", out.c_str(), "-e",
           "raw_syscalls:sys_enter,syscalls:sys_enter_futex", "-p",
           target.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  if (child < 0 || waitpid(child, &status, WNOHANG) != 0) {
    return -1; // not there, or it could not attach
  }
  return child;
}

// Stops perf and returns the calls it counted: all, and futex; -1 each
// when it counted nothing.
std::pair<long, long> stop_perf(pid_t child, const std::string &out) {
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream in(out);
  long total = -1;
  long futex = -1;
  // count,unit,event,...
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(',');
    const size_t b = a == std::string::npos ? a : line.find(',', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(',', b + 1);
    if (c == std::string::npos || line[0] < '0' || line[0] > '9') {
      continue;
    }
    const std::string event = line.substr(b + 1, c - b - 1);
    const long count = std::stol(line.substr(0, a));
    if (event == "raw_syscalls:sys_enter") {
      total = count;
    } else if (event == "syscalls:sys_enter_futex") {
      futex = count;
    }
  }
  return {total, futex};
}

// Stops strace and returns the calls it counted: all, and futex.
std::pair<long, long> stop_strace(pid_t child, const std::string &out) {
  kill(child, SIGINT);
  int status = 0;
  waitpid(child, &status, 0);
  std::ifstream in(out);
  long total = 0;
  long futex = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) {
      w.push_back(x);
    }
    // % time, seconds, usecs/call, calls, [errors,] syscall
    if (w.size() >= 5 && (w.back() == "futex" || w.back() == "total")) {
      (w.back() == "futex" ? futex : total) = std::stol(w[3]);
    }
  }
  return {total, futex};
}

bool session(const std::vector<uint8_t> &pac) {
  qrl_session *h = nullptr;
  if (qrlSessionOpen(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &h) != 0) {
    return false;
  }
  const bool sent =
      qrlSendKVEXUserADW2KPAC(h, "alice@QRL.TEST", 1, 2, pac.data(),
                              static_cast<uint32_t>(pac.size())) == 0;
  return qrlSessionClose(h) == 0 && sent;
}

} // namespace

int main(int argc, char **argv) {
  std::string agent_binary;
  int threads = 16;
  double seconds = 3;
  long count = 0;
  bool syscalls = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--agent") {
      agent_binary = argv[i + 1];
    } else if (a == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--count") {
      count = std::atol(argv[i + 1]);
    } else if (a == "--syscalls") {
      syscalls = std::atoi(argv[i + 1]) != 0;
    } else {
      (void)std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (agent_binary.empty() || threads <= 0 || seconds <= 0 || count < 0) {
    (void)std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    const qrl_agent_test::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    // The agent's readable lines go to a file; its records to /dev/null
    // would not be checked, so they go to the directory like the tests'.
    qrl_agent_test::AgentUnderAttack agent(agent_binary, dir.path(), {}, -1);
    setenv("QRL_KVEX_SOCKET", agent.socket_path().c_str(), 1);
    setenv("QRL_KVEX_AGENT_USER", "0", 1);
    const std::vector<uint8_t> pac(144, 7);
    if (count > 0) {
      long served = 0;
      for (long i = 0; i < count; ++i) {
        served += session(pac) ? 1 : 0;
      }
      // A clean stop, so that a tool the agent runs under (strace -c) says
      // what it counted.
      agent.stop(SIGTERM, 5000);
      return served == count ? 0 : 1;
    }
    // T threads for S seconds: sessions served and failed.
    struct Counts {
      long served;
      long failed;
    };
    auto load = [&]() -> Counts {
      std::atomic<long> served{0};
      std::atomic<long> failed{0};
      std::atomic<bool> stop{false};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          while (!stop.load(std::memory_order_relaxed)) {
            (session(pac) ? served : failed).fetch_add(1);
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop.store(true);
      for (std::thread &t : pool) {
        t.join();
      }
      return {served.load(), failed.load()};
    };
    const double agent0 = cpu_of(agent.pid());
    const long sleeps0 = sleeps_of(agent.pid());
    const double own0 = own_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    const Counts counts = load();
    const long sleeps = sleeps_of(agent.pid()) - sleeps0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    const double agent_cpu = cpu_of(agent.pid()) - agent0;
    const double own = own_cpu() - own0;
    const double n = static_cast<double>(counts.served);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("threads %d on %d CPUs: %.0f sessions/s (%ld served, %ld "
                "failed), CPU per session: agent %.1f us, client %.1f us, "
                "both %.1f us; agent wake-ups per session %.2f\n",
                threads, CPU_COUNT(&cpus), n / wall, counts.served,
                counts.failed, 1e6 * agent_cpu / n, 1e6 * own / n,
                1e6 * (agent_cpu + own) / n, static_cast<double>(sleeps) / n);
    if (syscalls) {
      // As many seconds again, counted by perf when it can: the agent runs
      // untraced, as above.
      const std::string perf_out = dir.path() + "/perf.txt";
      if (const pid_t counter = start_perf(agent.pid(), perf_out);
          counter > 0) {
        const Counts counted = load();
        const auto [total, futex] = stop_perf(counter, perf_out);
        const double m = static_cast<double>(std::max(1L, counted.served));
        if (total >= 0 && futex >= 0) {
          std::printf("threads %d: agent futex calls per session %.3f, system "
                      "calls per session %.2f (perf stat, the agent "
                      "untraced: %.0f sessions/s meanwhile)\n",
                      threads, static_cast<double>(futex) / m,
                      static_cast<double>(total) / m, m / seconds);
          return 0;
        }
      }
      (void)std::fputs("qrl_bench_agent_pair: perf stat cannot count the "
                       "agent's system calls here (install linux-perf, or "
                       "lower kernel.perf_event_paranoid); counting with "
                       "strace, which slows the agent\n",
                       stderr);
      // As many seconds again for each count.
      double per_session[2] = {0, 0};
      for (const bool futex_only : {true, false}) {
        const std::string out = dir.path() + "/strace.txt";
        const pid_t tracer = start_strace(agent.pid(), out, futex_only);
        const Counts traced = load();
        const auto [total, futex] = stop_strace(tracer, out);
        per_session[futex_only ? 0 : 1] =
            static_cast<double>(futex_only ? futex : total) /
            static_cast<double>(std::max(1L, traced.served));
      }
      std::printf("threads %d: agent futex calls per session %.3f (strace "
                  "tracing futex only), system calls per session %.2f "
                  "(strace tracing all)\n",
                  threads, per_session[0], per_session[1]);
    }
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_agent_pair: %s\n", e.what());
    return 1;
  }
  return 0;
}
