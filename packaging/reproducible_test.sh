#!/usr/bin/env bash
# The package is reproducible: built twice, as ./run package builds it, in
# two build directories at different paths (and depths), the two .deb files
# are the same byte for byte.
#   packaging/reproducible_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

fail() { printf 'package test: %s\n' "$*" >&2; exit 1; }

[ $# -eq 2 ] || fail "usage: reproducible_test.sh SOURCE_DIR WORK_DIR"
src=$1 work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
mkdir -p "$work"
a=$("$here/build_package.sh" "$src" "$work/one" 2)
b=$("$here/build_package.sh" "$src" "$work/second-build/at/another/path" 2)
sha256sum "$a" "$b"
if ! cmp "$a" "$b"; then
  # Where they differ, for whoever fixes it.
  for deb in "$a" "$b"; do
    mkdir -p "$deb.x"
    dpkg-deb -R "$deb" "$deb.x"
    ar tv "$deb"
  done
  diff -r "$a.x" "$b.x" || true
  for f in $(cd "$a.x" && find . -type f); do
    cmp -s "$a.x/$f" "$b.x/$f" || readelf -n "$a.x/$f" "$b.x/$f" 2>/dev/null | grep -i 'build id' || true
  done
  fail "two builds of the same source differ: $a and $b"
fi
echo "package test: two builds in two directories made the same package"
rm -rf "$work"
