// Paired measurement (see paired.h).
#include "paired.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace bench {

namespace {

long minor_faults() {
  // The count is cumulative for the whole process, all threads included, so only the difference of
  // two readings means anything.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

} // namespace

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<size_t>(at);
  const size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::vector<std::vector<double>>
rotating_rounds(size_t arms, int rounds,
                const std::function<double(size_t arm)> &measure) {
  std::vector<std::vector<double>> samples(arms);
  for (int i = 0; i < rounds; ++i)
    for (size_t k = 0; k < arms; ++k) {
      // With 3 arms, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
      const size_t arm = (static_cast<size_t>(i) + k) % arms;
      samples[arm].push_back(measure(arm));
    }
  return samples;
}

void run_paired(benchmark::State &state, const std::vector<Op> &ops,
                const std::vector<DerivedFigure> &derived, bool smoke) {
  // Calls per block: doubled until a block takes kBlockSeconds.
  std::vector<long> calls(ops.size(), 1);
  for (size_t i = 0; i < ops.size() && !smoke; ++i) {
    for (long n = 1;; n *= 2) {
      if (ops[i].before)
        ops[i].before();
      const auto start = Clock::now();
      ops[i].run(n);
      if (seconds_since(start) >= kBlockSeconds || n >= (1L << 22)) {
        calls[i] = n;
        break;
      }
    }
  }
  std::vector<std::vector<double>> per_call(ops.size());
  std::vector<std::vector<double>> values(derived.size());
  std::vector<double> round(ops.size());
  std::vector<long> faults(ops.size(), 0);
  std::vector<long> made(ops.size(), 0);
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable.
  for (auto _ : state) {
    double spent = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].before)
        ops[i].before();
      const long faults_before = minor_faults();
      const auto start = Clock::now();
      ops[i].run(calls[i]);
      const double took = seconds_since(start);
      faults[i] += minor_faults() - faults_before;
      made[i] += calls[i];
      spent += took;
      round[i] = took / static_cast<double>(calls[i]);
      per_call[i].push_back(round[i]);
    }
    for (size_t d = 0; d < derived.size(); ++d)
      values[d].push_back(derived[d].of(round));
    state.SetIterationTime(spent);
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    state.counters[ops[i].name + "_s"] = median(per_call[i]);
    state.counters[ops[i].name + "_faults"] =
        made[i] == 0
            ? 0
            : static_cast<double>(faults[i]) / static_cast<double>(made[i]);
  }
  for (size_t d = 0; d < derived.size(); ++d)
    state.counters[derived[d].name] = median(values[d]);
}

} // namespace bench
