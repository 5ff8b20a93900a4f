// qrl_bench: what qrl_pac.so adds to a login, measured side by side with the
// work the Kerberos library does anyway. Each benchmark compares a few
// operations in alternating blocks (see run_paired) and reports, as
// counters, the seconds per call of each and the ratios computed per round;
// one benchmark per PAC size (144 B, 4 KiB, 48 KiB, 128 KiB):
//
//   overhead/N       bare parse+verify+free; verify with the hand-off off;
//                    verify through the stand-in library with no agent; one
//                    failed connect
//   login/N          krb5_rd_req with the plug-in directory empty, holding a
//                    do-nothing module, holding qrl_pac.so (root only: it
//                    needs a private mount namespace); bare parse+verify+free
//   handoff/N        raw connect+write+close to the stand-in agent; the
//                    stand-in's session without and with a delivery; verify
//                    delivering; bare parse+verify+free
//   serialization/N  size+externalize+internalize; memcpy
//   hung             verify against an agent that accepts and never reads
//
// benchmarks/report.py turns the figures into the table.
//
// Options of its own (the rest goes to Google Benchmark):
//   --smoke      one call of everything, no figures worth reading
//   --count N    under callgrind only: N calls of each bare, verify and
//                login operation between instrumentation toggles, one dump
//                each
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_switch.h"
#include "bench_fixture.h"
#include "e2e_support.h"
#include "kvex_wire.h"
#include "login_world.h"
#include "paired.h"
#include "qrl_posix.h"

namespace fs = std::filesystem;

namespace {

using bench::DerivedFigure;
using bench::kPacSizes;
using bench::Login;
using bench::median;
using bench::Op;
using bench::PluginSet;
using bench::PluginTree;
using bench::run_paired;
using bench::seconds_since;
using Clock = bench::Clock;

// --smoke: one call of everything.
bool smoke_run = false;
using bench::PacCase;
using qrl_test::Bytes;

// The deadline the stand-in library is given when the agent hangs: short, so
// that the benchmark stays quick; what is measured is the time to return as
// a multiple of it.
constexpr int kHungDeadlineMs = 100;

[[noreturn]] void die(const std::string &what) {
  (void)std::fprintf(stderr, "qrl_bench: %s\n", what.c_str());
  std::exit(2);
}

// --- The stand-in library's settings, per benchmark
// ---------------------------

void point_kvex(const std::string &socket, int timeout_ms = 0) {
  setenv("QRL_KVEX_SOCKET", socket.c_str(), 1);
  if (timeout_ms > 0)
    setenv("QRL_KVEX_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
  else
    unsetenv("QRL_KVEX_TIMEOUT_MS");
}

// --- Unix sockets
// ---------------------------------------------------------------

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    die("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A listener that accepts connections (after the fact) and never reads: a
// hung agent.
class HungListener {
public:
  explicit HungListener(const std::string &path) : addr_(unix_address(path)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_) !=
            0 ||
        listen(fd_, 64) != 0)
      die("cannot listen on " + path + ": " + std::strerror(errno));
  }
  ~HungListener() {
    drain();
    close(fd_);
    unlink(addr_.sun_path);
  }
  HungListener(const HungListener &) = delete;
  HungListener &operator=(const HungListener &) = delete;

  // Accepts what is queued and drops it, unread.
  void drain() const {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      close(c);
    }
  }

private:
  sockaddr_un addr_;
  int fd_ = -1;
};

// --- Everything the benchmarks use ------------------------------------------

struct World {
  krb5_context ctx = nullptr;
  const qrl_test::AuthdataTable *table = nullptr;
  std::unique_ptr<bench::PacSet> pacs;
  std::vector<void *> records; // one per size, holding its PAC
  std::unique_ptr<qrl_e2e::TempDir> tmp;
  std::string absent_socket;
  std::string hung_socket;
  std::unique_ptr<qrl_e2e::Agent> agent;
  std::string login_unavailable; // why the login benchmarks cannot run
  Login login;

