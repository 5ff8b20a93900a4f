#!/usr/bin/env bash
# fetch_unpacked.sh DEST PACKAGE...: puts the files of Debian's PACKAGEs
# under DEST/root without installing them, for the tests that log in through
# them (libpam-krb5 for the PAM login, SSSD's packages for pam_sss).
#
# Installing libpam-krb5 would run pam-auth-update, which adds pam_krb5 to the
# host's own PAM stack (every login, su and sudo of the machine would then ask
# the KDC); installing SSSD also changes /etc/nsswitch.conf and starts its
# daemons. The tests need only the files: each package is downloaded with
# `apt-get download` and unpacked with `dpkg-deb -x` into DEST/root, and
# nothing on the host changes. What a package puts under /lib goes under
# /usr/lib, as on a merged-/usr system. Kept between runs: a DEST that holds
# the candidate versions of the same packages already is left alone.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 DEST PACKAGE..." >&2; exit 2; }
dest=$1
shift
say() { printf 'fetch_unpacked: %s\n' "$*" >&2; }

# One line PACKAGE=VERSION per package, the candidates apt would install
# (one apt-cache run for all: it takes about half a second each).
candidates() {
  local lines
  lines=$(apt-cache policy "$@" 2>/dev/null | awk '
    /^[^ ].*:$/ { p = substr($0, 1, length($0) - 1) }
    /^ +Candidate: / && $2 != "(none)" { print p "=" $2 }')
  [ "$(printf '%s' "$lines" | grep -c .)" -eq $# ] || return 1
  printf '%s\n' "$lines"
}

wanted=$(candidates "$@") || {
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq || { say "apt-get update failed: check the network and the apt sources"; exit 1; }
  fi
  wanted=$(candidates "$@") || {
    say "apt knows no candidate for one of $*: run apt-get update (as root), or check that Debian's main archive is in the apt sources"
    exit 1
  }
}

if [ "$(cat "$dest/version" 2>/dev/null)" = "$wanted" ] && [ -d "$dest/root" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, who must be able to write here.
chmod 0755 "$work"
if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
# shellcheck disable=SC2086 # one PACKAGE=VERSION word per line
(cd "$work" && apt-get download -qq $wanted) >"$work/download.log" 2>&1 || {
  cat "$work/download.log" >&2
  say "apt-get download $(echo $wanted) failed (see above): check the network and the apt sources"
  exit 1
}
rm -rf "$dest"
mkdir -p "$dest/root"
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
done
if [ -d "$dest/root/lib" ] && [ ! -L "$dest/root/lib" ]; then
  mkdir -p "$dest/root/usr/lib"
  cp -a "$dest/root/lib/." "$dest/root/usr/lib/"
  rm -rf "$dest/root/lib"
fi
printf '%s\n' "$wanted" >"$dest/version"
say "$(echo $wanted) unpacked into $dest/root (not installed)"
