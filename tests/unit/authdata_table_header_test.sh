#!/usr/bin/env bash
# Checks the table type in pac_plugin/authdata_client_table.h against MIT's
# own <krb5/authdata_plugin.h> from each MIT krb5 release tarball: the header
# is taken out of the tarball and authdata_table_header_check.cpp, which
# static_asserts every slot's offset, size and type, is compiled against it.
# Then once more against a copy with two slots swapped, which must fail, so
# that a check which no longer bites is noticed.
#
# usage: authdata_table_header_test.sh CXX SOURCE_DIR [COMPILER FLAGS...]
# Tarballs: krb5-VERSION.tar.gz in QRL_KRB5_SOURCES (default ../shared/krb5
# beside the project, else /work/shared/krb5), as for ./run matrix. Without
# any, the test is skipped (exit 77) and says so.
set -uo pipefail

cxx=$1
top=$2
shift 2
check="$top/tests/unit/authdata_table_header_check.cpp"

# shellcheck source=../../common/krb5_sources.sh
. "$top/common/krb5_sources.sh"
krb5_sources_dir "$top"
sources=$krb5_sources

shopt -s nullglob
tarballs=("$sources"/krb5-*.tar.gz)
if [ ${#tarballs[@]} -eq 0 ]; then
  printf 'SKIPPED: no MIT krb5 release tarballs (krb5-VERSION.tar.gz) in %s, so the table type in pac_plugin/authdata_client_table.h is not checked against authdata_plugin.h; put them there or set QRL_KRB5_SOURCES\n' \
    "$sources"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# compile DIR: compiles the check with DIR/mit/authdata_plugin.h.
compile() {
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "$@" \
    -I"$1" -I"$top/pac_plugin" "$check" 2>"$1/errors"
}

first=""
for tarball in "${tarballs[@]}"; do
  name=$(basename "$tarball" .tar.gz) # krb5-VERSION
  dir="$tmp/$name"
  mkdir -p "$dir/mit"
  if ! tar -xzOf "$tarball" "$name/src/include/krb5/authdata_plugin.h" \
    >"$dir/mit/authdata_plugin.h" 2>"$dir/tar-errors"; then
    printf 'FAIL %s: %s holds no %s/src/include/krb5/authdata_plugin.h (%s)\n' \
      "$name" "$tarball" "$name" "$(head -n 1 "$dir/tar-errors")"
    failures=$((failures + 1))
    continue
  fi
  if compile "$dir" "$@"; then
    printf 'ok   %s: all twenty slots of krb5plugin_authdata_client_ftable_v0 match authdata_plugin.h\n' "$name"
    [ -n "$first" ] || first=$dir
  else
    printf 'FAIL %s: pac_plugin/authdata_client_table.h differs from its authdata_plugin.h:\n' "$name"
    grep -E 'error' "$dir/errors" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done

# The check must refuse a header whose verify and size slots are swapped.
if [ -n "$first" ]; then
  mkdir -p "$tmp/swapped/mit"
  sed -e 's/authdata_client_verify_proc verify;/authdata_client_size_proc size;/;t' \
    -e 's/authdata_client_size_proc size;/authdata_client_verify_proc verify;/' \
    "$first/mit/authdata_plugin.h" >"$tmp/swapped/mit/authdata_plugin.h"
  if cmp -s "$first/mit/authdata_plugin.h" "$tmp/swapped/mit/authdata_plugin.h"; then
    printf 'FAIL the swapped-slot case: no verify and size slots found to swap in authdata_plugin.h\n'
    failures=$((failures + 1))
  elif compile "$tmp/swapped" "$@"; then
    printf 'FAIL the check accepted authdata_plugin.h with the verify and size slots swapped\n'
    failures=$((failures + 1))
  elif ! grep -q 'verify: offset differs' "$tmp/swapped/errors"; then
    printf 'FAIL with verify and size swapped the check did not name the verify slot:\n'
    sed 's/^/    /' "$tmp/swapped/errors"
    failures=$((failures + 1))
  else
    printf 'ok   a copy with the verify and size slots swapped is refused\n'
  fi
fi

[ "$failures" -eq 0 ]
