#!/usr/bin/env bash
# root.sh DIR: makes DIR the Debian 13 (trixie) root of the debian13 tests,
# holding the packages of the list beside this script and those of the
# services (tests/e2e/support/service_kinds.def)
# (tests/e2e/support/debian_root.sh builds it, keeps it, and says what its
# exit status means).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: root.sh DIR" >&2; exit 2; }
# The list beside this script, and the Debian 13 packages of each kind of
# service (the last "..." of its row in tests/e2e/support/service_kinds.def);
# sorted, so that only a change of the set builds the root again.
mapfile -t packages < <( {
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages"
  awk -F'"' '/^QRL_SERVICE_KIND\(/ { print $(NF-1) }' "$here/../support/service_kinds.def" | tr ' ' '\n'
} | grep -v '^$' | sort -u)
exec "$here/../support/debian_root.sh" trixie "$1" "${packages[@]}"
