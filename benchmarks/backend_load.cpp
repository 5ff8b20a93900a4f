// qrl_bench_backend_load: what a fresh process pays, as a PostgreSQL backend
// does on each login, to load an authorization-data module and to open its
// first session to the agent.
//
// A PostgreSQL backend is forked from the postmaster, which accepts no
// tickets and so never loads a module: each login loads the modules in the
// library's plug-in directory into a new process, whose global scope holds
// the forty-odd libraries that postgres links. This program loads those
// libraries (the installed postgres binary's, as ldd lists them) and then,
// for each round, forks one child per arm, which times with the monotonic
// clock:
//   - load: dlopen of the module, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE as the
//   Kerberos
//     library opens a plug-in, and the lookup of its table, with the minor
//     page faults it took;
//   - first session (qrl_pac.so only): qrlSessionOpen, one 144-byte
//     delivery and qrlSessionClose through the libkvex.so.0 the module
//     brought in, against the stand-in agent: the first calls bind the
//     library's imports and touch its pages;
//   - second session: the same again, for what the round trip alone costs.
// Arms: qrl_pac.so (with libkvex.so.0 from its run path), the do-nothing
// module, and SSSD's sssd_pac_plugin.so when SSSD's files are unpacked in
// the build tree. Prints medians over the rounds. Figures, not a test.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "agent_client"
#include "e2e_support.h"
#include "hosts.h"
#include "paired.h"

namespace {

using namespace qrl_e2e;

constexpr const char *kUsage =
    "usage: qrl_bench_backend_load [--rounds N] [--kvex PATH]\n"
    "  --rounds N   forked children per arm (default 300)\n"
    "  --kvex PATH  the client library to put in qrl_pac.so's run path\n"
    "               (default: the stand-in libkvex.so.0 of this build)\n"
    "As root (a private mount namespace); exits with 77 when it cannot have\n"
    "one.\n";

constexpr int kCannotRun = 77;

[[noreturn]] void usage(const std::string &message) {
  (void)std::fprintf(stderr, "qrl_bench_backend_load: %s\n%s", message.c_str(),
                     kUsage);
  std::exit(2);
}

// The libraries the installed postgres links, in ldd's order: the global
// scope that a backend's module binds its imports through.
std::vector<std::string> postgres_libraries() {
  std::vector<std::string> libs;
  FILE *p = popen("ldd /usr/lib/postgresql/*/bin/postgres 2>/dev/null", "r");
  if (p == nullptr)
    return libs;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char *arrow = std::strstr(line, "=> /");
    if (arrow == nullptr)
      continue;
    std::string path(arrow + 3);
    path.resize(path.find(' '));
    libs.push_back(path);
  }
  (void)pclose(p);
  return libs;
}

struct Arm {
  std::string name;
  std::string module;
  bool session = false; // through libkvex.so.0 after the load
};

// What one child measured, in nanoseconds (faults: a count).
struct Sample {
  int64_t load_ns = 0;
  int64_t load_faults = 0;
  int64_t first_ns = 0;
  int64_t second_ns = 0;
  int64_t ok = 0;
};

int64_t now_ns() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<int64_t>(ts.tv_sec) * 1000000000) + ts.tv_nsec;
}

