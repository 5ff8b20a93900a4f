#!/usr/bin/env bash
# Checks of the Debian package as a file, for CTest:
#   deb_test.sh build SOURCE_DIR OUT_DIR DEB [--arch ARCH ROOT]
#       builds the packages of SOURCE_DIR's debian/ into OUT_DIR with
#       dpkg-buildpackage (build_package.sh; cross-built against ROOT with
#       --arch) and extracts the binary package into OUT_DIR/extracted and
#       its -dbgsym package into OUT_DIR/extracted-dbgsym (the fixture of the
#       other package tests)
#   deb_test.sh contents OUT_DIR DEB VERSION [EXTRA_FILE MODE]...
#       the files, their modes and owners, and the control fields (of a
#       package for this machine, or for QRL_DEB_ARCH), and the debug
#       symbols of each packaged binary in the -dbgsym package
#   deb_test.sh lintian OUT_DIR CHANGES
#       lintian on the .changes (the source package, the binary package and
#       its -dbgsym package) finds no error and no warning (overrides and
#       lesser tags are printed)
set -euo pipefail

fail() { printf 'package test: %s\n' "$*" >&2; exit 1; }

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
build)
  [ $# -eq 3 ] || [ $# -eq 6 ] ||
    fail "usage: deb_test.sh build SOURCE_DIR OUT_DIR DEB [--arch ARCH ROOT]"
  src=$1 out=$2 deb=$3
  shift 3
  rm -rf "$out"
  mkdir -p "$out"
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  built=$("$here/build_package.sh" "$src" "$out" "${QRL_JOBS:-2}" "$@") ||
    fail "dpkg-buildpackage did not build the packages (above)"
  [ "$built" = "$out/$deb" ] || fail "expected $out/$deb, built $built"
  dpkg-deb -x "$out/$deb" "$out/extracted" ||
    fail "dpkg-deb cannot extract $out/$deb"
  dbgsym=${deb/#qrl-pac_/qrl-pac-dbgsym_}
  dpkg-deb -x "$out/$dbgsym" "$out/extracted-dbgsym" ||
    fail "dpkg-deb cannot extract $out/$dbgsym"
  echo "package test: dpkg-buildpackage made"
  (cd "$out" && sha256sum -- *.dsc *.tar.* *.deb *.buildinfo *.changes)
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
  # The package's README gives the field as it is.
  if [ -n "${QRL_PACKAGING_README:-}" ]; then
    tr -s ' \n' '  ' <"$QRL_PACKAGING_README" | grep -qF "\`$depends\`" ||
      fail "$QRL_PACKAGING_README does not give Depends as the package has it: \`$depends\`"
  fi
  # The package's README lists every file with its mode ("What it holds").
  if [ -n "${QRL_PACKAGING_README:-}" ]; then
    listed=$(awk -v multiarch="$multiarch" '
      /^## / { inside = ($0 == "## What it holds") }
      inside && /^\| `\// {
        split($0, cell, "|")
        path = cell[2]; sub(/^[^`]*`/, "", path); sub(/`.*/, "", path)
        gsub(/<multiarch>/, multiarch, path)
        mode = cell[3]; gsub(/[[:space:]]/, "", mode)
        if (mode == "0644") mode = "-rw-r--r--"
        else if (mode == "0755") mode = "-rwxr-xr-x"
        print "." path, mode
      }' "$QRL_PACKAGING_README" | sort)
    files=$(dpkg-deb -c "$file" | awk '$1 !~ /^d/ {print $6, $1}' | sort)
    [ "$listed" = "$files" ] || fail "$QRL_PACKAGING_README (What it holds) lists
$listed
but the package holds
$files"
  fi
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

  # The -dbgsym package: the debug symbols of each packaged binary, under
  # its GNU build-id, and nothing else; it depends on this very version.
  dbgsym="$out/${deb/#qrl-pac_/qrl-pac-dbgsym_}"
  [ -f "$dbgsym" ] || fail "$dbgsym not found"
  [ "$(dpkg-deb -f "$dbgsym" Package)" = qrl-pac-dbgsym ] || fail "$dbgsym is not qrl-pac-dbgsym"
  [ "$(dpkg-deb -f "$dbgsym" Depends)" = "qrl-pac (= $version)" ] ||
    fail "qrl-pac-dbgsym depends on '$(dpkg-deb -f "$dbgsym" Depends)', not qrl-pac (= $version)"
  expected_debug=$(find "$out/extracted" -type f | sort | while read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    printf './usr/lib/debug/.build-id/%s/%s.debug\n' "${id:0:2}" "${id:2}"
  done | sort)
  grep -q '/\.debug$' <<<"$expected_debug" && fail "a packaged binary has no GNU build-id"
  actual_debug=$(dpkg-deb -c "$dbgsym" | awk '$6 ~ /^\.\/usr\/lib\/debug\/\.build-id\// && $1 !~ /^d/ {print $6}' | sort)
  [ "$actual_debug" = "$expected_debug" ] || fail "qrl-pac-dbgsym holds
$actual_debug
expected the debug files of the packaged binaries
$expected_debug"
  for f in $actual_debug; do
    readelf -S -W "$out/extracted-dbgsym/$f" | grep -q '\.debug_info' ||
      fail "$f in qrl-pac-dbgsym has no .debug_info"
  done
  echo "package test: $deb holds exactly the expected files; Depends: $depends"
  echo "package test: qrl-pac-dbgsym holds the debug symbols of the $(wc -l <<<"$actual_debug") packaged binaries"
  ;;

lintian)
  [ $# -eq 2 ] || fail "usage: deb_test.sh lintian OUT_DIR CHANGES"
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
