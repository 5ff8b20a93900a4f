#!/usr/bin/env bash
# testbed_root.sh SUITE ROOT SOURCE GUIDE...: makes ROOT the fresh Debian
# test bed (SUITE: bookworm or trixie) in which the package's autopkgtest
# tests and the guides' commands run, each in a throwaway overlay of it. It
# holds apt and only what those name:
# - autopkgtest, with dpkg-dev for its null runner;
# - every package debian/tests/control names in a Depends line (SOURCE's),
#   with @builddeps@ read from debian/control's Build-Depends, and
#   build-essential, which autopkgtest adds to it;
# - the package's Depends (libkrb5-3) and sudo, as a deployer's host has;
# - every package the GUIDEs' console blocks install by name
#   (`apt install NAME...`), read from the guides themselves.
# The root has no package lists (mmdebstrap removes them), so autopkgtest
# and the guides' `apt install` find what they name already there and
# download nothing: the network is used only here, through
# tests/e2e/support/debian_root.sh, which keeps the root until the list
# changes and says what its exit status means.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: testbed_root.sh SUITE ROOT SOURCE [GUIDE...]" >&2; exit 2; }
suite=$1 root=$2 source=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The names in a Depends-style field of a control file (deb822, folded).
field() {
  awk -v name="$2" '
    tolower($0) ~ "^" tolower(name) ":" { sub(/^[^:]*:/, ""); on = 1; print; next }
    on && /^[ \t]/ { print; next }
    { on = 0 }' "$1" | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' \
    -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' || true
}

# The names the guides' console blocks give `apt install` (or apt-get).
guide_packages() {
  [ $# -gt 0 ] || return 0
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
    }' "$@"
}

mapfile -t packages < <(
  {
    printf '%s\n' autopkgtest dpkg-dev build-essential libkrb5-3 sudo
    field "$source/debian/tests/control" Depends | grep -vx -e qrl-pac -e '@builddeps@'
    if field "$source/debian/tests/control" Depends | grep -qx '@builddeps@'; then
      field "$source/debian/control" Build-Depends | sed 's/^debhelper-compat$/debhelper/'
    fi
    # (the package itself, which a guide reinstalls by name, is the test's)
    guide_packages "$@" | grep -vx qrl-pac
  } | sort -u)
exec "$here/../tests/e2e/support/debian_root.sh" "$suite" "$root" "${packages[@]}"