  void *record(size_t nominal) const {
    for (size_t i = 0; i < kPacSizes.size(); ++i)
      if (kPacSizes[i] == nominal)
        return records[i];
    std::abort();
  }
};

World &world() {
  static World w;
  return w;
}

krb5_error_code module_verify(const World &w, void *rc, const PacCase &c) {
  return w.table->verify(w.ctx, nullptr, nullptr, rc, nullptr,
                         w.pacs->server_key(), &c.ap->req);
}

krb5_error_code bare_verify(const World &w, const PacCase &c) {
  krb5_pac pac = nullptr;
  krb5_error_code ret = krb5_pac_parse(w.ctx, c.pac.data(), c.pac.size(), &pac);
  if (ret != 0)
    return ret;
  ret = krb5_pac_verify(w.ctx, pac, c.authtime, c.ap->enc.client,
                        w.pacs->server_key(), nullptr);
  krb5_pac_free(w.ctx, pac);
  return ret;
}

// The calls measured, each a loop of n.
Op bare_op(const World &w, const PacCase &c) {
  return {"bare", [&w, &c](long n) {
            for (long i = 0; i < n; ++i)
              benchmark::DoNotOptimize(bare_verify(w, c));
          }};
}

Op verify_op(const char *op_name, const World &w, const PacCase &c,
             std::function<void()> before) {
  void *rc = w.record(c.nominal);
  return {op_name,
          [&w, &c, rc](long n) {
            for (long i = 0; i < n; ++i)
              benchmark::DoNotOptimize(module_verify(w, rc, c));
          },
          std::move(before)};
}

// --- 1 and 4. Module overhead, agent absent
// --------------------------------------

void BM_overhead(benchmark::State &state, size_t nominal) {
  const World &w = world();
  const PacCase &c = w.pacs->at(nominal);
  bench_agent::set_mode(bench_agent::Mode::off);
  const uint64_t opens = bench_agent::open_calls();
  if (bare_verify(w, c) != 0 || module_verify(w, w.record(nominal), c) != 0 ||
      bench_agent::open_calls() == opens) {
    state.SkipWithError("the PAC does not verify, or the module did not "
                        "reach the hand-off");
    return;
  }
  const sockaddr_un absent = unix_address(w.absent_socket);
  const std::vector<Op> ops = {
      bare_op(w, c),
      // The hand-off switched off in this program: the module's work and
      // nothing of the agent's.
      verify_op("off", w, c,
                [] { bench_agent::set_mode(bench_agent::Mode::off); }),
      // Through the stand-in libkvex.so.0 with no socket at its path: what a
      // host without the agent pays.
      verify_op("absent", w, c,
                [&w] {
                  bench_agent::set_mode(bench_agent::Mode::real);
                  point_kvex(w.absent_socket);
                }),
      // One connect to an absent path, as a client with no checks of its own
      // would make it.
      {"failed_connect",
       [&absent](long n) {
         for (long i = 0; i < n; ++i) {
           const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
           benchmark::DoNotOptimize(connect(
               fd, reinterpret_cast<const sockaddr *>(&absent), sizeof absent));
           close(fd);
         }
       }},
  };
  run_paired(state, ops,
             {{"off_per_bare", [](const auto &t) { return t[1] / t[0]; }},
              {"absent_per_bare", [](const auto &t) { return t[2] / t[0]; }},
              {"absent_added_per_failed_connect",
               [](const auto &t) { return (t[2] - t[1]) / t[3]; }}},
             smoke_run);
  bench_agent::set_mode(bench_agent::Mode::off);
  state.counters["pac_bytes"] = static_cast<double>(c.pac.size());
}

// --- 2. The whole login
// ---------------------------------------------------------

