#!/usr/bin/env bash
# Builds the benchmarks in Release, runs every one of them, and prints one
# table of ratios (with the machine-dependent medians beside them). Writes
# benchmarks/results/latest.md, latest.json and cost_vs_size.png; as root
# also the whole logins to sshd, Apache and PostgreSQL with no module,
# qrl_pac.so and SSSD's plug-in (benchmarks/results/services.md) and what a
# fresh process pays to load each module (backend_load.md).
#
#   benchmarks/run_benchmarks.sh              full run (a few minutes)
#   benchmarks/run_benchmarks.sh --smoke DIR  one iteration of everything,
#                                             with the programs already built
#                                             in DIR, results to a temp dir
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")

say() { printf '==> %s\n' "$*"; }
die() { printf 'run_benchmarks.sh: %s\n' "$*" >&2; exit 1; }

usage() {
  cat <<'USAGE'
usage: benchmarks/run_benchmarks.sh [--smoke BUILD_DIR]
  (no option)        build in Release in build-bench/, run every benchmark,
                     print the table and write benchmarks/results/
  --smoke BUILD_DIR  run each benchmark once with the programs built in
                     BUILD_DIR; checks that everything still runs, writes the
                     results to a temporary directory and removes it
USAGE
}

smoke=0
build="$top/build-bench"
case "${1:-}" in
  "") ;;
  --smoke)
    smoke=1
    [ $# -eq 2 ] || { usage >&2; die "--smoke needs the build directory"; }
    build=$2
    ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; die "unknown option '$1'" ;;
esac

# Debian's python3-matplotlib belongs to /usr/bin/python3, which another
# python3 earlier in PATH may not see.
python=""
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || die "no python3 with matplotlib: install python3 and python3-matplotlib (./run install-deps)"

if [ "$smoke" -eq 0 ]; then
  jobs=${QRL_JOBS:-$(nproc 2>/dev/null || echo 2)}
  say "building in Release in $build"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRL_BENCHMARKS=ON \
    -DQRL_ASAN=OFF -DQRL_UBSAN=OFF -DQRL_TSAN=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; die "cmake configure of $build failed"; }
  cmake --build "$build" -j "$jobs" --target qrl_bench qrl_bench_memory \
    qrl_bench_services qrl_bench_backend_load \
    >"$build.build.log" 2>&1 ||
    { tail -n 40 "$build.build.log" >&2; die "build in $build failed (log: $build.build.log)"; }
  # SSSD's plug-in and PAC responder for the services benchmark's SSSD arm,
  # unpacked (never installed) by the tests' own fixture.
  if [ "$(id -u)" -eq 0 ]; then
    (cd "$build" && ctest -R '^e2e\.unpacked\.' >"$build.unpack.log" 2>&1) ||
      { tail -n 20 "$build.unpack.log" >&2; die "unpacking SSSD for the services benchmark failed (log: $build.unpack.log)"; }
  fi
  out="$here/results"
  work="$build/bench-work"
  rm -rf "$work"
  mkdir -p "$work" "$out"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/qrl-bench-smoke.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  out="$work/results"
fi

bench="$build/benchmarks/qrl_bench"
memory="$build/benchmarks/qrl_bench_memory"
for exe in "$bench" "$memory"; do
  [ -x "$exe" ] || die "$exe is missing: build the targets qrl_bench and qrl_bench_memory in $build"
done

if [ "$(id -u)" -ne 0 ]; then
  say "not root: the login benchmarks (item 2) need a private mount namespace and are left out; run as root for the whole table"
fi

if [ "$smoke" -eq 1 ]; then
  "$bench" --smoke --benchmark_out="$work/bench.json" --benchmark_out_format=json \
    >"$work/bench.txt" 2>&1 || { cat "$work/bench.txt" >&2; die "qrl_bench --smoke failed"; }
  "$memory" --smoke --out "$work/memory.json" >"$work/memory.txt" 2>&1 ||
    { cat "$work/memory.txt" >&2; die "qrl_bench_memory --smoke failed"; }
  "$python" "$here/report.py" --bench "$work/bench.json" --memory "$work/memory.json" \
    --out "$out" --top "$top" --note "Smoke run: one iteration each, figures meaningless." \
    >"$work/report.txt" || { cat "$work/report.txt" >&2; die "report.py failed"; }
  # Every benchmark must have run; a skipped one names its reason.
  if grep -q '^did not run' "$work/report.txt"; then
    grep '^did not run' "$work/report.txt" >&2
    die "some benchmarks did not run"
  fi
  [ -s "$out/cost_vs_size.png" ] || die "the plot was not drawn"
  cat "$work/report.txt"
  exit 0
