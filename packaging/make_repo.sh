#!/usr/bin/env bash
# Makes a signed apt repository of built Debian packages, the way hosts then
# install and upgrade qrl-pac by name:
#   packaging/make_repo.sh REPO_DIR KEY_DIR DEB...
#
# REPO_DIR gets a Debian archive layout that any web server can serve as
# files:
#   pool/main/q/qrl-pac/*.deb                    the packages given (and those
#                                               already there: each version
#                                               stays, so hosts can upgrade)
#   dists/stable/main/binary-ARCH/Packages{,.gz} apt-ftparchive's index
#   dists/stable/{Release,InRelease,Release.gpg} signed with the key below
#   qrl-pac-archive-keyring.gpg                  the public key, binary, for
#                                               signed-by= (and .asc)
# A host adds it with
#   deb [signed-by=/usr/share/keyrings/qrl-pac-archive-keyring.gpg] URL stable main
#
# KEY_DIR is the signing key's GnuPG home (mode 0700), made with a new
# Ed25519 key the first time and kept: later runs sign with the same key, so
# hosts that trust it take the upgrades. The key has no passphrase so that
# builds can sign unattended; keep KEY_DIR where only the builder can read it
# (a production archive's key belongs offline or in a signing service).
# Uses Debian's apt-ftparchive (apt-utils) and gpg.
set -euo pipefail

fail() { printf 'make_repo: %s\n' "$*" >&2; exit 1; }
[ $# -ge 3 ] || fail "usage: make_repo.sh REPO_DIR KEY_DIR DEB..."
repo=$1
keys=$2
shift 2
for tool in apt-ftparchive gpg dpkg-deb; do
  command -v "$tool" >/dev/null ||
    fail "$tool not found: apt-get install apt-utils gpg dpkg (or ./run install-deps)"
done
for deb in "$@"; do
  [ -f "$deb" ] || fail "no package $deb: build it first (./run package)"
done

mkdir -p "$repo" "$keys"
chmod 0700 "$keys"
export GNUPGHOME
GNUPGHOME=$(cd "$keys" && pwd)
uid="qrl-pac archive signing key"
if ! gpg --batch --list-secret-keys "$uid" >/dev/null 2>&1; then
  gpg --batch --quiet --passphrase '' \
    --quick-generate-key "$uid" ed25519 sign never 2>/dev/null ||
    fail "gpg could not generate the signing key in $keys"
fi
fpr=$(gpg --batch --quiet --with-colons --list-secret-keys "$uid" |
  awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fpr" ] || fail "no signing key in $keys"

# Each under the name Debian gives it, NAME_VERSION_ARCH.deb (the version
# without its epoch): apt-ftparchive --arch takes only such names.
for deb in "$@"; do
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  dir=$repo/pool/main/${name:0:1}/$name
  mkdir -p "$dir"
  cp -f "$deb" "$dir/${name}_${version#*:}_$arch.deb"
done

suite=dists/stable
(cd "$repo" && for arch in $(find pool -name '*.deb' -exec dpkg-deb -f {} Architecture \; | sort -u); do
  [ "$arch" = all ] && continue
  mkdir -p "$suite/main/binary-$arch"
  apt-ftparchive --arch "$arch" packages pool >"$suite/main/binary-$arch/Packages"
  gzip -9nkf "$suite/main/binary-$arch/Packages"
done)
archs=$(cd "$repo/$suite/main" && ls -d binary-* | sed 's/^binary-//' | tr '\n' ' ')
rm -f "$repo/$suite/Release" "$repo/$suite/InRelease" "$repo/$suite/Release.gpg"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=qrl-pac \
  -o APT::FTPArchive::Release::Label=qrl-pac \
  -o APT::FTPArchive::Release::Suite=stable \
  -o APT::FTPArchive::Release::Codename=stable \
  -o "APT::FTPArchive::Release::Architectures=${archs% }" \
  -o APT::FTPArchive::Release::Components=main \
  -o "APT::FTPArchive::Release::Description=qrl-pac packages" \
  release "$repo/$suite" >"$repo/$suite/Release.new"
mv "$repo/$suite/Release.new" "$repo/$suite/Release"
gpg --batch --yes --quiet --local-user "$fpr" --clearsign \
  -o "$repo/$suite/InRelease" "$repo/$suite/Release"
gpg --batch --yes --quiet --local-user "$fpr" --armor --detach-sign \
  -o "$repo/$suite/Release.gpg" "$repo/$suite/Release"
gpg --batch --yes --quiet --export "$fpr" >"$repo/qrl-pac-archive-keyring.gpg"
gpg --batch --yes --quiet --armor --export "$fpr" >"$repo/qrl-pac-archive-keyring.asc"
chmod -R a+rX "$repo"
printf 'make_repo: %s signed by %s (public key: %s)\n' \
  "$repo" "$fpr" "$repo/qrl-pac-archive-keyring.gpg" >&2
