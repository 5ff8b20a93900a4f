#!/usr/bin/env bash
# fleet_bench.sh [BUILD_DIR]: how long the first rollout of qrl-pac to a
# fleet takes, by number of hosts (5, 10, 20) and Ansible's forks (5, 10,
# 20): tests/e2e/fleet/fleet_test.sh --rollout-only on fresh hosts each time
# (the hosts' start-up is not counted; the Debian roots are made once). A
# benchmark, not a test: it prints a table and asserts nothing. Needs root,
# and BUILD_DIR's package (the package.build test makes it:
# ctest -R '^package.build$'). ./run bench --fleet runs it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
deb=$(ls "$build"/package-test/qrl-pac_*.deb 2>/dev/null | head -n 1) || true
[ -n "$deb" ] || { echo "fleet_bench: no package in $build/package-test: run ctest -R '^package.build\$' there first" >&2; exit 1; }

printf '%-6s' hosts
forks_list=(5 10 20)
for f in "${forks_list[@]}"; do printf ' %10s' "forks $f"; done
printf '   (rollout, s)\n'
for hosts in 5 10 20; do
  printf '%-6s' "$hosts"
  for forks in "${forks_list[@]}"; do
    line=$("$top/tests/e2e/fleet/fleet_test.sh" "$top" "$build" "$deb" \
      --hosts "$hosts" --forks "$forks" --rollout-only 2>/dev/null | grep '^rollout:') ||
      { printf ' %10s' failed; continue; }
    printf ' %10s' "$(sed 's/.*: \([0-9]*\) s$/\1/' <<<"$line")"
  done
  printf '\n'
done
