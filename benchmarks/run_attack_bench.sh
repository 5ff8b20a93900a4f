#!/usr/bin/env bash
# Root's sessions while a local user attacks the stand-in agent, before and
# after: builds the agent of each commit BEFORE in build-bench-before/COMMIT/,
# this tree's in build-bench/, and prints qrl_bench_attacks's table with a
# column for each (the befores in the order given, this tree last). As root.
#
#   benchmarks/run_attack_bench.sh [--before COMMIT]... [qrl_bench_attacks options]
#
# Default befores: d1a2ac7, the agent before the kernel kept refused users
# out of its socket, 0670078, the agent before root's own socket, 95566e3,
# the agent before each allowed user's own socket, 63638a9, the agent
# before slot shares that add up and a stop that no flood holds, and
# cb7af7b, the agent before the pool's fair shares whatever its holders do
# and root's sessions first past its reserve.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
befores=()
while [ "${1:-}" = --before ]; do
  befores+=("$2")
  shift 2
done
[ ${#befores[@]} -gt 0 ] || befores=(d1a2ac7 0670078 95566e3 63638a9 cb7af7b)
jobs=${QRL_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$(id -u)" -eq 0 ] || { echo "run_attack_bench.sh: needs root: the attacking processes drop to other users" >&2; exit 1; }

say() { printf '==> %s\n' "$*" >&2; }
# A build's output goes to a log, shown only when the build fails.
quiet() {
  local log
  log=$(mktemp)
  "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
  rm -f "$log"
}
agents=()
for commit in "${befores[@]}"; do
  say "the agent of $commit in build-bench-before/$commit/"
  base="$top/build-bench-before/$commit"
  rm -rf "$base/src" && mkdir -p "$base/src"
  git -C "$top" archive "$commit" | tar -x -C "$base/src"
  quiet cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release \
    -DQRL_BENCHMARKS=OFF
  quiet cmake --build "$base/build" -j "$jobs" --target qrl_standin_agent
  # The agent's folder as that commit has it.
  agent="$base/build/standins/agent/qrl_standin_agent"
  [ -x "$agent" ] || agent="$base/build/agent_standin/qrl_standin_agent"
  agents+=(--agent "$commit=$agent")
done
say "this tree's agent and qrl_bench_attacks in build-bench/"
quiet cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$top/build-bench" -j "$jobs" --target qrl_standin_agent qrl_bench_attacks
say "attacks (each: the agents in turn)"
exec "$top/build-bench/benchmarks/qrl_bench_attacks" "${agents[@]}" \
  --agent "this tree=$top/build-bench/standins/agent/qrl_standin_agent" "$@"