long minor_faults() {
  rusage u{};
  (void)getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

using OpenFn = int (*)(int32_t, int32_t, qrl_session **);
using SendFn = int (*)(qrl_session *, const char *, int32_t, int32_t,
                       const void *, uint32_t);
using CloseFn = int (*)(qrl_session *);

// One session with a 144-byte delivery; its wall time, or -1 on failure.
int64_t one_session(OpenFn open, SendFn send, CloseFn close_session) {
  static const std::array<uint8_t, 144> pac{};
  const int64_t t0 = now_ns();
  qrl_session *s = nullptr;
  if (const int rc = open(QRL_KVEX_PROTOCOL, QRL_KVEX_PAC_CHANNEL, &s);
      rc != 0 || s == nullptr) {
    (void)std::fprintf(stderr, "qrl_bench_backend_load: qrlSessionOpen: %s\n",
                       std::strerror(-rc));
    return -1;
  }
  const int sent = send(s, "alice@QRL.TEST", 0, 0, pac.data(), pac.size());
  const int closed = close_session(s);
  return sent == 0 && closed == 0 ? now_ns() - t0 : -1;
}

// The three steps a child takes, each a function of its own so that
// callgrind can count each one's instructions (--toggle-collect=*_step*).
__attribute__((noinline)) void *load_step(const Arm &arm) {
  void *h = dlopen(arm.module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  return h != nullptr && dlsym(h, "authdata_client_0") != nullptr ? h : nullptr;
}

struct Kvex {
  OpenFn open = nullptr;
  SendFn send = nullptr;
  CloseFn close = nullptr;
};

__attribute__((noinline)) int64_t first_session_step(const Kvex &k) {
  return one_session(k.open, k.send, k.close);
}

__attribute__((noinline)) int64_t second_session_step(const Kvex &k) {
  return one_session(k.open, k.send, k.close);
}

// In the child: the arm's load and sessions.
Sample measure(const Arm &arm) {
  Sample s;
  const long f0 = minor_faults();
  const int64_t t0 = now_ns();
  if (load_step(arm) == nullptr) {
    (void)std::fprintf(stderr, "qrl_bench_backend_load: %s\n", dlerror());
    return s;
  }
  s.load_ns = now_ns() - t0;
  s.load_faults = minor_faults() - f0;
  if (arm.session) {
    void *kvex = dlopen("libkvex.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (kvex == nullptr) {
      (void)std::fprintf(stderr, "qrl_bench_backend_load: %s\n", dlerror());
      return s;
    }
    Kvex k;
    k.open = reinterpret_cast<OpenFn>(dlsym(kvex, "qrlSessionOpen"));
    k.send = reinterpret_cast<SendFn>(dlsym(kvex, "qrlSendKVEXUserADW2KPAC"));
    k.close = reinterpret_cast<CloseFn>(dlsym(kvex, "qrlSessionClose"));
    if (k.open == nullptr || k.send == nullptr || k.close == nullptr)
      return s;
    s.first_ns = first_session_step(k);
    s.second_ns = second_session_step(k);
    if (s.first_ns < 0 || s.second_ns < 0) {
      (void)std::fprintf(stderr,
                         "qrl_bench_backend_load: a session to the agent "
                         "did not open or its delivery failed\n");
      return s;
    }
  }
  s.ok = 1;
  return s;
}

// Forks a child that measures arm and sends its sample back.
Sample in_child(const Arm &arm) {
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    close(fds[0]);
    const Sample s = measure(arm);
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  Sample s;
  const ssize_t n = read(fds[0], &s, sizeof s);
  close(fds[0]);
  int status = 0;
  (void)waitpid(pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof s) || s.ok == 0)
    throw std::runtime_error("the child measuring " + arm.name +
                             " failed: the module did not load, or a "
                             "session to the agent did not open");
  return s;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000; }

} // namespace

int main(int argc, char **argv) {
  int rounds = 300;
  PluginSetup setup;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds < 1 || rounds > 100000)
        usage("--rounds takes a number from 1 to 100000");
    } else if (a == "--kvex" && i + 1 < argc) {
      setup.kvex = argv[++i];
    } else if (a == "-h" || a == "--help") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    } else {
      usage("unknown option '" + a + "'");
    }
  }
  std::vector<Arm> arms = {
      {"qrl_pac.so + libkvex.so.0", module_path(), true},
      {"do-nothing module", QRL_NOOP_MODULE_PATH, false},
  };
  try {
    arms.push_back({"sssd_pac_plugin.so", sssd_pac_plugin(), false});
  } catch (const std::exception &) {
    (void)std::printf("(SSSD's files are not unpacked in the build tree: "
                      "its plug-in is left out)\n");
  }
  const std::string why = enter_plugin_namespace(setup);
  if (!why.empty()) {
    (void)std::fprintf(stderr, "qrl_bench_backend_load: cannot run: %s\n",
                       why.c_str());
    return kCannotRun;
  }
  try {
    const std::vector<std::string> libs = postgres_libraries();
    for (const std::string &l : libs)
      if (dlopen(l.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        (void)std::fprintf(stderr, "qrl_bench_backend_load: %s: %s\n",
                           l.c_str(), dlerror());
    Agent agent;
    agent.start();
    agent.point_clients_here();
    std::vector<std::vector<Sample>> samples(arms.size());
    (void)bench::rotating_rounds(arms.size(), rounds, [&](size_t a) {
      samples[a].push_back(in_child(arms[a]));
      return 0.0;
    });
    std::printf("\nA fresh process (forked, %zu libraries of postgres in its "
                "global scope), medians of %d:\n\n",
                libs.size(), rounds);
    std::printf("| module | load | minor faults | first session | second "
                "session |\n|---|---|---|---|---|\n");
    for (size_t a = 0; a < arms.size(); ++a) {
      std::vector<double> load, faults, first, second;
      for (const Sample &s : samples[a]) {
        load.push_back(us(s.load_ns));
        faults.push_back(static_cast<double>(s.load_faults));
        first.push_back(us(s.first_ns));
        second.push_back(us(s.second_ns));
      }
      if (arms[a].session)
        std::printf("| %s | %.1f µs | %.0f | %.1f µs | %.1f µs |\n",
                    arms[a].name.c_str(), bench::median(load),
                    bench::median(faults), bench::median(first),
                    bench::median(second));
      else
        std::printf("| %s | %.1f µs | %.0f | – | – |\n", arms[a].name.c_str(),
                    bench::median(load), bench::median(faults));
    }
    const size_t delivered = 2 * static_cast<size_t>(rounds);
    const size_t recorded = agent.wait_for_records(delivered).size();
    std::printf("\ndeliveries the agent recorded: %zu of %zu\n", recorded,
                delivered);
    return recorded == delivered ? 0 : 1;
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "qrl_bench_backend_load: %s\n", e.what());
    return 1;
  }
}
