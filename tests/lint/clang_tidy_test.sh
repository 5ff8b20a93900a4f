#!/usr/bin/env bash
# clang-tidy, with the repository's .clang-tidy, over the product (pac_plugin,
# tools) and the stand-ins (standins/kvex, standins/agent), compiled as the
# build compiles them (its compile_commands.json). Every finding fails the
# test; fix it, or, where a check does not fit this code, turn it off in
# .clang-tidy with a comment saying why.
#
# usage: clang_tidy_test.sh SOURCE_DIR BUILD_DIR
# QRL_TIDY_JOBS: files checked at once (default 4). Skipped (exit 77), saying
# so, where clang-tidy is not installed.
set -uo pipefail

top=$1
build=$2
jobs=${QRL_TIDY_JOBS:-4}

tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  printf 'SKIPPED: clang-tidy is not installed; install the Debian package clang-tidy (./run install-deps does)\n'
  exit 77
fi
if [ ! -f "$build/compile_commands.json" ]; then
  printf 'FAIL: %s/compile_commands.json is missing: configure the build with cmake (CMAKE_EXPORT_COMPILE_COMMANDS is on in CMakeLists.txt)\n' "$build"
  exit 1
fi

# The sources to check: those of these folders that the build compiles.
files=()
for f in "$top"/pac_plugin/*.cpp "$top"/tools/*.cpp "$top"/standins/kvex/*.cpp \
  "$top"/standins/agent/*.cpp; do
  grep -qF "\"file\": \"$f\"" "$build/compile_commands.json" && files+=("$f")
done
if [ ${#files[@]} -eq 0 ]; then
  printf 'FAIL: none of the product or stand-in sources is in %s/compile_commands.json\n' "$build"
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -I{} sh -c '"$1" -p "$2" --quiet "$3" >"$4/$(basename "$3").txt" 2>&1; echo $? >"$4/$(basename "$3").rc"' \
    _ "$tidy" "$build" {} "$out"

failed=0
for f in "${files[@]}"; do
  name=$(basename "$f")
  rel=${f#"$top"/}
  if grep -qE '(warning|error):' "$out/$name.txt" || [ "$(cat "$out/$name.rc")" != 0 ]; then
    printf 'FAIL %s:\n' "$rel"
    grep -E '(warning|error):' "$out/$name.txt" | sed 's/^/    /'
    failed=$((failed + 1))
  else
    printf 'ok   %s\n' "$rel"
  fi
done
printf '%d of %d files with findings (%s)\n' "$failed" "${#files[@]}" "$("$tidy" --version | grep -m1 -o 'version [0-9.]*')"
[ "$failed" -eq 0 ]
