// Runs full request cycles through qrl_pac.so in one process and samples the
// resident set size, to show that the module neither leaks nor grows.
//
//   qrl_soak MODULE CYCLES [--warmup N] [--max-growth PERCENT]
//
// The RSS is taken after the warm-up (default: a tenth of the cycles, at most
// 10000) and then twenty times up to the end. With --max-growth the exit
// status is 1 when the RSS at the end is more than PERCENT above the one
// after the warm-up. Run it under valgrind for the leak check.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module_cycle.h"

namespace {

int usage() {
  (void)std::fprintf(stderr,
                     "usage: qrl_soak MODULE CYCLES [--warmup N] [--max-growth "
                     "PERCENT]\n"
                     "  MODULE  path of qrl_pac.so\n"
                     "  CYCLES  number of full request cycles to run\n");
  return 2;
}

bool parse_count(const char *s, size_t *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0')
    return false;
  *out = static_cast<size_t>(v);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return usage();
  size_t cycles = 0;
  if (!parse_count(argv[2], &cycles) || cycles == 0) {
    (void)std::fprintf(stderr,
                       "qrl_soak: CYCLES must be a positive number, "
                       "not '%s'\n",
                       argv[2]);
    return 2;
  }
  size_t warmup = std::min<size_t>(cycles / 10, 10000);
  double max_growth = -1;
  for (int a = 3; a < argc; ++a) {
    const std::string opt = argv[a];
    if (opt == "--warmup" && a + 1 < argc) {
      if (!parse_count(argv[++a], &warmup) || warmup >= cycles) {
        (void)std::fprintf(stderr, "qrl_soak: --warmup needs a number below "
                                   "CYCLES\n");
        return 2;
      }
    } else if (opt == "--max-growth" && a + 1 < argc) {
      max_growth = std::strtod(argv[++a], nullptr);
    } else {
      (void)std::fprintf(stderr, "qrl_soak: unknown argument '%s'\n",
                         opt.c_str());
      return usage();
    }
  }

  const qrl_test::AuthdataTable &table = qrl_robust::load_module(argv[1]);
  qrl_robust::CycleRunner runner(table);
  (void)std::printf("%zu request cycles through %s; PAC kinds in turn:", cycles,
                    argv[1]);
  for (const auto &c : runner.cases())
    (void)std::printf(" %s", c.name.c_str());
  (void)std::printf("\n%12s %12s\n", "cycles", "RSS KiB");

  const auto started = std::chrono::steady_clock::now();
  size_t passed_on = 0;
  size_t done = 0;
  (void)qrl_robust::rss_kib(); // its own first allocations belong to warm-up
  for (; done < warmup; ++done)
    passed_on += static_cast<size_t>(runner.cycle(done));
  const long base = qrl_robust::rss_kib();
  (void)std::printf("%12zu %12ld  (after warm-up)\n", done, base);
  const size_t step = std::max<size_t>((cycles - warmup) / 20, 1);
  long last = base;
  while (done < cycles) {
    const size_t until = std::min(cycles, done + step);
    for (; done < until; ++done)
      passed_on += static_cast<size_t>(runner.cycle(done));
    last = qrl_robust::rss_kib();
    (void)std::printf("%12zu %12ld\n", done, last);
    (void)std::fflush(stdout);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  const double growth = base > 0 ? 100.0 * static_cast<double>(last - base) /
                                       static_cast<double>(base)
                                 : 0.0;
  (void)std::printf("RSS after warm-up %ld KiB, at the end %ld KiB: %+.2f %%\n",
                    base, last, growth);
  (void)std::printf("%zu cycles in %.1f s (%.1f us each); %zu verify calls "
                    "with a PAC that verifies\n",
                    cycles, seconds,
                    1e6 * seconds / static_cast<double>(cycles), passed_on);
  if (max_growth >= 0 && growth > max_growth) {
    (void)std::fprintf(stderr,
                       "qrl_soak: the RSS grew by %.2f %%, more than the "
                       "%.2f %% allowed: something leaks or accumulates\n",
                       growth, max_growth);
    return 1;
  }
  return 0;
}
