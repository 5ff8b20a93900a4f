#!/usr/bin/env bash
# guides_root.sh SUITE ROOT GUIDE...: makes ROOT the fresh Debian root (of
# SUITE: bookworm or trixie) in which guides_test.py runs the guides: apt,
# sudo, the package's Depends (libkrb5-3), and every package the guides'
# console blocks install by name (`apt install NAME...`), read from the
# guides themselves. The root has no package lists (mmdebstrap removes
# them), so the guides' `apt install` finds what it names already there and
# downloads nothing: the network is used only here, through
# tests/e2e/support/debian_root.sh, which keeps the root until the list
# changes and says what its exit status means.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: guides_root.sh SUITE ROOT GUIDE..." >&2; exit 2; }
suite=$1 root=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t named < <(
  awk '
    /^```console[[:space:]]*$/ { inside = 1; next }
    /^```[[:space:]]*$/ { inside = 0; next }
    inside && /^\$ / { line = substr($0, 3); cont = 1 }
    inside && !/^\$ / && cont { line = line " " $0 }
    inside && cont {
      if (line ~ /\\$/) { sub(/\\$/, "", line); next }
      cont = 0
      n = split(line, w, /[[:space:]]+/)
      for (i = 1; i < n; i++)
        if ((w[i] == "apt" || w[i] == "apt-get") && w[i + 1] == "install") {
          for (j = i + 2; j <= n; j++) {
            if (w[j] ~ /^[;&|#]/) break
            if (w[j] ~ /^-/ || w[j] ~ /\//) continue
            print w[j]
          }
        }
    }' "$@" | sort -u)
exec "$here/../tests/e2e/support/debian_root.sh" "$suite" "$root" sudo libkrb5-3 "${named[@]}"
