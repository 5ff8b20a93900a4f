#!/usr/bin/env bash
# run_matrix.sh [--main-build DIR] [--skip-without-sources] [VERSION...]
#
# For each MIT krb5 release (default: every supported one, listed in
# tests/matrix/releases, oldest first): builds it into build-krb5/VERSION (kept between runs; see
# build_release.sh), builds this folder's test program against it in
# build-krb5/VERSION-tests, installs the main build's qrl_pac.so into the
# release's plug-in directory, and runs the tests with CTest. Every release
# is tried; a table of results follows, and the exit status is 1 when any
# release failed (77: skipped, see --skip-without-sources). Each release's
# test results are also in build-krb5/VERSION-tests/ctest-results.xml
# (CTest's JUnit file), which ./run reads.
#
# Settings (environment):
#   QRL_KRB5_SOURCES  folder with krb5-VERSION.tar.gz and SHA256SUMS
#                     (default: ../shared/krb5 beside the project, else
#                     /work/shared/krb5)
#   QRL_JOBS          parallel jobs for builds and tests (default: nproc)
#   QRL_WERROR        ON: build the test program with -Werror (./run test)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
main_build="$top/build"
if [ "${1:-}" = "--main-build" ]; then
  main_build=$(cd "$2" && pwd)
  shift 2
fi
skip_without_sources=""
if [ "${1:-}" = "--skip-without-sources" ]; then
  skip_without_sources=1
  shift
fi
versions=("$@")
[ ${#versions[@]} -gt 0 ] || mapfile -t versions <"$top/tests/matrix/releases"
jobs=${QRL_JOBS:-$(nproc 2>/dev/null || echo 2)}
root="$top/build-krb5"

# shellcheck source=../../common/krb5_sources.sh
. "$top/common/krb5_sources.sh"
krb5_sources_dir "$top"
sources=$krb5_sources

say() { printf '==> %s\n' "$*"; }

# The release sources live outside the repository. Where a machine has none
# at all (--skip-without-sources, used by ./run test), the matrix is skipped
# with a line that says so and exit status 77, rather than failing every
# other test's run.
if [ -n "$skip_without_sources" ] && [ ! -d "$sources" ]; then
  printf 'SKIPPED: the MIT krb5 release matrix: no release sources at %s; put krb5-VERSION.tar.gz and SHA256SUMS there, or set QRL_KRB5_SOURCES, and run ./run matrix\n' \
    "$sources"
  exit 77
fi

for f in pac_plugin/qrl_pac.so standins/kvex/libkvex.so.0 standins/agent/qrl_standin_agent; do
  if [ ! -f "$main_build/$f" ]; then
    printf 'run_matrix: %s is missing: build the project first (./run matrix does, or cmake --build %s)\n' \
      "$main_build/$f" "$main_build" >&2
    exit 1
  fi
done
mkdir -p "$root"

results=()
failed=0
for v in "${versions[@]}"; do
  start=$SECONDS
  tests="$root/$v-tests"
  say "MIT krb5 $v: build (or reuse) $root/$v (sources: $sources; log $root/$v.log)"
  if ! "$top/tests/matrix/build_release.sh" "$sources" "$v" "$root" "$jobs"; then
    results+=("$v|not built|-|$((SECONDS - start)) s")
    failed=1
    continue
  fi
  built=$((SECONDS - start))
  say "MIT krb5 $v: test program against its headers and libraries in $tests"
  log="$tests.log"
  # A test build configured from another source tree (the checkout moved,
  # or the tree's layout changed) is made afresh: CMake refuses to reuse it.
  if [ -f "$tests/CMakeCache.txt" ] &&
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$top/tests/matrix" "$tests/CMakeCache.txt"; then
    rm -rf "$tests"
  fi
  if ! { cmake -S "$top/tests/matrix" -B "$tests" -DQRL_KRB5_PREFIX="$root/$v" \
           -DQRL_MAIN_BUILD="$main_build" -DQRL_WERROR="${QRL_WERROR:-OFF}" &&
         cmake --build "$tests" -j "$jobs"; } >"$log" 2>&1; then
    printf 'krb5 %s: building the test program failed; last lines of %s:\n' "$v" "$log" >&2
    tail -n 30 "$log" >&2
    printf 'Fix the error above (a release-specific API?) and run again; the release itself stays built.\n' >&2
    results+=("$v|test program not built|-|$((SECONDS - start)) s")
    failed=1
    continue
  fi
  say "MIT krb5 $v: tests"
  summary="$tests/ctest-summary.txt"
  rc=0
  (cd "$tests" && ctest --output-on-failure -j "$jobs" --timeout 120 \
    --output-junit "$tests/ctest-results.xml") >"$summary" 2>&1 || rc=$?
  cat "$summary"
  line=$(grep -E '^[0-9]+% tests passed' "$summary" || echo "no result")
  skipped=$(grep -c '(Skipped)$' "$summary" || true)
  [ "$rc" -eq 0 ] || failed=1
  results+=("$v|$line, $skipped skipped|$built s|$((SECONDS - start)) s")
done

printf '\nMIT krb5 release matrix (module %s):\n' "$main_build/pac_plugin/qrl_pac.so"
printf '  %-8s  %-55s  %-9s  %s\n' release result "build" total
for r in "${results[@]}"; do
  IFS='|' read -r v res b t <<<"$r"
  printf '  %-8s  %-55s  %-9s  %s\n' "$v" "$res" "$b" "$t"
done
exit "$failed"
