#!/usr/bin/env bash
# root.sh DIR: makes DIR the Debian 13 (trixie) root of the debian13 tests,
# holding the packages of the list beside this script
# (tests/e2e/support/debian_root.sh builds it, keeps it, and says what its
# exit status means).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: root.sh DIR" >&2; exit 2; }
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages" | grep -v '^$')
exec "$here/../support/debian_root.sh" trixie "$1" "${packages[@]}"