void BM_login(benchmark::State &state, size_t nominal) {
  World &w = world();
  const PacCase &c = w.pacs->at(nominal);
  bench_agent::set_mode(bench_agent::Mode::off);
  size_t pac_size = 0;
  const Bytes ap = w.login.ap_req(nominal, &pac_size);
  // With qrl_pac.so in place the module must verify the PAC (and try the
  // switched-off hand-off); with the others it must not run.
  for (PluginSet set :
       {PluginSet::empty, PluginSet::noop, PluginSet::qrl_pac}) {
    w.login.use(set);
    const uint64_t opens = bench_agent::open_calls();
    const krb5_error_code ret = w.login.accept(ap);
    if (ret != 0) {
      state.SkipWithError(
          ("krb5_rd_req failed: " + w.login.message(ret)).c_str());
      return;
    }
    if ((set == PluginSet::qrl_pac) != (bench_agent::open_calls() != opens)) {
      state.SkipWithError(set == PluginSet::qrl_pac
                              ? "the library did not run qrl_pac.so"
                              : "qrl_pac.so ran although it was not in place");
      return;
    }
  }
  auto login = [&w, &ap](const char *op_name, PluginSet set) {
    return Op{op_name,
              [&w, &ap](long n) {
                for (long i = 0; i < n; ++i)
                  benchmark::DoNotOptimize(w.login.accept(ap));
              },
              [&w, set] { w.login.use(set); }};
  };
  run_paired(
      state,
      {login("empty", PluginSet::empty), login("noop", PluginSet::noop),
       login("qrl_pac", PluginSet::qrl_pac), bare_op(w, c)},
      {{"qrl_pac_per_empty", [](const auto &t) { return t[2] / t[0]; }},
       {"share_per_bare", [](const auto &t) { return (t[2] - t[1]) / t[3]; }},
       {"noop_per_bare", [](const auto &t) { return (t[1] - t[0]) / t[3]; }}},
      smoke_run);
  w.login.use(PluginSet::empty);
  state.counters["pac_bytes"] = static_cast<double>(pac_size);
}

// --- 3. Hand-off
// ----------------------------------------------------------------

constexpr const char *kClientName = "alice@BENCH.TEST";

// Waits until the agent answers a session at once, three times in a row:
// the connections that raw writes left queued have been served, so they do
// not slow down what is measured next. False after 30 s.
bool wait_for_idle_agent(const World &w) {
  point_kvex(w.agent->socket_path());
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  int prompt = 0;
  while (prompt < 3) {
    if (Clock::now() > give_up)
      return false;
    const auto start = Clock::now();
    qrl_session *s = nullptr;
    const int rc = bench_agent::real_open(1, 21, &s);
    if (s != nullptr)
      bench_agent::real_close(s);
    if (rc == 0 && seconds_since(start) < 2e-3) {
      ++prompt;
    } else {
      prompt = 0;
      usleep(5000);
    }
  }
  return true;
}

// What a session writes to the agent for c: the hello frame, then the
// delivery frame.
Bytes session_bytes(const PacCase &c) {
  using namespace kvex_wire;
  const size_t name_length = std::strlen(kClientName);
  const size_t hello = kHeaderSize + kHelloBodySize;
  Bytes b(hello + kDeliveryHeadSize + name_length + kDeliveryMidSize +
          c.pac.size());
  uint8_t *p = b.data();
  encode_hello(p, kProtocol, kPacChannel);
  p += hello;
  encode_delivery_head(p, delivery_body_length(name_length, c.pac.size()),
                       static_cast<uint32_t>(name_length));
  p += kDeliveryHeadSize;
  // The name goes on the wire without its terminating zero.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(p, kClientName, name_length);
  p += name_length;
  encode_delivery_mid(p, c.authtime, c.authtime + 36000,
                      static_cast<uint32_t>(c.pac.size()));
  p += kDeliveryMidSize;
  std::memcpy(p, c.pac.data(), c.pac.size());
  return b;
}

