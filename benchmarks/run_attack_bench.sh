#!/usr/bin/env bash
# Root's sessions while a local user attacks the stand-in agent, before and
# after: builds the agent of commit BEFORE (default: the last one before
# the agent kept refused users out of its socket) in build-bench-before/,
# this tree's in build-bench/, and prints qrl_bench_attacks's table. As
# root.
#
#   benchmarks/run_attack_bench.sh [--before COMMIT] [qrl_bench_attacks options]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
before_commit=d1a2ac7
if [ "${1:-}" = --before ]; then
  before_commit=$2
  shift 2
fi
jobs=${QRL_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$(id -u)" -eq 0 ] || { echo "run_attack_bench.sh: needs root: the attacking processes drop to other users" >&2; exit 1; }

say() { printf '==> %s\n' "$*" >&2; }
say "the agent of $before_commit in build-bench-before/"
src="$top/build-bench-before/src"
rm -rf "$src" && mkdir -p "$src"
git -C "$top" archive "$before_commit" | tar -x -C "$src"
cmake -S "$src" -B "$top/build-bench-before/build" -DCMAKE_BUILD_TYPE=Release \
  -DQRL_BENCHMARKS=OFF >/dev/null
cmake --build "$top/build-bench-before/build" -j "$jobs" --target qrl_standin_agent >/dev/null
say "this tree's agent and qrl_bench_attacks in build-bench/"
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build-bench" -j "$jobs" --target qrl_standin_agent qrl_bench_attacks >/dev/null
say "attacks (each: before, then after)"
exec "$top/build-bench/benchmarks/qrl_bench_attacks" \
  --before "$top/build-bench-before/build/standins/agent/qrl_standin_agent" \
  --after "$top/build-bench/standins/agent/qrl_standin_agent" "$@"
