#!/usr/bin/env bash
# autopkgtest_root.sh SUITE ROOT SOURCE: makes ROOT a fresh Debian test bed
# (SUITE: bookworm or trixie) for debian/tests, as a distribution's CI has
# it before the tests' Depends are installed: apt, autopkgtest with what its
# null runner needs (dpkg-dev), the package's Depends (libkrb5-3), and every
# package debian/tests/control names in a Depends line, with @builddeps@
# read from debian/control's Build-Depends (and build-essential, which
# autopkgtest adds to it). The root has no package lists, so autopkgtest
# finds them there and downloads nothing: tests/e2e/support/debian_root.sh
# builds and keeps it, and says what its exit status means.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: autopkgtest_root.sh SUITE ROOT SOURCE" >&2; exit 2; }
suite=$1 root=$2 source=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The names of a Depends-style field of a control file (deb822, folded).
field() {
  awk -v name="$2" '
    tolower($0) ~ "^" tolower(name) ":" { sub(/^[^:]*:/, ""); on = 1; print; next }
    on && /^[ \t]/ { print; next }
    { on = 0 }' "$1" | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' \
    -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' || true
}
mapfile -t packages < <(
  {
    echo autopkgtest; echo dpkg-dev; echo libkrb5-3; echo build-essential
    field "$source/debian/tests/control" Depends | grep -vx -e qrl-pac -e '@builddeps@'
    if field "$source/debian/tests/control" Depends | grep -qx '@builddeps@'; then
      field "$source/debian/control" Build-Depends | sed 's/^debhelper-compat$/debhelper/'
    fi
  } | sort -u)
exec "$here/../tests/e2e/support/debian_root.sh" "$suite" "$root" "${packages[@]}"
