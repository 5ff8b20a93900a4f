#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs them all at once, one
# process per target, then prints executions, corpus size and crashes.
#
#   tests/fuzz/run_fuzzers.sh --short [SECONDS]  CI run, SECONDS per target
#                                             (default 60); the new corpus
#                                             is thrown away
#   tests/fuzz/run_fuzzers.sh --long [SECONDS]   longer run (default 1800); the
#                                             corpus grows in
#                                             tests/fuzz/corpus-work/<target>/
#   tests/fuzz/run_fuzzers.sh --seeds            rewrites the committed seeds in
#                                             tests/fuzz/corpus/<target>/
#
# Every run starts from the committed seeds (tests/fuzz/corpus/<target>/) and
# the kept crash inputs (tests/fuzz/regressions/<target>/). A crash, leak or
# timeout fails the run; its input is copied to tests/fuzz/regressions/<target>/
# so that it stays a regression input once fixed.
# The build directory is build-fuzz/ (QRL_FUZZ_BUILD_DIR overrides it).
# QRL_WERROR=ON (as ./run test sets it) builds them with -Werror.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QRL_FUZZ_BUILD_DIR:-$top/build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

die() { printf 'run_fuzzers: %s\n' "$*" >&2; exit 1; }
usage() {
  sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

# target name, binary, largest input libFuzzer may make, seconds one input
# may take
targets=(
  "internalize fuzz_internalize 270000 30"
  "request fuzz_request 262148 30"
  "frame fuzz_frame 140000 30"
  # the check command's ELF reader: its time is bounded by the file's size
  "elf fuzz_elf 65536 2"
)

mode=${1:-}
case "$mode" in
  --short) seconds=${2:-60} ;;
  --long) seconds=${2:-1800} ;;
  --seeds) seconds=0 ;;
  -h|--help|'') usage ;;
  *) die "unknown option '$mode'; use --short [SECONDS], --long [SECONDS] or --seeds" ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || die "SECONDS must be a whole number, not '$seconds'"

command -v clang++-14 >/dev/null ||
  die "clang++-14 is missing: install clang-14 and libclang-rt-14-dev (./run install-deps)"

configure_and_build() {
  if [ -f "$build/CMakeCache.txt" ] &&
     ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14' "$build/CMakeCache.txt"; then
    die "$build was configured with another compiler; remove it and run again"
  fi
  CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" \
    -DQRL_FUZZERS=ON -DQRL_BENCHMARKS=OFF -DQRL_WERROR="${QRL_WERROR:-OFF}" \
    >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; die "configuring $build failed"; }
  local names=(qrl_fuzz_seeds)
  for t in "${targets[@]}"; do
    read -r _ bin _ <<<"$t"
    names+=("$bin")
  done
  cmake --build "$build" -j "$jobs" --target "${names[@]}" >"$build.build.log" 2>&1 ||
    { tail -n 40 "$build.build.log" >&2; die "building the fuzzers in $build failed (log: $build.build.log)"; }
}

mkdir -p "$build"
configure_and_build

if [ "$mode" = --seeds ]; then
  "$build/tests/fuzz/qrl_fuzz_seeds" "$top/tests/fuzz/corpus"
  printf 'seeds written to %s\n' "$top/tests/fuzz/corpus"
  exit 0
fi

run_dir=$build/fuzz-run
rm -rf "$run_dir"
mkdir -p "$run_dir"

pids=()
for t in "${targets[@]}"; do
  read -r name bin max_len timeout <<<"$t"
  seeds=$top/tests/fuzz/corpus/$name
  [ -d "$seeds" ] || die "no seed corpus in $seeds: run tests/fuzz/run_fuzzers.sh --seeds"
  if [ "$mode" = --long ]; then
    work=$top/tests/fuzz/corpus-work/$name
  else
    work=$run_dir/corpus-$name
  fi
  mkdir -p "$work" "$run_dir/artifacts-$name"
  dirs=("$work" "$seeds")
  [ -d "$top/tests/fuzz/regressions/$name" ] && dirs+=("$top/tests/fuzz/regressions/$name")
  (
    cd "$run_dir"
    exec "$build/tests/fuzz/$bin" -max_total_time="$seconds" -max_len="$max_len" \
      -timeout="$timeout" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$run_dir/artifacts-$name/" "${dirs[@]}" \
      >"$run_dir/$name.log" 2>&1
  ) &
  pids+=("$!")
done
printf 'fuzzing %d targets for %s s each (logs in %s)\n' "${#targets[@]}" "$seconds" "$run_dir"

failed=0
printf '%-12s %12s %10s %8s %8s\n' target executions exec/s corpus crashes
for i in "${!targets[@]}"; do
  read -r name bin _ <<<"${targets[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$run_dir/$name.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  corpus=$(sed -n 's/^#[0-9]*[[:space:]]*DONE .* corp: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  mapfile -t found < <(find "$run_dir/artifacts-$name" -type f)
  printf '%-12s %12s %10s %8s %8s\n' "$name" "${execs:-?}" "${speed:-?}" "${corpus:-?}" "${#found[@]}"
  if [ "${#found[@]}" -gt 0 ] || [ "$rc" -ne 0 ]; then
    failed=1
    mkdir -p "$top/tests/fuzz/regressions/$name"
    for f in "${found[@]}"; do
      cp "$f" "$top/tests/fuzz/regressions/$name/"
      printf '  %s: input kept as tests/fuzz/regressions/%s/%s\n' "$name" "$name" "$(basename "$f")"
      printf '  reproduce: %s %s\n' "$build/tests/fuzz/$bin" "$top/tests/fuzz/regressions/$name/$(basename "$f")"
    done
    printf '  %s exited with %d; the report is in %s:\n' "$name" "$rc" "$log"
    grep -E 'ERROR|check failed|SUMMARY' "$log" | head -n 5 | sed 's/^/    /' || true
  fi
done

if [ "$failed" -ne 0 ]; then
  die "a fuzzer found a fault: fix it, then commit the kept input under tests/fuzz/regressions/"
fi
printf 'no crashes\n'
