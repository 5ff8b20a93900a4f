#!/usr/bin/env bash
# Soak: full request cycles through qrl_pac.so in one process.
#
#   robustness_tests/soak.sh [CYCLES [VALGRIND_CYCLES]]
#
# 1. CYCLES cycles (default 1000000) with the resident set size sampled:
#    prints the RSS after warm-up and at the end, and fails when it grew by
#    more than 1 %.
# 2. VALGRIND_CYCLES cycles (default 100000) under valgrind memcheck: prints
#    the leak summary, and fails on any byte definitely or indirectly lost or
#    any memory error.
# Builds what it needs in build-soak/ (QRL_SOAK_BUILD_DIR overrides it).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QRL_SOAK_BUILD_DIR:-$top/build-soak}
jobs=$(nproc 2>/dev/null || echo 2)
cycles=${1:-1000000}
vg_cycles=${2:-100000}

die() { printf 'soak: %s\n' "$*" >&2; exit 1; }
[[ "$cycles" =~ ^[1-9][0-9]*$ ]] || die "CYCLES must be a positive number, not '$cycles'"
[[ "$vg_cycles" =~ ^[0-9]+$ ]] || die "VALGRIND_CYCLES must be a number, not '$vg_cycles'"
command -v valgrind >/dev/null || die "valgrind is missing: install it (./run install-deps)"

mkdir -p "$build"
cmake -S "$top" -B "$build" -DQRL_BENCHMARKS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; die "configuring $build failed"; }
cmake --build "$build" -j "$jobs" --target qrl_soak qrl_pac >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log" >&2; die "building in $build failed (log: $build.build.log)"; }

soak=$build/robustness_tests/qrl_soak
module=$build/pac_plugin/qrl_pac.so
# No agent listens here: every verify that passes tries to reach it and
# finds nobody, the path a login takes when the agent is down.
export QRL_KVEX_SOCKET=/nonexistent/qrl-soak.sock

printf '==> %s cycles, RSS sampled\n' "$cycles"
"$soak" "$module" "$cycles" --max-growth 1 ||
  die "the RSS check failed (see above)"

if [ "$vg_cycles" -gt 0 ]; then
  printf '==> %s cycles under valgrind memcheck\n' "$vg_cycles"
  log=$build/soak-valgrind.log
  rc=0
  valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=99 \
    --log-file="$log" "$soak" "$module" "$vg_cycles" | tail -n 1 || rc=$?
  sed -n '/HEAP SUMMARY/,$p' "$log" | sed 's/^==[0-9]*== //'
  [ "$rc" -eq 0 ] || die "valgrind found leaked bytes or memory errors (full log: $log)"
fi
printf 'soak passed\n'
