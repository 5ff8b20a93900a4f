#!/usr/bin/env bash
# Builds the RPM package from qrl-pac.spec with Debian's rpmbuild into a
# throwaway tree and checks it:
#   rpm_test.sh TARBALL POSTINST WORK_DIR FILE_SHAPE_TEST
# TARBALL is the source package's qrl-pac_VERSION.tar.xz (top directory
# qrl-pac-VERSION), POSTINST debian/qrl-pac.postinst (the recipe's %post).
#  - rpmbuild -ba (with --nodeps: the build dependencies are Debian's
#    packages here, which rpm's database does not know), %check included;
#  - rpmlint on the recipe, the source and the binary RPM: no error;
#  - the payload: exactly the expected paths, modes and owners, the
#    module's file shape (FILE_SHAPE_TEST on it), Requires (krb5-libs >=
#    1.18, never the agent's libkvex.so.0), the %post note's paths;
#  - the newest glibc symbol version each binary needs: the module must run
#    with glibc 2.28 (RHEL 8); what the check command needs is printed.
set -euo pipefail

fail() { printf 'rpm test: %s\n' "$*" >&2; exit 1; }

[ $# -eq 4 ] || fail "usage: rpm_test.sh TARBALL POSTINST WORK_DIR FILE_SHAPE_TEST"
tarball=$1 postinst=$2 work=$3 file_shape_test=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -f "$tarball" ] || fail "$tarball not found: the package-building test failed"
for tool in rpmbuild rpmlint rpm2cpio cpio; do
  command -v "$tool" >/dev/null || fail "$tool not found: apt-get install rpm rpmlint cpio (./run install-deps)"
done
version=$(sed -n 's/^Version: *//p' "$here/qrl-pac.spec")
rm -rf "$work"
top=$work/rpmbuild
mkdir -p "$top/SOURCES"
cp "$tarball" "$top/SOURCES/qrl-pac-$version.tar.xz"
cp "$postinst" "$top/SOURCES/qrl-pac.postinst"
# The recipe beside its sources, where rpmbuild and rpmlint both find Source1.
recipe=$top/SOURCES/qrl-pac.spec
cp "$here/qrl-pac.spec" "$recipe"

log=$work/rpmbuild.log
rpmbuild -ba --nodeps --define "_topdir $top" --define "_smp_mflags -j${QRL_JOBS:-2}" \
  "$recipe" >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "rpmbuild failed (whole log: $log)"; }
grep -E '^[0-9]+% tests passed' "$log" || fail "%check ran no tests (see $log)"
arch=$(rpm --eval '%{_arch}')
rpm=$(ls "$top/RPMS/$arch"/qrl-pac-"$version"-*."$arch".rpm) || fail "no binary RPM in $top/RPMS/$arch"
srpm=$(ls "$top/SRPMS"/qrl-pac-"$version"-*.src.rpm) || fail "no source RPM in $top/SRPMS"
echo "rpm test: built $(basename "$srpm") and $(basename "$rpm")"

# rpmlint: every message printed; an error fails. qrl-pac.rpmlintrc filters
# three tags, each with its reason there. Without a distribution's
# configuration rpmlint knows no valid licence names: that warning is about
# the vendor's policy, not the package.
rc=0
rpmlint -r "$here/qrl-pac.rpmlintrc" "$recipe" "$srpm" "$rpm" >"$work/rpmlint.txt" 2>&1 || rc=$?
cat "$work/rpmlint.txt"
summary=$(grep -E '^ *[0-9]+ packages and [0-9]+ specfiles checked' "$work/rpmlint.txt") ||
  fail "rpmlint printed no summary (exit status $rc)"
[[ $summary =~ \ 0\ errors ]] || fail "rpmlint found errors (above)"

# The payload: path, mode, owner.
libdir=$(rpm --eval '%{_libdir}')
module=$libdir/krb5/plugins/authdata/qrl_pac.so
expected=$(sort <<EOF
$libdir/krb5 drwxr-xr-x root/root
$libdir/krb5/plugins drwxr-xr-x root/root
$libdir/krb5/plugins/authdata drwxr-xr-x root/root
$module -rw-r--r-- root/root
/usr/libexec/qrl-pac drwxr-xr-x root/root
/usr/libexec/qrl-pac/qrl-pac-load-private -rwxr-xr-x root/root
/usr/sbin/qrl-pac-check -rwxr-xr-x root/root
/usr/share/doc/qrl-pac drwxr-xr-x root/root
/usr/share/doc/qrl-pac/README.md -rw-r--r-- root/root
/usr/share/doc/qrl-pac/copyright -rw-r--r-- root/root
/usr/share/man/man8/qrl-pac-check.8.gz -rw-r--r-- root/root
/usr/lib/systemd/system/qrl-pac-check.service -rw-r--r-- root/root
/usr/lib/systemd/system/qrl-pac-check.timer -rw-r--r-- root/root
EOF
)
all=$(rpm -qp --qf '[%{FILENAMES} %{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME}\n]' "$rpm" | sort)
echo "rpm test: payload:"
sed 's/^/  /' <<<"$all"
# Beside them, rpm's own /usr/lib/.build-id links to the two programs.
payload=$(grep -v '^/usr/lib/\.build-id[/ ]' <<<"$all")
[ "$payload" = "$expected" ] || fail "the payload is not
$expected"
[ "$(grep -c '^/usr/lib/\.build-id/../.* lrwxrwxrwx' <<<"$all")" -eq 2 ] ||
  fail "expected rpm's build-id links to the two programs"

requires=$(rpm -qp --requires "$rpm")
grep -qxE 'krb5-libs >= 1\.18' <<<"$requires" || fail "Requires lacks krb5-libs >= 1.18:
$requires"
! grep -qi kvex <<<"$requires" || fail "Requires names the agent's libkvex.so.0:
$requires"
echo "rpm test: Requires: $(paste -sd, <<<"$requires" | sed 's/,/, /g')"

scripts=$(rpm -qp --scripts "$rpm")
grep -qF "module=$module" <<<"$scripts" || fail "%post does not name $module:
$scripts"
grep -qF 'kvex=/usr/share/quorral/lib/libkvex.so.0' <<<"$scripts" || fail "%post does not name libkvex.so.0"
! grep -qF '#DEB' <<<"$scripts" || fail "%post holds a debhelper token:
$scripts"

mkdir -p "$work/extracted"
rpm2cpio "$rpm" | (cd "$work/extracted" && cpio -idm --quiet)
"$file_shape_test" "$work/extracted$module" >"$work/file_shape.log" 2>&1 ||
  { cat "$work/file_shape.log" >&2; fail "the packaged module's file shape is wrong (above)"; }
echo "rpm test: the packaged module passes the file-shape test"

# The newest GLIBC_x.y each binary imports: the oldest glibc it runs with.
newest_glibc() {
  readelf -W --dyn-syms "$1" | sed -n 's/.*@GLIBC_\([0-9.]*\).*/\1/p' | sort -uV | tail -1
}
for f in "$module" /usr/sbin/qrl-pac-check /usr/libexec/qrl-pac/qrl-pac-load-private; do
  echo "rpm test: $f needs glibc $(newest_glibc "$work/extracted$f")"
done
need=$(newest_glibc "$work/extracted$module")
[ "$(printf '%s\n' "$need" 2.28 | sort -V | tail -1)" = 2.28 ] ||
  fail "the module needs glibc $need, newer than RHEL 8's 2.28"
echo "rpm test: the module runs with glibc 2.28 (RHEL 8) and later"
rm -rf "$work"
