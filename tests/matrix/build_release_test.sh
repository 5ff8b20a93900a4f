#!/usr/bin/env bash
# What build_release.sh does before it builds anything: it refuses sources
# it cannot trust, saying what to do, and keeps a release built before.
# Each case sets up a sources folder and a prefix root in a temp dir; none
# gets as far as unpacking (a small fake tarball stands in for a release).
set -uo pipefail

script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/build_release.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# sources SUMS_LINE: a sources folder with a fake krb5-9.9.9 tarball and
# SHA256SUMS holding SUMS_LINE ("good": the tarball's own line; "none": no
# SHA256SUMS file).
sources() {
  local dir=$tmp/case/src
  mkdir -p "$dir"
  printf 'not a real release\n' | gzip >"$dir/krb5-9.9.9.tar.gz"
  local sum
  sum=$(sha256sum "$dir/krb5-9.9.9.tar.gz" | cut -d' ' -f1)
  case $1 in
    good) printf '%s  krb5-9.9.9.tar.gz\n' "$sum" >"$dir/SHA256SUMS" ;;
    none) ;;
    *) printf '%s\n' "$1" >"$dir/SHA256SUMS" ;;
  esac
  printf '%s' "$sum"
}

# built SHA: a prefix that build_release.sh made before, from a tarball
# with sha256 SHA.
built() {
  mkdir -p "$tmp/case/root/9.9.9/bin"
  printf '#!/bin/sh\n' >"$tmp/case/root/9.9.9/bin/krb5-config"
  chmod +x "$tmp/case/root/9.9.9/bin/krb5-config"
  printf '%s\n' "$1" >"$tmp/case/root/9.9.9/.complete"
}

# expect NAME STATUS MESSAGE [SOURCES_DIR]: runs the script and checks its
# exit status and that its stderr holds MESSAGE; the prefix of a kept release
# must still be there.
expect() {
  local name=$1 status=$2 message=$3 src=${4:-$tmp/case/src}
  local err rc=0
  err=$("$script" "$src" 9.9.9 "$tmp/case/root" 1 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -ne "$status" ] || [[ "$err" != *"$message"* ]]; then
    printf 'FAIL %s: exit %s (expected %s), stderr:\n%s\n(expected to contain: %s)\n' \
      "$name" "$rc" "$status" "$err" "$message"
    failures=$((failures + 1))
  else
    printf 'ok   %s\n' "$name"
  fi
  rm -rf "$tmp/case"
}

expect "sources folder missing" 1 "Point QRL_KRB5_SOURCES at the folder" "$tmp/nowhere"

sources none >/dev/null
expect "SHA256SUMS missing" 1 "SHA256SUMS is missing"

sources "0123  krb5-1.0.tar.gz" >/dev/null
expect "no line for the tarball" 1 "has no line for krb5-9.9.9.tar.gz"

sources "$(printf '%064d' 0)  krb5-9.9.9.tar.gz" >/dev/null
expect "tarball does not match its line" 1 "does not match SHA256SUMS"

sources good >/dev/null
rm "$tmp/case/src/krb5-9.9.9.tar.gz"
expect "tarball missing" 1 "source tarball $tmp/case/src/krb5-9.9.9.tar.gz is missing"

# Past the checks the fake tarball is unpacked, and found to hold no source
# tree.
sources good >/dev/null
expect "tarball checked, then unpacked" 1 "does not hold an MIT krb5 source tree"

sum=$(sources good)
built "$sum"
expect "built from the listed tarball: kept" 0 ""
sum=$(sources good)
built "$sum"
"$script" "$tmp/case/src" 9.9.9 "$tmp/case/root" 1 2>/dev/null
[ -f "$tmp/case/root/9.9.9/.complete" ] || {
  echo "FAIL the kept release was removed"
  failures=$((failures + 1))
}
rm -rf "$tmp/case"

built "$(printf '%064d' 1)"
expect "built, sources gone: kept, with a note" 0 "using the release built before" "$tmp/nowhere"

sources good >/dev/null
built "$(printf '%064d' 1)"
expect "built from another tarball: rebuilt" 1 "rebuilding"

[ "$failures" -eq 0 ] || exit 1