void BM_handoff(benchmark::State &state, size_t nominal) {
  const World &w = world();
  const PacCase &c = w.pacs->at(nominal);
  const auto pac_length = static_cast<uint32_t>(c.pac.size());
  if (!wait_for_idle_agent(w)) {
    state.SkipWithError("the stand-in agent does not answer promptly");
    return;
  }
  qrl_session *s = nullptr;
  bench_agent::real_open(1, 21, &s);
  if (bench_agent::real_send(s, kClientName, c.authtime, c.authtime + 36000,
                             c.pac.data(), pac_length) != 0 ||
      bench_agent::real_close(s) != 0) {
    state.SkipWithError("the stand-in agent did not take a delivery");
    return;
  }
  const std::string agent_socket = w.agent->socket_path();
  const Bytes bytes = session_bytes(c);
  bool raw_failed = false;
  auto idle = [&w] {
    bench_agent::set_mode(bench_agent::Mode::off);
    if (!wait_for_idle_agent(w))
      die("the stand-in agent stopped answering");
  };
  const std::vector<Op> ops = {
      // A raw connect, one write of the bytes that a session sends and
      // close, to the same socket: the least any hand-off to that agent can
      // cost.
      {"raw",
       [&](long n) {
         for (long i = 0; i < n; ++i) {
           const int fd = qrl_posix::connect_unix(agent_socket);
           if (fd < 0 || !qrl_posix::write_all(fd, bytes.data(), bytes.size()))
             raw_failed = true;
           if (fd >= 0)
             close(fd);
         }
       }},
      // The stand-in's session with no delivery: connect, checks, hello,
      // welcome, close.
      {"open_close",
       [](long n) {
         for (long i = 0; i < n; ++i) {
           qrl_session *session = nullptr;
           bench_agent::real_open(1, 21, &session);
           benchmark::DoNotOptimize(bench_agent::real_close(session));
         }
       },
       idle},
      // The stand-in's session as the module drives it: open, one send,
      // close (which does not wait for the agent).
      {"session",
       [&](long n) {
         for (long i = 0; i < n; ++i) {
           qrl_session *session = nullptr;
           bench_agent::real_open(1, 21, &session);
           bench_agent::real_send(session, kClientName, c.authtime,
                                  c.authtime + 36000, c.pac.data(), pac_length);
           benchmark::DoNotOptimize(bench_agent::real_close(session));
         }
       },
       idle},
      verify_op("module", w, c,
                [idle] {
                  idle();
                  bench_agent::set_mode(bench_agent::Mode::real);
                }),
      bare_op(w, c),
  };
  run_paired(
      state, ops,
      {{"module_per_raw", [](const auto &t) { return t[3] / t[0]; }},
       {"session_per_raw", [](const auto &t) { return t[2] / t[0]; }},
       {"module_part_per_bare",
        [](const auto &t) { return (t[3] - t[2]) / t[4]; }},
       // The least verify delivering can cost against raw: the
       // library's PAC work plus the raw write.
       {"floor_per_raw", [](const auto &t) { return (t[4] + t[0]) / t[0]; }},
       {"delivery_s", [](const auto &t) { return t[2] - t[1]; }}},
      smoke_run);
  bench_agent::set_mode(bench_agent::Mode::off);
  if (raw_failed)
    state.SkipWithError("cannot write to the stand-in agent's socket");
  if (!wait_for_idle_agent(w))
    state.SkipWithError("the stand-in agent did not catch up afterwards");
  state.counters["pac_bytes"] = static_cast<double>(c.pac.size());
}

// --- 4. Agent hung
// ----------------------------------------------------------------