fi

say "timing benchmarks (about two minutes; all in about four; keep the machine otherwise idle)"
"$bench" --benchmark_repetitions=5 --benchmark_min_time=0.5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json \
  >"$work/bench.txt" 2>&1 || { tail -n 40 "$work/bench.txt" >&2; die "qrl_bench failed (output: $work/bench.txt)"; }

# The login and serialization figures again with glibc's memcpy kept off
# rep movsb and its heap kept from returning freed PAC-sized blocks to the
# kernel: the share of the wall-clock time that comes from the C library on
# this machine rather than from the module.
say "login and serialization again with glibc's memcpy and heap trimming tuned"
GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=1073741824:glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432 \
  "$bench" --benchmark_filter='^(login|serialization)/' \
  --benchmark_repetitions=5 --benchmark_min_time=0.5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench_tuned.json" --benchmark_out_format=json \
  >"$work/bench_tuned.txt" 2>&1 || { tail -n 40 "$work/bench_tuned.txt" >&2; die "qrl_bench (glibc tuned) failed (output: $work/bench_tuned.txt)"; }

say "allocations and peak RSS of 10^6 request cycles"
"$memory" --out "$work/memory.json" >"$work/memory.txt" 2>&1 ||
  { cat "$work/memory.txt" >&2; die "qrl_bench_memory failed"; }

calls=200
cg_args=()
if command -v valgrind >/dev/null; then
  say "instruction counts under callgrind (items 1 and 2)"
  mkdir -p "$work/callgrind"
  valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$work/callgrind/cg.out" "$bench" --count "$calls" \
    >"$work/callgrind.txt" 2>&1 ||
    { tail -n 40 "$work/callgrind.txt" >&2; die "qrl_bench under callgrind failed"; }
  cg_args=(--callgrind "$work/callgrind" --calls "$calls")
else
  say "valgrind is missing: no instruction counts (install valgrind)"
fi

cp "$work/bench.json" "$out/bench_raw.json"
cp "$work/bench_tuned.json" "$out/bench_tuned_raw.json"
cp "$work/memory.json" "$out/memory_raw.json"
"$python" "$here/report.py" --bench "$work/bench.json" --tuned "$work/bench_tuned.json" \
  --memory "$work/memory.json" "${cg_args[@]}" --out "$out" --top "$top"

[ "$(id -u)" -eq 0 ] || exit 0
# The SSSD arm's files: SSSD's packages unpacked into the build tree (never
# installed; ./run bench fetches them).
services="$build/benchmarks/qrl_bench_services"
say "whole logins to sshd, Apache and PostgreSQL, MIT realm and AD DC: no module, qrl_pac.so with the stand-in agent, SSSD's plug-in with its PAC responder, the do-nothing module (about four minutes)"
"$services" --logins 100 >"$work/services.txt" 2>&1 ||
  { tail -n 60 "$work/services.txt" >&2; die "qrl_bench_services failed (output: $work/services.txt)"; }
sed -n '/^Whole logins/,$p' "$work/services.txt" >"$out/services.md"
echo
cat "$out/services.md"
say "what a fresh process (a PostgreSQL backend) pays to load each module"
"$build/benchmarks/qrl_bench_backend_load" --rounds 300 >"$work/backend_load.txt" 2>&1 ||
  { tail -n 20 "$work/backend_load.txt" >&2; die "qrl_bench_backend_load failed (output: $work/backend_load.txt)"; }
sed -n '/^A fresh process/,$p' "$work/backend_load.txt" >"$out/backend_load.md"
cat "$out/backend_load.md"
