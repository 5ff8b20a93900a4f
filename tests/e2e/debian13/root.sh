#!/usr/bin/env bash
# root.sh DIR: makes DIR a Debian 13 (trixie) root holding the packages of
# the list beside this script and those of the services
# (tests/e2e/support/service_kinds.def), built with mmdebstrap from the Debian mirror.
# The root is kept: it is built again only when the list (or the mirror, or
# this script) changes, which DIR.stamp records as a hash. Downloading the
# packages is the only use of the network.
#
# Exit status: 0 the root is ready; 77 the mirror cannot be reached and no
# root of this list exists (one line on stdout says so); 1 anything else,
# with what went wrong.
#
# QRL_DEBIAN13_MIRROR: the mirror (default http://deb.debian.org/debian).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -eq 1 ] || { echo "usage: root.sh DIR" >&2; exit 2; }
root=$1
mirror=${QRL_DEBIAN13_MIRROR:-http://deb.debian.org/debian}
suite=trixie
stamp=$root.stamp

# The list beside this script, and the Debian 13 packages of each kind of
# service (the last "..." of its row); sorted, so that only a change of the
# set builds the root again.
mapfile -t packages < <( {
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages"
  awk -F'"' '/^QRL_SERVICE_KIND\(/ { print $(NF-1) }' "$here/../support/service_kinds.def" | tr ' ' '\n'
} | grep -v '^$' | sort -u)
want=$( { printf '%s\n' "$suite" "$mirror" "${packages[@]}"; cat "${BASH_SOURCE[0]}"; } |
  sha256sum | cut -d' ' -f1)

mkdir -p "$(dirname "$root")"
# One build at a time (./run and a ctest fixture may both ask).
exec 9>"$root.lock"
flock 9

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$root/usr/bin/apt-get" ]; then
  exit 0
fi

if ! curl -q -sf -o /dev/null --max-time 20 "$mirror/dists/$suite/InRelease"; then
  echo "Debian 13 tests skipped: the mirror $mirror cannot be reached (set QRL_DEBIAN13_MIRROR to one that can)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "root.sh: building the Debian 13 root needs root (mmdebstrap in root mode); run as root" >&2
  exit 1
fi
command -v mmdebstrap >/dev/null ||
  { echo "root.sh: mmdebstrap is missing: apt-get install mmdebstrap (./run install-deps)" >&2; exit 1; }

echo "building the Debian 13 root in $root (${#packages[@]} packages from $mirror)" >&2
rm -rf "$root.new" "$stamp"
log=$root.log
begin=$(date +%s)
# policy-rc.d refuses every service start, during the build and in the
# tests' installs after it: the tests start the services themselves.
if ! mmdebstrap --mode=root --variant=apt --format=directory \
    --include="$(IFS=,; echo "${packages[*]}")" \
    --essential-hook='mkdir -p "$1/usr/sbin" && printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d" && chmod 0755 "$1/usr/sbin/policy-rc.d"' \
    "$suite" "$root.new" "$mirror" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  rm -rf "$root.new"
  echo "root.sh: mmdebstrap failed (whole log: $log)" >&2
  exit 1
fi
rm -rf "$root"
mv "$root.new" "$root"
echo "$want" >"$stamp"
echo "Debian 13 root built in $(( $(date +%s) - begin )) s: $(du -sh "$root" | cut -f1)" >&2
