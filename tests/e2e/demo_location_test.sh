#!/usr/bin/env bash
# The demo works from a checkout under /tmp, which it covers with a tmpfs of
# its own: a copy of this checkout is built under /tmp (only what the demo
# needs) and `qrl_demo` runs from there, logins and all.
#   tests/e2e/demo_location_test.sh SOURCE_DIR [JOBS]      (root; exit 77
#                                                           otherwise)
set -euo pipefail

fail() { printf 'demo location test: %s\n' "$*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: demo_location_test.sh SOURCE_DIR [JOBS]"
src=$1 jobs=${2:-2}
if [ "$(id -u)" -ne 0 ]; then
  echo "demo location test: skipped: the demo needs root"
  exit 77
fi

# Under /tmp itself, whatever TMPDIR says.
work=$(mktemp -d /tmp/qrl-checkout-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The checkout as it is (tracked files, with their changes), without builds.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$work" 2>/dev/null) ||
    (cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$work")
else
  (cd "$src" && tar --exclude='./build*' -cf - .) | tar -C "$work" -xf -
fi
cmake -S "$work" -B "$work/build" -DQRL_BENCHMARKS=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "cmake failed for the copy in $work"; }
cmake --build "$work/build" -j "$jobs" --target qrl_demo >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; fail "building qrl_demo in $work/build failed"; }

echo "demo location test: running $work/build/demo/qrl_demo"
out="$work/demo.out"
rc=0
(cd "$work" && timeout 300 build/demo/qrl_demo) >"$out" 2>&1 || rc=$?
cat "$out"
[ "$rc" -eq 0 ] || fail "qrl_demo from a checkout under /tmp exited $rc (above)"
grep -q "^==> Done in " "$out" ||
  fail "qrl_demo exited 0 but did not finish its logins (above)"
echo "demo location test: the demo ran from a checkout and build under $work"
