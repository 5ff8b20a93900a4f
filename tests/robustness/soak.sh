#!/usr/bin/env bash
# Soak: full request cycles through qrl_pac.so in one process, with a
# stand-in agent receiving every PAC that verifies.
#
#   tests/robustness/soak.sh [options] [CYCLES [VALGRIND_CYCLES]]
#
# 1. CYCLES cycles (default 1000000) with the resident set size sampled:
#    prints the RSS after warm-up and at the end, and fails when it grew by
#    more than 1 %.
# 2. VALGRIND_CYCLES cycles (default 100000; 0 skips) under valgrind
#    memcheck: prints the leak summary, and fails on any byte definitely or
#    indirectly lost or any memory error.
# 3. The agent's count of deliveries must equal the number of verify calls
#    whose PAC verified: none lost, none duplicated.
#
# Options:
#   --build-dir DIR   the build to use (default build-soak/)
#   --no-build        use DIR as it is, do not configure or build
#   --no-rss-bound    print the RSS but do not hold it to 1 % (sanitized
#                     builds, whose allocator quarantine grows it)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$top/build-soak
do_build=1
rss_bound=(--max-growth 1)
jobs=$(nproc 2>/dev/null || echo 2)

die() { printf 'soak: %s\n' "$*" >&2; exit 1; }

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a directory"; build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --no-rss-bound) rss_bound=(); shift ;;
    -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option '$1'; try --help" ;;
    *) args+=("$1"); shift ;;
  esac
done
cycles=${args[0]:-1000000}
vg_cycles=${args[1]:-100000}
[[ "$cycles" =~ ^[1-9][0-9]*$ ]] || die "CYCLES must be a positive number, not '$cycles'"
[[ "$vg_cycles" =~ ^[0-9]+$ ]] || die "VALGRIND_CYCLES must be a number, not '$vg_cycles'"
if [ "$vg_cycles" -gt 0 ]; then
  command -v valgrind >/dev/null || die "valgrind is missing: install it (./run install-deps)"
fi

if [ "$do_build" -eq 1 ]; then
  mkdir -p "$build"
  cmake -S "$top" -B "$build" -DQRL_BENCHMARKS=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; die "configuring $build failed"; }
  cmake --build "$build" -j "$jobs" --target qrl_soak qrl_pac qrl_standin_agent \
    >"$build.build.log" 2>&1 ||
    { tail -n 40 "$build.build.log" >&2; die "building in $build failed (log: $build.build.log)"; }
fi
soak=$build/tests/robustness/qrl_soak
module=$build/pac_plugin/qrl_pac.so
agent=$build/standins/agent/qrl_standin_agent
for f in "$soak" "$module" "$agent"; do
  [ -e "$f" ] || die "$f is missing: build the targets qrl_soak, qrl_pac and qrl_standin_agent in $build"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qrl-soak.XXXXXX")
agent_pid=
counter_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$counter_pid" ] && wait "$counter_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The agent, its output read through a pipe: the ready line first, then one
# line per delivery, counted without being kept.
mkfifo "$tmp/out"
"$agent" --socket "$tmp/kvex.sock" >"$tmp/out" 2>"$tmp/agent.err" &
agent_pid=$!
exec 3<"$tmp/out"
read -r -t 20 ready <&3 || ready=
case "$ready" in
  *"listening on"*) ;;
  *) die "the stand-in agent did not start: $(cat "$tmp/agent.err")" ;;
esac
grep -c '^qrl_standin_agent: delivery ' <&3 >"$tmp/count" &
counter_pid=$!
exec 3<&-
export QRL_KVEX_SOCKET=$tmp/kvex.sock
# Generous, so that no delivery is dropped under valgrind.
export QRL_KVEX_TIMEOUT_MS=60000

verified() { sed -n 's/.*; \([0-9]*\) verify calls with a PAC that verifies.*/\1/p' "$1"; }

printf '==> %s cycles, RSS sampled\n' "$cycles"
"$soak" "$module" "$cycles" "${rss_bound[@]}" | tee "$tmp/soak.out" ||
  die "the RSS check failed (see above)"
expected=$(verified "$tmp/soak.out")

if [ "$vg_cycles" -gt 0 ]; then
  printf '==> %s cycles under valgrind memcheck\n' "$vg_cycles"
  log=$build/soak-valgrind.log
  rc=0
  valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=99 \
    --log-file="$log" "$soak" "$module" "$vg_cycles" >"$tmp/vg.out" || rc=$?
  tail -n 1 "$tmp/vg.out"
  sed -n '/HEAP SUMMARY/,$p' "$log" | sed 's/^==[0-9]*== //'
  [ "$rc" -eq 0 ] || die "valgrind found leaked bytes or memory errors (full log: $log)"
  expected=$((expected + $(verified "$tmp/vg.out")))
fi

kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
wait "$counter_pid" || true
counter_pid=
delivered=$(cat "$tmp/count")
printf '==> the agent recorded %s deliveries; %s verify calls had a PAC that verifies\n' \
  "$delivered" "$expected"
[ "$delivered" -eq "$expected" ] ||
  die "deliveries lost or duplicated: the agent's stderr says: $(tail -n 5 "$tmp/agent.err")"
printf 'soak passed\n'
