#!/usr/bin/env bash
# qrl_gtest_main's exit status (tests/support/gtest_main.cpp), which CTest
# reads for the programs it runs whole (SKIP_RETURN_CODE 77): 77 only when
# every case that ran was skipped and none failed.
#   gtest_main_test.sh PROBE   (PROBE: gtest_main_probe)
set -uo pipefail
probe=$1
failed=0
# cases run | exit status wanted
while IFS='|' read -r cases want; do
  "$probe" --gtest_filter="$cases" >/dev/null 2>&1
  got=$?
  if [ "$got" -eq "$want" ]; then
    printf 'ok   %-28s exit %s\n' "$cases" "$got"
  else
    printf 'FAIL %-28s exit %s, wanted %s\n' "$cases" "$got" "$want"
    failed=1
  fi
done <<'CASES'
Probe.Skips|77
Probe.Skips:Probe.Passes|0
Probe.Skips:Probe.Fails|1
Probe.Passes|0
Probe.Fails|1
CASES
exit "$failed"
