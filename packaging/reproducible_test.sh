#!/usr/bin/env bash
# The packages are reproducible: built twice from debian/, as ./run package
# builds them, in two directories at different paths (and depths), the
# source package (.dsc, .tar.xz), the binary package and its -dbgsym
# package are the same byte for byte. (The .buildinfo and .changes record
# the build's date and environment, and may differ.) The first build is
# the one the package.build test made (FIRST_DIR), which the other package
# tests share; this test makes the second in WORK_DIR.
#   packaging/reproducible_test.sh SOURCE_DIR WORK_DIR FIRST_DIR [--arch ARCH ROOT]
set -euo pipefail

fail() { printf 'package test: %s\n' "$*" >&2; exit 1; }

[ $# -eq 3 ] || [ $# -eq 6 ] || fail "usage: reproducible_test.sh SOURCE_DIR WORK_DIR FIRST_DIR [--arch ARCH ROOT]"
src=$1 work=$2 one=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
mkdir -p "$work"
two=$work/second-build/at/another/path
"$here/build_package.sh" "$src" "$two" 2 "$@" >/dev/null
files=$(cd "$one" && ls -- *.dsc *.tar.* *.deb)
[ "$(wc -l <<<"$files")" -eq 4 ] || fail "expected a .dsc, a tarball and two .deb in $one, found:
$files"
differ=""
for f in $files; do
  sha256sum "$one/$f" "$two/$f"
  cmp -s "$one/$f" "$two/$f" || differ="$differ $f"
done
if [ -n "$differ" ]; then
  # Where they differ, for whoever fixes it.
  for f in $differ; do
    case $f in
    *.deb)
      # unpacked here, not beside the first build, which other tests read
      dpkg-deb -R "$one/$f" "$work/first-$f.x"
      dpkg-deb -R "$two/$f" "$work/second-$f.x"
      diff -r "$work/first-$f.x" "$work/second-$f.x" || true
      for g in $(cd "$work/first-$f.x" && find . -type f); do
        cmp -s "$work/first-$f.x/$g" "$work/second-$f.x/$g" ||
          readelf -n "$work/first-$f.x/$g" "$work/second-$f.x/$g" 2>/dev/null | grep -i 'build id' || true
      done ;;
    *) diff "$one/$f" "$two/$f" || true ;;
    esac
  done
  fail "two builds of the same source differ in:$differ"
fi
echo "package test: two builds in two directories made the same$(printf ' %s' $files)"
rm -rf "$work"
