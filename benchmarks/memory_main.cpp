// qrl_bench_memory: what qrl_pac.so allocates per request, and the peak
// resident size of many request cycles.
//
// The program defines malloc and calloc itself and exports them, so that the
// module, loaded later, binds to them; they pass every call on to glibc's
// allocator and count the calls whose return address lies in the module.
// The agent functions are switched off (no hand-off), so a cycle is
// request_init, import_authdata, verify, request_fini, as the library runs
// them for one ticket.
//
// Usage: qrl_bench_memory [--cycles N] [--smoke] [--out FILE]
// Prints one JSON object (to FILE, and a readable summary to stdout).
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_switch.h"
#include "bench_fixture.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
}

namespace {

// Written only by this single-threaded program.
bench::Range module_code;
struct Counts {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};
Counts counted;

void count(const void *caller, size_t bytes) {
  if (module_code.contains(caller)) {
    ++counted.calls;
    counted.bytes += bytes;
  }
}

} // namespace

extern "C" {

// NOLINTBEGIN(cert-dcl58-cpp): replacing the allocator is the point.
__attribute__((visibility("default"))) void *malloc(size_t size) {
  count(__builtin_return_address(0), size);
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t count_,
                                                    size_t size) {
  count(__builtin_return_address(0), count_ * size);
  return __libc_calloc(count_, size);
}
// NOLINTEND(cert-dcl58-cpp)

} // extern "C"

namespace {

using bench::kPacSizes;

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one, so that the
// next reading is the peak of what follows. False where the kernel cannot.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Driver {
  krb5_context ctx;
  const qrl_test::AuthdataTable &t;
  const bench::PacSet &pacs;

  // One request as the library runs it for one ticket.
  void cycle(size_t nominal) const {
    const bench::PacCase &c = pacs.at(nominal);
    void *rc = bench::module_record(t, ctx, c.pac);
    if (t.verify(ctx, nullptr, nullptr, rc, nullptr, pacs.server_key(),
                 &c.ap->req) != 0) {
      (void)std::fprintf(stderr,
                         "qrl_bench_memory: the module did not verify the "
                         "PAC\n");
      std::exit(2);
    }
    t.request_fini(ctx, nullptr, nullptr, rc);
  }

  // A record written out and read back into a fresh one, as the library
  // copies a GSS name.
  void copy_through_serialization(void *src, size_t total) const {
    std::string buffer(total, '\0');
    void *dst = nullptr;
    t.request_init(ctx, nullptr, nullptr, &dst);
    auto *out = reinterpret_cast<krb5_octet *>(buffer.data());
    size_t room = total;
    t.externalize(ctx, nullptr, nullptr, src, &out, &room);
    auto *in = reinterpret_cast<krb5_octet *>(buffer.data());
    size_t left = total;
    t.internalize(ctx, nullptr, nullptr, dst, &in, &left);
    t.request_fini(ctx, nullptr, nullptr, dst);
  }
};

} // namespace

int main(int argc, char **argv) {
  long cycles = 1000000;
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      cycles = 1000;
    } else if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      (void)std::fprintf(
          stderr,
          "usage: qrl_bench_memory [--cycles N] [--smoke] [--out "
          "FILE]\nunknown argument: %s\n",
          arg.c_str());
      return 2;
    }
  }
  if (cycles <= 0) {
    (void)std::fprintf(stderr,
                       "qrl_bench_memory: --cycles needs a positive number\n");
    return 2;
  }

  bench_agent::load_kvex(QRL_KVEX_PATH);
  bench_agent::set_mode(bench_agent::Mode::off);
  qrl_test::Krb5 krb;
  const qrl_test::AuthdataTable &t = bench::load_module(QRL_MODULE_PATH);
  module_code = bench::module_range(&t);
  bench::PacSet pacs(krb.ctx);
  const Driver d{krb.ctx, t, pacs};

  std::ostringstream json;
  json << "{\n  \"per_request\": [";
  std::printf("Allocations by qrl_pac.so per request (agent hand-off off):\n");
  for (size_t i = 0; i < kPacSizes.size(); ++i) {
    const size_t nominal = kPacSizes[i];
    const size_t pac_size = pacs.at(nominal).pac.size();
    d.cycle(nominal); // warm
    counted = {};
    d.cycle(nominal);
    const Counts request = counted;

    void *src = bench::module_record(t, krb.ctx, pacs.at(nominal).pac);
    size_t total = 0;
    t.size(krb.ctx, nullptr, nullptr, src, &total);
    counted = {};
    d.copy_through_serialization(src, total);
    const Counts copy = counted;
    t.request_fini(krb.ctx, nullptr, nullptr, src);

    std::printf("  PAC %7zu B: request %llu calls, %llu B (record + copy = "
                "%zu B); serialized copy %llu calls, %llu B\n",
                pac_size, static_cast<unsigned long long>(request.calls),
                static_cast<unsigned long long>(request.bytes),
                sizeof(qrl_test::PacRequestContext) + pac_size,
                static_cast<unsigned long long>(copy.calls),
                static_cast<unsigned long long>(copy.bytes));
    json << (i == 0 ? "\n" : ",\n") << "    {\"nominal\": " << nominal
         << ", \"pac_bytes\": " << pac_size << ", \"calls\": " << request.calls
         << ", \"bytes\": " << request.bytes << ", \"expected_bytes\": "
         << sizeof(qrl_test::PacRequestContext) + pac_size
         << ", \"copy_calls\": " << copy.calls
         << ", \"copy_bytes\": " << copy.bytes << "}";
  }
  json << "\n  ],\n  \"rss\": [";

  std::printf("Resident size over %ld request cycles:\n", cycles);
  const size_t rss_sizes[] = {kPacSizes[0], kPacSizes[3]};
  for (size_t i = 0; i < 2; ++i) {
    const size_t nominal = rss_sizes[i];
    // A cycle with the large PAC costs about a hundred times more (its
    // checksum); a hundredth of the cycles, still gigabytes allocated and
    // released, shows any growth as well.
    const long n = i == 0 ? cycles : (cycles + 99) / 100;
    for (int k = 0; k < 1000; ++k)
      d.cycle(nominal);
    const long before = status_kib("VmRSS");
    const bool peak_reset = reset_peak();
    const long before_peak = status_kib("VmHWM");
    for (long k = 0; k < n; ++k)
      d.cycle(nominal);
    const long after = status_kib("VmRSS");
    const long peak = status_kib("VmHWM");
    std::printf("  PAC %7zu B, %ld cycles: RSS %ld KiB before, %ld KiB after, "
                "peak %ld KiB%s\n",
                pacs.at(nominal).pac.size(), n, before, after, peak,
                peak_reset ? "" : " (peak since start: cannot reset it here)");
    json << (i == 0 ? "\n" : ",\n") << "    {\"nominal\": " << nominal
         << ", \"pac_bytes\": " << pacs.at(nominal).pac.size()
         << ", \"cycles\": " << n << ", \"rss_before_kib\": " << before
         << ", \"rss_after_kib\": " << after
         << ", \"peak_before_kib\": " << before_peak
         << ", \"peak_kib\": " << peak
         << ", \"peak_reset\": " << (peak_reset ? "true" : "false") << "}";
  }
  json << "\n  ]\n}\n";

  if (!out_path.empty()) {
    std::ofstream out(out_path);
    out << json.str();
    if (!out) {
      (void)std::fprintf(stderr, "qrl_bench_memory: cannot write %s: %s\n",
                         out_path.c_str(), std::strerror(errno));
      return 2;
    }
  }
  return 0;
}
