#!/usr/bin/env bash
# Makes the Debian 12 (bookworm) arm64 root that the arm64 build uses as its
# sysroot and its tests run in (qemu-aarch64-static -L ROOT), from the
# packages in arm64-packages beside this script and their dependencies.
#
# usage: make_arm64_root.sh ROOT
#
# The root is kept between runs and made again only when the package list,
# the suite or the mirror changes. mmdebstrap only extracts the packages
# (--variant=extract): no maintainer script runs, so nothing needs emulating
# and the host's dpkg and apt are never involved. The dependency information
# of the root's libraries (their symbols files) goes to ROOT/DEBIAN/symbols,
# where dpkg-shlibdeps -SROOT finds it for the arm64 package's Depends.
#
# Exit status: 0 the root is there; 77 the mirror cannot be reached (nothing
# changed; the caller skips the arm64 build); anything else a failure, said
# on stderr.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { printf 'arm64 root: %s\n' "$*" >&2; exit 1; }

[ $# -eq 1 ] || fail "usage: make_arm64_root.sh ROOT"
root=$1
suite=bookworm
mirror=${QRL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mapfile -t packages < <(sed 's/#.*//' "$here/arm64-packages" | tr -s ' \t' '\n' | sed '/^$/d')
stamp="suite=$suite mirror=$mirror packages=${packages[*]}"

if [ -f "$root/.qrl-root" ] && [ "$(cat "$root/.qrl-root")" = "$stamp" ]; then
  exit 0
fi
command -v mmdebstrap >/dev/null ||
  fail "mmdebstrap not found: install it (apt-get install mmdebstrap, or ./run install-deps)"
if ! curl -fsS --max-time 20 -o /dev/null "$mirror/dists/$suite/Release" 2>/dev/null; then
  printf 'arm64 root: %s cannot be reached\n' "$mirror" >&2
  exit 77
fi

new="$root.new"
rm -rf "$new"
mkdir -p "$(dirname "$root")"
log="$root.log"
includes=$(IFS=,; echo "${packages[*]}")
if ! mmdebstrap --variant=extract --architectures=arm64 \
    --skip=cleanup/apt/cache --include="$includes" \
    "$suite" "$new" "$mirror" >"$log" 2>&1; then
  rm -rf "$new"
  tail -n 20 "$log" >&2
  fail "mmdebstrap failed (whole log: $log)"
fi

# Every symbols file of the extracted packages, in one file: the "package
# build directory" form that dpkg-shlibdeps -S reads.
mkdir -p "$new/DEBIAN"
: >"$new/DEBIAN/symbols"
for deb in "$new"/var/cache/apt/archives/*.deb; do
  dpkg-deb --info "$deb" symbols >>"$new/DEBIAN/symbols" 2>/dev/null || true
done
grep -q '^libc\.so\.6 ' "$new/DEBIAN/symbols" ||
  fail "no symbols file of libc6 in the downloaded packages"
rm -f "$new"/var/cache/apt/archives/*.deb
rm -rf "$new"/var/lib/apt/lists/*

printf '%s\n' "$stamp" >"$new/.qrl-root"
rm -rf "$root"
mv "$new" "$root"
printf 'arm64 root: made %s (%s)\n' "$root" "$(du -sh "$root" | cut -f1)" >&2