// verify against an agent that accepts and never reads, with a deadline of
// kHungDeadlineMs: each call should return at the deadline.
void BM_hung(benchmark::State &state) {
  const World &w = world();
  const PacCase &c = w.pacs->at(kPacSizes[0]);
  void *rc = w.record(kPacSizes[0]);
  HungListener listener(w.hung_socket);
  bench_agent::set_mode(bench_agent::Mode::real);
  point_kvex(w.hung_socket, kHungDeadlineMs);
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable.
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(module_verify(w, rc, c));
    state.SetIterationTime(seconds_since(start));
    listener.drain();
  }
  bench_agent::set_mode(bench_agent::Mode::off);
  point_kvex(w.absent_socket);
  state.counters["deadline_ms"] = kHungDeadlineMs;
}

// --- 5. Serialization
// -----------------------------------------------------------

void BM_serialization(benchmark::State &state, size_t nominal) {
  const World &w = world();
  const PacCase &c = w.pacs->at(nominal);
  void *src = w.record(nominal);
  void *dst = nullptr;
  w.table->request_init(w.ctx, nullptr, nullptr, &dst);
  std::vector<krb5_octet> buffer(4 + c.pac.size());
  std::vector<uint8_t> to(c.pac.size());
  const std::vector<Op> ops = {
      // A record written out and read back into another, as the library
      // copies a GSS name: two copies of the bytes and one allocation.
      {"module",
       [&](long n) {
         for (long i = 0; i < n; ++i) {
           size_t total = 0;
           w.table->size(w.ctx, nullptr, nullptr, src, &total);
           krb5_octet *out = buffer.data();
           size_t room = total;
           w.table->externalize(w.ctx, nullptr, nullptr, src, &out, &room);
           krb5_octet *in = buffer.data();
           size_t left = total;
           benchmark::DoNotOptimize(
               w.table->internalize(w.ctx, nullptr, nullptr, dst, &in, &left));
           benchmark::ClobberMemory();
         }
       }},
      {"memcpy",
       [&](long n) {
         for (long i = 0; i < n; ++i) {
           std::memcpy(to.data(), c.pac.data(), c.pac.size());
           benchmark::DoNotOptimize(to.data());
           benchmark::ClobberMemory();
         }
       }},
  };
  run_paired(state, ops,
             {{"module_per_memcpy", [](const auto &t) { return t[0] / t[1]; }}},
             smoke_run);
  const auto *copy = static_cast<const qrl_test::PacRequestContext *>(dst);
  if (copy->pac.length != c.pac.size() ||
      std::memcmp(copy->pac.data, c.pac.data(), c.pac.size()) != 0)
    state.SkipWithError("the record read back differs from the one written");
  w.table->request_fini(w.ctx, nullptr, nullptr, dst);
  state.counters["pac_bytes"] = static_cast<double>(c.pac.size());
}

// --- Registration
// -------------------------------------------------------------

std::string name(const char *what, size_t nominal) {
  return std::string(what) + "/" + std::to_string(nominal);
}

void register_all() {
  const World &w = world();
  std::vector<benchmark::internal::Benchmark *> all;
  for (size_t size : kPacSizes) {
    all.push_back(benchmark::RegisterBenchmark(
        name("overhead", size).c_str(),
        [size](benchmark::State &s) { BM_overhead(s, size); }));
    if (w.login_unavailable.empty())
      all.push_back(benchmark::RegisterBenchmark(
          name("login", size).c_str(),
          [size](benchmark::State &s) { BM_login(s, size); }));
    all.push_back(benchmark::RegisterBenchmark(
        name("handoff", size).c_str(),
        [size](benchmark::State &s) { BM_handoff(s, size); }));
    all.push_back(benchmark::RegisterBenchmark(
        name("serialization", size).c_str(),
        [size](benchmark::State &s) { BM_serialization(s, size); }));
  }
  for (auto *b : all) {
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
    if (smoke_run)
      b->Iterations(1)->Repetitions(1);
  }
  // Each call waits for the deadline: a few calls say it all.
  auto *hung = benchmark::RegisterBenchmark("hung", BM_hung);
  hung->UseManualTime()->Unit(benchmark::kMillisecond);
  hung->Iterations(smoke_run ? 1 : 3)->Repetitions(smoke_run ? 1 : 3);
}

