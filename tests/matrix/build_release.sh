#!/usr/bin/env bash
# build_release.sh SOURCES_DIR VERSION PREFIX_ROOT JOBS
#
# Builds MIT krb5 VERSION from SOURCES_DIR/krb5-VERSION.tar.gz (a tarball
# made from the release tag, so configure is generated here with autoreconf)
# and installs it into PREFIX_ROOT/VERSION. The tarball is checked against
# SOURCES_DIR/SHA256SUMS first. A release that is installed already (its
# PREFIX_ROOT/VERSION/.complete stamp holds the tarball's sha256) is not
# rebuilt. The build's output goes to PREFIX_ROOT/VERSION.log; on failure its
# tail is printed with what to do. Build options as MIT documents them for a
# release-tag tree: no system libverto, no PKINIT, no LDAP.
set -euo pipefail

sources=$1 version=$2 root=$3 jobs=${4:-4}
tarball="$sources/krb5-$version.tar.gz"
prefix="$root/$version"
log="$root/$version.log"
building="" # set once the build has started and its log is this run's

fail() {
  printf 'krb5 %s: %s\n' "$version" "$1" >&2
  if [ -n "$building" ] && [ -s "$log" ]; then
    printf -- '--- last lines of %s ---\n' "$log" >&2
    tail -n 30 "$log" >&2
    printf -- '---\n' >&2
  fi
  [ -z "${2:-}" ] || printf '%s\n' "$2" >&2
  exit 1
}

# A release built before is kept: its stamp records the tarball's sha256,
# and it is rebuilt only when SHA256SUMS names another tarball.
stamp="$prefix/.complete"
listed=""
[ -f "$sources/SHA256SUMS" ] &&
  listed=$(awk -v f="krb5-$version.tar.gz" '$2 == f || $2 == "*" f { print $1 }' "$sources/SHA256SUMS")
if [ -f "$stamp" ] && [ -x "$prefix/bin/krb5-config" ]; then
  built=$(cat "$stamp")
  if [ -z "$listed" ] || [ "$listed" = "$built" ]; then
    [ -n "$listed" ] || printf 'krb5 %s: no SHA256SUMS line in %s; using the release built before in %s\n' \
      "$version" "$sources" "$prefix" >&2
    exit 0
  fi
  printf 'krb5 %s: SHA256SUMS names another tarball than the one built in %s; rebuilding\n' \
    "$version" "$prefix" >&2
fi

[ -d "$sources" ] || fail "the folder of MIT krb5 source tarballs, $sources, does not exist" \
  "Point QRL_KRB5_SOURCES at the folder holding krb5-$version.tar.gz and SHA256SUMS (by default ../shared/krb5 beside the project, or /work/shared/krb5)."
[ -f "$tarball" ] || fail "source tarball $tarball is missing" \
  "Put krb5-$version.tar.gz (made from the release tag krb5-$version-final) and its line in SHA256SUMS into $sources, or point QRL_KRB5_SOURCES at the folder that holds them."
[ -f "$sources/SHA256SUMS" ] || fail "$sources/SHA256SUMS is missing" \
  "The tarballs are checked against it; restore it beside the tarballs."
want=$listed
[ -n "$want" ] || fail "$sources/SHA256SUMS has no line for krb5-$version.tar.gz" \
  "Add the tarball's sha256 to SHA256SUMS (sha256sum krb5-$version.tar.gz >> SHA256SUMS) after checking where it came from."
have=$(sha256sum "$tarball" | cut -d' ' -f1)
[ "$want" = "$have" ] || fail "$tarball does not match SHA256SUMS (sha256 $have, expected $want)" \
  "The tarball is damaged or not the release it claims to be; fetch it again from the release tag."

for tool in autoreconf make bison m4; do
  command -v "$tool" >/dev/null || fail "$tool is not installed" "Run ./run install-deps (as root) first."
done

mkdir -p "$root"
rm -rf "$prefix" "$root/src-$version"
: >"$log"
building=1
work="$root/src-$version"
mkdir -p "$work"
step() { printf '== %s\n' "$*" >>"$log"; }
step "unpack $tarball"
tar -xzf "$tarball" -C "$work" --strip-components=1 >>"$log" 2>&1 || fail "unpacking failed"
[ -f "$work/src/configure.ac" ] || fail "$tarball does not hold an MIT krb5 source tree (no src/configure.ac)" \
  "Use a tarball of the release tag krb5-$version-final (its top folder holds src/)."
cd "$work/src"
step "autoreconf"
autoreconf -f -i >>"$log" 2>&1 || fail "autoreconf failed" "Check that autoconf, automake and m4 are installed (./run install-deps)."
step "configure"
# -O1 without debug information: the library behaves the same and builds in
# about half the time.
./configure --prefix="$prefix" --without-system-verto --disable-pkinit --without-ldap \
  --disable-nls CFLAGS="-O1 -g0" >>"$log" 2>&1 || fail "configure failed" \
  "See $log and $work/src/config.log: a missing build dependency shows there (./run install-deps installs them); running again starts from scratch."
step "make"
make -j"$jobs" >>"$log" 2>&1 || fail "make failed" "See $log for the first error; running again starts from scratch."
step "make install"
make install >>"$log" 2>&1 || fail "make install failed into $prefix" "See $log (is the build tree writable, the disk full?); running again starts from scratch."
cd "$root"
rm -rf "$work"
printf '%s\n' "$have" >"$stamp"
