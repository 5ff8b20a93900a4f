#!/bin/sh
# guides_runner_test.sh GUIDES_TEST QRL_E2E_TOOL ROOT WORK: the guides'
# runner finds each kind of fault in testdata/guide_faults.md (a command
# that fails, a quoted line missing or out of order), passes what is right
# (state carried between commands, `...`, a stated exit status, a
# here-document) and counts the block marked not run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 4 ] || { echo "usage: guides_runner_test.sh GUIDES_TEST QRL_E2E_TOOL ROOT WORK" >&2; exit 2; }
rc=0
out=$("$1" --tool "$2" --root "$3" --work "$4" --file "$here/testdata/guide_faults.md" \
  "$here/testdata/guide_faults.md") || rc=$?
printf '%s\n' "$out"
[ "$rc" -ne 77 ] || exit 77
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$rc" -eq 1 ] || fail "the runner exited $rc, not 1"
# shellcheck disable=SC2016 # the lines quote commands as the runner prints them
for want in \
  'ok       guide_faults.md:6 (4 commands)' \
  'FAIL     guide_faults.md:22 (1 commands):' \
  '`exit_quietly() { return 3; }; exit_quietly` exited 3' \
  'FAIL     guide_faults.md:28 (1 commands):' \
  "did not print (in this order) \`first\`" \
  'not run  guide_faults.md:35: this block would fail; it is counted, not run' \
  'guide_faults.md: 3 blocks run, 1 passed, 2 failed; 1 not run'; do
  printf '%s\n' "$out" | grep -qF -- "$want" || fail "the runner did not say: $want"
done
echo "ok: the runner passes the right block, fails the two faulty ones and counts the one not run"