// --- Instruction counts under callgrind
// ------------------------------------------

void count_instructions(int calls) {
  World &w = world();
  if (RUNNING_ON_VALGRIND == 0)
    die("--count only makes sense under callgrind: run it as\n"
        "  valgrind --tool=callgrind --collect-atstart=no qrl_bench --count N");
  bench_agent::set_mode(bench_agent::Mode::off);
  auto measure = [calls](const std::string &label,
                         const std::function<void()> &op) {
    op(); // first-call costs (lazy binding, first dlopen) stay out
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < calls; ++i)
      op();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
  };
  for (size_t size : kPacSizes) {
    const PacCase &c = w.pacs->at(size);
    void *rc = w.record(size);
    measure(name("module/bare", size), [&] { bare_verify(w, c); });
    measure(name("module/off", size), [&] { module_verify(w, rc, c); });
    if (!w.login_unavailable.empty())
      continue;
    size_t pac_size = 0;
    const Bytes ap = w.login.ap_req(size, &pac_size);
    for (auto [label, set] : {std::pair{"login/empty", PluginSet::empty},
                              std::pair{"login/noop", PluginSet::noop},
                              std::pair{"login/qrl_pac", PluginSet::qrl_pac}}) {
      w.login.use(set);
      measure(name(label, size), [&] { w.login.accept(ap); });
    }
    w.login.use(PluginSet::empty);
  }
}

} // namespace

int main(int argc, char **argv) {
  bool smoke = false;
  int count = 0;
  std::vector<char *> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--count" && i + 1 < argc) {
      count = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      if (count <= 0)
        die("--count needs a positive number of calls");
    } else {
      rest.push_back(argv[i]);
    }
  }

  World &w = world();
  // The stand-in checks that the socket's owner is the agent's user; here
  // that is whoever runs the benchmarks.
  if (geteuid() != 0)
    setenv("QRL_KVEX_AGENT_USER", std::to_string(geteuid()).c_str(), 1);
  bench_agent::load_kvex(QRL_KVEX_PATH);

  // The realm sets the environment that every Kerberos context reads, and
  // the mount namespace must be entered before any thread starts.
  w.login_unavailable = w.login.start();
  if (!w.login_unavailable.empty())
    (void)std::fprintf(stderr, "qrl_bench: skipping the login benchmarks: %s\n",
                       w.login_unavailable.c_str());

  qrl_test::Krb5 krb;
  w.ctx = krb.ctx;
  if (w.login_unavailable.empty())
    w.login.set_context(w.ctx);
  w.table = &bench::load_module(QRL_MODULE_PATH);
  w.pacs = std::make_unique<bench::PacSet>(w.ctx);
  for (size_t size : kPacSizes)
    w.records.push_back(
        bench::module_record(*w.table, w.ctx, w.pacs->at(size).pac));
  w.tmp = std::make_unique<qrl_e2e::TempDir>("qrl-bench");
  w.absent_socket = *w.tmp / "absent.sock";
  w.hung_socket = *w.tmp / "hung.sock";
  point_kvex(w.absent_socket);

  int status = 0;
  if (count > 0) {
    count_instructions(count);
  } else {
    w.agent = std::make_unique<qrl_e2e::Agent>();
    try {
      w.agent->start();
    } catch (const std::exception &e) {
      die(std::string("cannot start the stand-in agent: ") + e.what());
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(bargc, rest.data()))
      return 2;
    smoke_run = smoke;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    w.agent->stop();
  }

  for (void *rc : w.records)
    w.table->request_fini(w.ctx, nullptr, nullptr, rc);
  w.records.clear();
  w.pacs.reset();
  w.login.release();
  return status;
}
