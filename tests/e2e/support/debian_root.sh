#!/usr/bin/env bash
# debian_root.sh SUITE DIR [EXTRA_PACKAGE...]: makes DIR a Debian root of
# SUITE (bookworm: Debian 12, trixie: Debian 13) holding apt (mmdebstrap's
# apt variant) and the extra packages, built with mmdebstrap from the Debian
# mirror in root mode. The root is kept: it is built again only when the
# suite, the mirror, the package list or this script changes, which
# DIR.stamp records as a hash. Downloading the packages is the only use of
# the network.
#
# The root refuses every service start, during the build and in the tests'
# installs after it (/usr/sbin/policy-rc.d exits 101): the tests start the
# services themselves. mmdebstrap puts a policy-rc.d of its own in place
# while it builds and deletes that path when it is done (whatever a hook put
# there), so it is told to leave the file alone and a hook writes it right
# after the packages are unpacked, before any maintainer script runs.
#
# Like an installed Debian system (whose installer writes it), the root has
# an /etc/hosts naming localhost: mmdebstrap's Debian 12 root has none (13's
# netbase brings one), and without it nothing there resolves "localhost".
#
# Exit status: 0 the root is ready; 77 the mirror cannot be reached and no
# root of this list exists (one line on stdout says so); 1 anything else,
# with what went wrong; 2 usage.
#
# QRL_DEBIAN_MIRROR: the mirror (default http://deb.debian.org/debian).
set -euo pipefail

usage() {
  echo "usage: debian_root.sh bookworm|trixie DIR [EXTRA_PACKAGE...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
suite=$1 root=$2
shift 2
case $suite in
bookworm) release="Debian 12" ;;
trixie) release="Debian 13" ;;
*) usage ;;
esac
packages=("$@")
mirror=${QRL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
stamp=$root.stamp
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
  echo "$release tests skipped: the mirror $mirror cannot be reached (set QRL_DEBIAN_MIRROR to one that can)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "debian_root.sh: building the $release root needs root (mmdebstrap in root mode); run as root" >&2
  exit 1
fi
command -v mmdebstrap >/dev/null ||
  { echo "debian_root.sh: mmdebstrap is missing: apt-get install mmdebstrap (./run install-deps)" >&2; exit 1; }

echo "building the $release root in $root (${#packages[@]} packages beside apt, from $mirror)" >&2
rm -rf "$root.new" "$stamp"
log=$root.log
begin=$(date +%s)
include=()
[ ${#packages[@]} -eq 0 ] || include=(--include="$(IFS=,; echo "${packages[*]}")")
# shellcheck disable=SC2016 # $1 is the hook's, expanded by mmdebstrap's shell
policy='mkdir -p "$1/usr/sbin" && printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d" && chmod 0755 "$1/usr/sbin/policy-rc.d"'
if ! mmdebstrap --mode=root --variant=apt --format=directory "${include[@]}" \
    --skip=chroot/policy-rc.d --extract-hook="$policy" \
    "$suite" "$root.new" "$mirror" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  rm -rf "$root.new"
  echo "debian_root.sh: mmdebstrap failed (whole log: $log)" >&2
  exit 1
fi
if [ "$(cat "$root.new/usr/sbin/policy-rc.d" 2>/dev/null)" != "$(printf '#!/bin/sh\nexit 101')" ] ||
   [ ! -x "$root.new/usr/sbin/policy-rc.d" ]; then
  rm -rf "$root.new"
  echo "debian_root.sh: the built root has no /usr/sbin/policy-rc.d refusing service starts (did mmdebstrap remove it?)" >&2
  exit 1
fi
[ -e "$root.new/etc/hosts" ] ||
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root.new/etc/hosts"
rm -rf "$root"
mv "$root.new" "$root"
echo "$want" >"$stamp"
echo "$release root built in $(( $(date +%s) - begin )) s: $(du -sh "$root" | cut -f1)" >&2
