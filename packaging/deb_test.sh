#!/usr/bin/env bash
# Checks of the Debian package as a file, for CTest:
#   deb_test.sh build CPACK BUILD_DIR OUT_DIR DEB
#       builds the package of BUILD_DIR into OUT_DIR with CPack and extracts
#       it into OUT_DIR/extracted (the fixture of the other package tests)
#   deb_test.sh contents OUT_DIR DEB VERSION [EXTRA_FILE MODE]...
#       the files, their modes and owners, and the control fields (of a
#       package for this machine, or for QRL_DEB_ARCH)
#   deb_test.sh lintian OUT_DIR DEB
#       lintian finds no error and no warning (overrides and lesser tags
#       are printed)
set -euo pipefail

fail() { printf 'package test: %s\n' "$*" >&2; exit 1; }

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
build)
  [ $# -eq 4 ] || fail "usage: deb_test.sh build CPACK BUILD_DIR OUT_DIR DEB"
  cpack=$1 build=$2 out=$3 deb=$4
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$build" && "$cpack" -G DEB -B "$out") >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack -G DEB failed in $build"; }
  [ -f "$out/$deb" ] || fail "cpack made no $deb in $out:
$(cat "$out/cpack.log")"
  dpkg-deb -x "$out/$deb" "$out/extracted" ||
    fail "dpkg-deb cannot extract $out/$deb"
  echo "package test: built $out/$deb"
  ;;

contents)
  [ $# -ge 3 ] ||
    fail "usage: deb_test.sh contents OUT_DIR DEB VERSION [EXTRA_FILE MODE]..."
  out=$1 deb=$2 version=$3
  shift 3
  file="$out/$deb"
  [ -f "$file" ] || fail "$file not found: the package-building test failed"
  # The package's architecture: QRL_DEB_ARCH for a cross-built one.
  arch=${QRL_DEB_ARCH:-$(dpkg --print-architecture)}
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  module=usr/lib/$multiarch/krb5/plugins/authdata/qrl_pac.so

  # Every file, with its mode and owner, and nothing else.
  expected=$(
    {
      printf '%s -rw-r--r-- root/root\n' "./$module" \
        ./usr/share/doc/qrl-pac/README.md ./usr/share/doc/qrl-pac/changelog.gz \
        ./usr/share/doc/qrl-pac/copyright ./usr/share/lintian/overrides/qrl-pac
      while [ $# -ge 2 ]; do
        printf './%s %s root/root\n' "$1" "$2"
        shift 2
      done
    } | sort
  )
  actual=$(dpkg-deb -c "$file" | awk '$1 !~ /^d/ {print $6, $1, $2}' | sort)
  [ "$actual" = "$expected" ] || fail "the package holds
$actual
expected
$expected"
  dirs=$(dpkg-deb -c "$file" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}')
  [ -z "$dirs" ] || fail "directories not 0755 root/root:
$dirs"

  field() { dpkg-deb -f "$file" "$1"; }
  [ "$(field Package)" = qrl-pac ] || fail "Package is '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', expected $version"
  [ "$(field Architecture)" = "$arch" ] ||
    fail "Architecture is '$(field Architecture)', expected $arch"
  depends=$(field Depends)
  # The module takes its Kerberos functions from the host: a release it
  # works with, however the library's own symbols are versioned.
  grep -qxF 'libkrb5-3 (>= 1.18)' <<<"${depends//, /$'\n'}" ||
    fail "Depends '$depends' lacks libkrb5-3 (>= 1.18)"
  # libc6 from the newest symbol version the packaged files import.
  glibc=$(find "$out/extracted" -type f | while read -r f; do
    if readelf -h "$f" >/dev/null 2>&1; then readelf -W --dyn-syms "$f"; fi
  done | sed -n 's/.*@GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -1)
  [ -n "$glibc" ] || fail "no GLIBC symbol versions found in the packaged files"
  grep -qxF "libc6 (>= $glibc)" <<<"${depends//, /$'\n'}" ||
    fail "Depends '$depends' lacks libc6 (>= $glibc), the newest libc symbol version the files import"
  ! grep -qiE 'kvex|quorral|standin|stand-in|agent' <<<"$depends" ||
    fail "Depends '$depends' names a stand-in: the agent's library is not this package's"

  # The installed README is the deployer's: it names no file of the
  # repository (sources, tests, folders, pictures) that is not installed.
  readme="$out/extracted/usr/share/doc/qrl-pac/README.md"
  repo_refs=$(grep -noE '[A-Za-z0-9_./-]*(\.(cpp|h|py|sh|png|cmake)\b|CMakeLists\.txt|(pac_plugin|standins|agent_client|tests|tools|packaging|benchmarks|demo)/)' "$readme" || true)
  [ -z "$repo_refs" ] || fail "the installed README.md names files that are not installed:
$repo_refs"

  # Stripped, with the dynamic section whole (the shape test checks the rest).
  readelf -S -W "$out/extracted/$module" | grep -qE '\.symtab|\.debug_' &&
    fail "the packaged $module is not stripped"
  echo "package test: $deb holds exactly the expected files; Depends: $depends"
  ;;

lintian)
  [ $# -eq 2 ] || fail "usage: deb_test.sh lintian OUT_DIR DEB"
  file="$1/$2"
  [ -f "$file" ] || fail "$file not found: the package-building test failed"
  # lintian warns when run as root; that line is not about the package.
  quiet_root() { grep -v 'running with root privileges is not recommended' >&2; }
  # Every tag, overridden ones too, for the record; then the verdict (with
  # --show-overrides lintian would also fail on the overridden ones).
  lintian --fail-on none --display-info --pedantic --show-overrides \
    "$file" 2> >(quiet_root)
  rc=0
  lintian --fail-on error,warning "$file" 2> >(quiet_root) || rc=$?
  [ "$rc" -eq 0 ] || fail "lintian found errors or warnings in $file (above)"
  echo "package test: lintian finds no error or warning in $2"
  ;;

*) fail "usage: deb_test.sh build|contents|lintian ..." ;;
esac
