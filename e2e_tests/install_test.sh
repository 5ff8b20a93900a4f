#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) and checks that exactly one
# file lands: qrl_pac.so, in the Kerberos library's authorization-data
# plug-in directory, identical to the built module and readable by everyone.
# usage: install_test.sh CMAKE BUILD_DIR PLUGIN_DIR MODULE
set -euo pipefail

cmake=$1 build=$2 plugin_dir=$3 module=$4
stage=$(mktemp -d "${TMPDIR:-/tmp}/qrl-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT

fail() { printf 'install test: %s\n' "$*" >&2; exit 1; }

DESTDIR="$stage" "$cmake" --install "$build" >"$stage.log" 2>&1 ||
  { cat "$stage.log" >&2; rm -f "$stage.log"; fail "cmake --install failed"; }
rm -f "$stage.log"

want="$stage$plugin_dir/qrl_pac.so"
installed=$(cd "$stage" && find . -mindepth 1 ! -type d | sort)
[ "$installed" = ".$plugin_dir/qrl_pac.so" ] ||
  fail "expected exactly .$plugin_dir/qrl_pac.so under the staging root; got:
${installed:-(nothing)}"
cmp -s "$want" "$module" || fail "the installed qrl_pac.so differs from the built $module"
mode=$(stat -c %a "$want")
[ "$mode" = 644 ] || fail "qrl_pac.so installed with mode $mode, expected 644"
echo "install test: only $plugin_dir/qrl_pac.so installed, mode 644, same as the build"
