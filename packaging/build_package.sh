#!/usr/bin/env bash
# Builds the Debian package qrl-pac reproducibly and prints its path:
#   packaging/build_package.sh SOURCE_DIR BUILD_DIR [JOBS]
#
# Only the product is configured and built (QRL_TESTS=OFF: the module, the
# check command, and the stand-in libkvex.so.0 it links against), so the
# build needs only the compiler, CMake, pkg-config, libkrb5-dev, dpkg-dev,
# file and nlohmann-json3-dev (headers only, for the check command). The same commit gives the same .deb byte for byte from any build
# directory:
#   - SOURCE_DATE_EPOCH (unless already set) is the commit's time, or the
#     changelog's latest entry outside a git checkout; CPack dates the
#     archive members and the files in them by it, and the documents are
#     compressed without name or time stamp (gzip -n);
#   - QRL_REPRODUCIBLE=ON maps the source and build paths out of the
#     binaries (-ffile-prefix-map), and with them out of the GNU build-id.
# ./run package and the package.reproducible test both build through here.
set -euo pipefail

fail() { printf 'build_package: %s\n' "$*" >&2; exit 1; }

[ $# -ge 2 ] && [ $# -le 3 ] || fail "usage: build_package.sh SOURCE_DIR BUILD_DIR [JOBS]"
src=$(cd "$1" && pwd) || fail "no source directory $1"
build=$2
jobs=${3:-$(nproc 2>/dev/null || echo 2)}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=""
  if [ -z "$SOURCE_DATE_EPOCH" ]; then
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/packaging/changelog" -STimestamp) ||
      fail "cannot date the build: $src is not a git checkout and dpkg-parsechangelog cannot read packaging/changelog"
  fi
fi
export SOURCE_DATE_EPOCH

mkdir -p "$build"
log="$build/package.log"
{
  cmake -S "$src" -B "$build" -DQRL_TESTS=OFF -DQRL_REPRODUCIBLE=ON &&
    cmake --build "$build" -j "$jobs"
} >"$log" 2>&1 || { cat "$log" >&2; fail "the build in $build failed (see above)"; }
[ -f "$build/CPackConfig.cmake" ] ||
  fail "$build cannot be packaged: $(grep -m1 'no Debian package' "$log" || echo "see $log")"
rm -f "$build"/package/qrl-pac_*.deb
(cd "$build" && cpack -G DEB) >>"$log" 2>&1 ||
  { cat "$log" >&2; fail "cpack -G DEB failed in $build (see above)"; }
deb=$(ls "$build"/package/qrl-pac_*.deb 2>/dev/null) ||
  fail "cpack made no qrl-pac_*.deb in $build/package/ (see $log)"
printf '%s\n' "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
