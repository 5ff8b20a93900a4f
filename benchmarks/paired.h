// Paired measurement, for every benchmark: a ratio of two medians taken
// minutes apart on a busy machine moves with whatever else the machine did
// in between. So the operations compared run in alternating rounds (one
// block or one login of each, then again), and each figure is the median
// over the rounds of what was measured within one round: noise that lasts
// longer than a round hits every operation alike.
#ifndef QRL_BENCH_PAIRED_H
#define QRL_BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// The median (the mean of the middle two for an even count); 0 for none.
double median(std::vector<double> v);

// The q-quantile (0 <= q <= 1), interpolated between the two nearest
// samples; 0 for none. quantile(v, 0.5) is median(v).
double quantile(std::vector<double> v, double q);

// rounds rounds of measure(arm) for each of arms arms, the order rotating by
// one each round so that no arm always runs first or right after another:
// each arm's measurements, in round order.
std::vector<std::vector<double>>
rotating_rounds(size_t arms, int rounds,
                const std::function<double(size_t arm)> &measure);

// Under Google Benchmark: each iteration is one round of blocks, a block of
// calls of each op in turn, each block timed on its own and about
// kBlockSeconds long (calls per block found first, unless smoke).
constexpr double kBlockSeconds = 200e-6;

struct Op {
  std::string name;               // counter "<name>_s": seconds per call
  std::function<void(long)> run;  // makes n calls
  std::function<void()> before{}; // untimed, before each block
};

// A figure computed from the ops' timings, e.g. the module's cost over the
// bare library's: the counter "name" holds its median over the rounds.
struct DerivedFigure {
  std::string name;
  // From the seconds per call of each op in one round.
  std::function<double(const std::vector<double> &)> of;
};

// Sets the counters "<op>_s" (median seconds per call), "<op>_faults" (minor
// page faults per call, read outside the timed blocks: a cost that
// instruction counts do not show) and each derived figure's median over the
// rounds. smoke: one call per block.
void run_paired(benchmark::State &state, const std::vector<Op> &ops,
                const std::vector<DerivedFigure> &derived, bool smoke);

} // namespace bench

#endif
