#!/usr/bin/env bash
# The packages are reproducible: built twice from debian/, as ./run package
# builds them, in two directories at different paths (and depths), the
# source package (.dsc, .tar.xz), the binary package and its -dbgsym
# package are the same byte for byte. (The .buildinfo and .changes record
# the build's date and environment, and may differ.)
#   packaging/reproducible_test.sh SOURCE_DIR WORK_DIR [--arch ARCH ROOT]
set -euo pipefail

fail() { printf 'package test: %s\n' "$*" >&2; exit 1; }

[ $# -eq 2 ] || [ $# -eq 5 ] || fail "usage: reproducible_test.sh SOURCE_DIR WORK_DIR [--arch ARCH ROOT]"
src=$1 work=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
mkdir -p "$work"
one=$work/one two=$work/second-build/at/another/path
"$here/build_package.sh" "$src" "$one" 2 "$@" >/dev/null
"$here/build_package.sh" "$src" "$two" 2 "$@" >/dev/null
files=$(cd "$one" && ls -- *.dsc *.tar.* *.deb)
[ "$(wc -l <<<"$files")" -eq 4 ] || fail "expected a .dsc, a tarball and two .deb in $one, found:
$files"
differ=""
for f in $files; do
  (cd "$work" && sha256sum "${one#"$work"/}/$f" "${two#"$work"/}/$f")
  cmp -s "$one/$f" "$two/$f" || differ="$differ $f"
done
if [ -n "$differ" ]; then
  # Where they differ, for whoever fixes it.
  for f in $differ; do
    case $f in
    *.deb)
      for d in "$one" "$two"; do dpkg-deb -R "$d/$f" "$d/$f.x"; done
      diff -r "$one/$f.x" "$two/$f.x" || true
      for g in $(cd "$one/$f.x" && find . -type f); do
        cmp -s "$one/$f.x/$g" "$two/$f.x/$g" ||
          readelf -n "$one/$f.x/$g" "$two/$f.x/$g" 2>/dev/null | grep -i 'build id' || true
      done ;;
    *) diff "$one/$f" "$two/$f" || true ;;
    esac
  done
  fail "two builds of the same source differ in:$differ"
fi
echo "package test: two builds in two directories made the same$(printf ' %s' $files)"
rm -rf "$work"
