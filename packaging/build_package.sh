#!/usr/bin/env bash
# Builds the Debian source and binary packages of qrl-pac from debian/ with
# dpkg-buildpackage, and prints the path of the binary package qrl-pac_*.deb:
#   packaging/build_package.sh SOURCE_DIR OUT_DIR [JOBS] [--arch arm64 ROOT]
#
# The source tree (the files git tracks or would track, or the whole tree
# outside a git checkout, without build directories) is copied to
# OUT_DIR/qrl-pac-VERSION and built there, so that dpkg-buildpackage's
# outputs land in OUT_DIR: qrl-pac_VERSION.dsc and .tar.xz (the source
# package), qrl-pac_VERSION_ARCH.deb, qrl-pac-dbgsym_VERSION_ARCH.deb,
# and the .buildinfo and .changes. OUT_DIR/build.log has the build's output.
#
# dpkg-buildpackage dates everything by the changelog's latest entry
# (SOURCE_DATE_EPOCH) and debhelper compresses, strips and orders files
# reproducibly; debian/rules maps the build paths out of the binaries
# (-DQRL_REPRODUCIBLE=ON), so the same source gives the same packages in any
# OUT_DIR. --arch arm64 ROOT cross-builds against the arm64 root ROOT
# (packaging/cross/make_arm64_root.sh); the build dependencies are then in
# ROOT, not in this machine's dpkg database, and are not checked (-d).
# ./run package and the package tests build through here.
set -euo pipefail

fail() { printf 'build_package: %s\n' "$*" >&2; exit 1; }
usage="usage: build_package.sh SOURCE_DIR OUT_DIR [JOBS] [--arch arm64 ROOT]"

[ $# -ge 2 ] || fail "$usage"
src=$(cd "$1" && pwd) || fail "no source directory $1"
out=$2
shift 2
jobs=$(nproc 2>/dev/null || echo 2)
if [ $# -gt 0 ] && [ "$1" != --arch ]; then
  jobs=$1
  shift
fi
cross=()
if [ $# -gt 0 ]; then
  [ $# -eq 3 ] && [ "$1" = --arch ] && [ "$2" = arm64 ] || fail "$usage"
  root=$(cd "$3" && pwd) || fail "no arm64 root $3"
  cross=(-aarm64 -d)
  export QRL_ARM64_ROOT=$root
  # The cross compilers (dpkg-architecture checks CC against the target);
  # the product build has no tests to run (nocheck).
  export CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++
  export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck"
fi
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: install dpkg-dev and debhelper (apt-get install dpkg-dev debhelper, or ./run install-deps)"
done
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion) ||
  fail "dpkg-parsechangelog cannot read $src/debian/changelog"

mkdir -p "$out"
out=$(cd "$out" && pwd)
tree=$out/qrl-pac-$version
rm -rf "$tree" "$out"/qrl-pac_* "$out"/qrl-pac-dbgsym_*
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -cf - --null -T -) | tar -xf - -C "$tree"
else
  (cd "$src" && tar -cf - --exclude='./build*' --exclude=./.git .) | tar -xf - -C "$tree"
fi

log=$out/build.log
(cd "$tree" && dpkg-buildpackage -us -uc -j"$jobs" "${cross[@]}") >"$log" 2>&1 ||
  { tail -n 40 "$log" >&2; fail "dpkg-buildpackage failed in $tree (whole log: $log)"; }
deb=$(ls "$out"/qrl-pac_"$version"_*.deb 2>/dev/null) ||
  fail "dpkg-buildpackage made no qrl-pac_${version}_*.deb in $out (see $log)"
rm -rf "$tree"
printf '%s\n' "$deb"
