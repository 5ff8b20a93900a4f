#!/usr/bin/env bash
# fetch_pam_krb5.sh DEST: puts the files of Debian's libpam-krb5 (pam_krb5.so)
# under DEST without installing the package, for the PAM login test.
#
# Installing libpam-krb5 would run pam-auth-update, which adds pam_krb5 to the
# host's own PAM stack (every login, su and sudo of the machine would then ask
# the KDC). The test needs only the module file: the package is downloaded
# with `apt-get download` and unpacked with `dpkg-deb -x` into DEST/root, and
# nothing on the host changes. Kept between runs: a DEST that holds the
# candidate version already is left alone.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DEST" >&2; exit 2; }
dest=$1
say() { printf 'fetch_pam_krb5: %s\n' "$*" >&2; }

candidate() {
  apt-cache policy libpam-krb5 2>/dev/null | sed -n 's/^ *Candidate: *//p'
}

version=$(candidate)
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq || { say "apt-get update failed: check the network and the apt sources"; exit 1; }
    version=$(candidate)
  fi
fi
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  say "apt knows no libpam-krb5: run apt-get update (as root), or check that Debian's main archive is in the apt sources"
  exit 1
fi

module() { find "$dest/root" -name pam_krb5.so -path '*/security/*' 2>/dev/null | head -n 1; }
if [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ] && [ -n "$(module)" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, who must be able to write here.
chmod 0755 "$work"
if id _apt >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
(cd "$work" && apt-get download -qq "libpam-krb5=$version") >"$work/download.log" 2>&1 || {
  cat "$work/download.log" >&2
  say "apt-get download libpam-krb5=$version failed (see above): check the network and the apt sources"
  exit 1
}
rm -rf "$dest"
mkdir -p "$dest"
dpkg-deb -x "$work"/libpam-krb5_*.deb "$dest/root"
[ -n "$(module)" ] || { say "libpam-krb5 $version holds no security/pam_krb5.so"; exit 1; }
printf '%s\n' "$version" >"$dest/version"
say "libpam-krb5 $version unpacked into $dest/root (not installed)"
