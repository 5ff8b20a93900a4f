#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) and checks what lands:
# qrl_pac.so, alone, in the Kerberos library's authorization-data plug-in
# directory (absolute: the library reads no other), identical to the built
# module and readable by everyone; under the install prefix the README and
# copyright in share/doc/qrl-pac and the given extra files
# (qrl-pac-check, its manual page, timer and service); nothing else (the lintian overrides
# are for the Debian package only).
# usage: install_test.sh CMAKE BUILD_DIR PLUGIN_DIR MODULE PREFIX [FILE MODE]...
#   FILE is relative to PREFIX.
set -euo pipefail

[ $# -ge 5 ] || {
  echo "usage: install_test.sh CMAKE BUILD_DIR PLUGIN_DIR MODULE PREFIX [FILE MODE]..." >&2
  exit 2
}
cmake=$1 build=$2 plugin_dir=$3 module=$4 prefix=$5
shift 5
stage=$(mktemp -d "${TMPDIR:-/tmp}/qrl-install-XXXXXX")
trap 'rm -rf "$stage" "$stage.log"' EXIT

fail() { printf 'install test: %s\n' "$*" >&2; exit 1; }

DESTDIR="$stage" "$cmake" --install "$build" >"$stage.log" 2>&1 ||
  { cat "$stage.log" >&2; fail "cmake --install failed"; }

expected=$(
  {
    printf '.%s 644\n' "$plugin_dir/qrl_pac.so"
    for f in README.md copyright; do
      printf '.%s 644\n' "$prefix/share/doc/qrl-pac/$f"
    done
    while [ $# -ge 2 ]; do
      printf '.%s %s\n' "$prefix/$1" "$2"
      shift 2
    done
  } | sort
)
installed=$(cd "$stage" && find . -mindepth 1 ! -type d -printf '%p %m\n' | sort)
[ "$installed" = "$expected" ] ||
  fail "expected exactly (path mode)
$expected
under the staging root; got:
${installed:-(nothing)}"
cmp -s "$stage$plugin_dir/qrl_pac.so" "$module" ||
  fail "the installed qrl_pac.so differs from the built $module"
echo "install test: $plugin_dir/qrl_pac.so (mode 644, same as the build) and" \
  "$(($(wc -l <<<"$expected") - 1)) files under $prefix"
