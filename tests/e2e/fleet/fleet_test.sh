#!/usr/bin/env bash
# fleet_test.sh SOURCE_DIR BUILD_DIR DEB [--hosts N] [--forks F] [--rollout-only]
#
# The Ansible role of deploy/ansible/ rolling qrl-pac out to a fleet of
# throwaway hosts from the signed repository of packaging/make_repo.sh, as
# README.md's fleet section tells a sysadmin to:
#  - N hosts (default 5), Debian 12 and Debian 13 in turn, each an overlay
#    of one read-only root per release (tests/e2e/support/debian_root.sh,
#    with sshd and python3) in PID, mount, UTS and network namespaces of
#    its own, on one bridge; sshd, the stand-in agent and demo services run
#    there (host.sh);
#  - the repository served by Apache on the bridge; ansible-playbook over
#    SSH from the test's namespace, which only the bridge leaves;
#  - first rollout; a second run that changes nothing; an upgrade to a
#    newer version that restarts exactly the services still mapping the old
#    module; a reinstall by name with apt; one host broken on purpose (a
#    plug-in directory others can write) that fails alone with the check's
#    finding; removal.
# --rollout-only: only the first rollout, timed (benchmarks/fleet_bench.sh).
#
# Needs root (namespaces, overlays, cgroups). Exit status 0: passed; 77:
# skipped (no mirror for the roots, or no cgroup2 to put services in), one
# line says why; 1: failed, saying what.
set -euo pipefail

fail() { printf 'fleet test: FAIL: %s\n' "$*" >&2; exit 1; }
skip() { printf 'fleet test: skipped: %s\n' "$*"; exit 77; }
say() { printf 'fleet test: %s\n' "$*"; }

[ $# -ge 3 ] || { echo "usage: fleet_test.sh SOURCE_DIR BUILD_DIR DEB [--hosts N] [--forks F] [--rollout-only]" >&2; exit 2; }
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
deb=$3
shift 3
hosts=5 forks=5 rollout_only=false
while [ $# -gt 0 ]; do
  case $1 in
  --hosts) hosts=$2; shift 2 ;;
  --forks) forks=$2; shift 2 ;;
  --rollout-only) rollout_only=true; shift ;;
  *) echo "fleet_test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || skip "needs root (namespaces, overlays, cgroups)"
[ -f "$deb" ] || fail "no package $deb: the package-building test failed"
for tool in ansible-playbook apache2 ssh ssh-keygen ip unshare; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    fail "$tool is missing: ./run install-deps installs the fleet's packages"
done

# The roots, one per release, made once and kept in the build tree (before
# the namespaces: the mirror is the test's only use of the network).
packages=(openssh-server python3 python3-apt libkrb5-3 libacl1 procps init-system-helpers curl)
roots=$build/tests/e2e/fleet
rc=0
if [ -z "${QRL_FLEET_INSIDE:-}" ]; then
  "$src/tests/e2e/support/debian_root.sh" bookworm "$roots/bookworm" "${packages[@]}" libssl3 || rc=$?
  [ "$rc" -ne 77 ] || skip "the Debian mirror cannot be reached to make the Debian 12 root"
  [ "$rc" -eq 0 ] || fail "the Debian 12 root was not made (see above)"
  "$src/tests/e2e/support/debian_root.sh" trixie "$roots/trixie" "${packages[@]}" libssl3t64 || rc=$?
  [ "$rc" -ne 77 ] || skip "the Debian mirror cannot be reached to make the Debian 13 root"
  [ "$rc" -eq 0 ] || fail "the Debian 13 root was not made (see above)"
  # Everything below runs in a network and mount namespace of the test's
  # own: the bridge, the web server and the hosts are seen from nowhere else.
  again=(--hosts "$hosts" --forks "$forks")
  ! $rollout_only || again+=(--rollout-only)
  exec env QRL_FLEET_INSIDE=1 unshare --mount --net --pid --fork --kill-child \
    --mount-proc -- "$0" "$src" "$build" "$deb" "${again[@]}"
fi

cgroup2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[ -n "$cgroup2" ] || skip "no cgroup2 hierarchy is mounted to run the hosts' services in"

work=$(mktemp -d /tmp/qrl-fleet.XXXXXX)
chmod 0755 "$work"
mount -t tmpfs -o mode=0755 qrl-fleet "$work"
mine=$cgroup2$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroup=${mine%/}/$(basename "$work")
cleanup() {
  set +e
  exec 2>/dev/null # not the shell's word on each host it kills
  # What the plays and hosts said, kept for a look after a failure.
  rm -rf "$roots/last"
  mkdir -p "$roots/last"
  cp "$work"/*.out "$work"/*.log "$work/inventory" "$roots/last/" 2>/dev/null
  for pid in "${host_pids[@]:-}"; do [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; done
  [ -f "$work/apache.pid" ] && kill "$(cat "$work/apache.pid")" 2>/dev/null
  wait 2>/dev/null
  # Leaf cgroups first, once the hosts' last processes are gone.
  for _ in $(seq 50); do
    [ -d "$cgroup" ] || break
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
    sleep 0.1
  done
  umount -l "$work" 2>/dev/null
  rmdir "$work" 2>/dev/null
}
trap cleanup EXIT
mkdir "$cgroup" || skip "cannot make a cgroup under $mine for the hosts"

# --- The repository: this version, and a newer one for the upgrade. --------
version=$(dpkg-deb -f "$deb" Version)
newer=$version+fleet1
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/qrl-pac_${newer}_amd64.deb" >/dev/null
"$src/packaging/make_repo.sh" "$work/repo" "$work/key" "$deb" 2>/dev/null ||
  fail "make_repo.sh did not make the repository"

# --- The bridge and the web server on it. ------------------------------------
ip link set lo up
ip link add qrlfleet0 type bridge
ip addr add 10.77.0.1/24 dev qrlfleet0
ip link set qrlfleet0 up
modules=/usr/lib/apache2/modules
cat >"$work/apache.conf" <<EOF
ServerRoot $work
ServerName 10.77.0.1
Listen 10.77.0.1:80
PidFile $work/apache.pid
DefaultRuntimeDir $work
ErrorLog $work/apache-error.log
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
User www-data
Group www-data
LogFormat "%h \"%r\" %>s" fleet
CustomLog $work/apache-access.log fleet
DocumentRoot $work/repo
<Directory $work/repo>
  Require all granted
</Directory>
EOF
apache2 -f "$work/apache.conf" -k start || fail "Apache did not start (see $work/apache-error.log)"

# --- The hosts. ----------------------------------------------------------------
ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C qrl-fleet
agent_bin=$build/standins/agent/qrl_standin_agent
kvex=$build/standins/kvex/libkvex.so.0
[ -x "$agent_bin" ] && [ -f "$kvex" ] || fail "the stand-in agent or libkvex.so.0 is not built in $build"
host_pids=()
names=()
{
  echo "[fleet]"
  for i in $(seq "$hosts"); do
    name=host$i
    [ $((i % 2)) -eq 1 ] && release=bookworm || release=trixie
    address=10.77.0.$((10 + i))
    dir=$work/$name
    files=$dir/files
    mkdir -p "$files/root/.ssh" "$files/usr/share/quorral/lib" "$files/usr/local/sbin" "$files/etc/init.d"
    install -m 0600 "$work/id.pub" "$files/root/.ssh/authorized_keys"
    install -m 0644 "$kvex" "$files/usr/share/quorral/lib/libkvex.so.0"
    install -m 0755 "$agent_bin" "$files/usr/local/sbin/qrl-standin-agent"
    for service in qrl-standin-agent qrl-demo-a qrl-demo-b qrl-demo-c; do
      install -m 0755 "$src/tests/e2e/fleet/files/etc/init.d/qrl-demo-service" "$files/etc/init.d/$service"
    done
    mkdir "$cgroup/$name"
    unshare --mount --uts --net --pid --fork --kill-child -- \
      "$src/tests/e2e/fleet/host.sh" "$roots/$release" "$dir" "$name" "$address" "$cgroup/$name" \
      >"$dir.log" 2>&1 &
    host_pids+=($!)
    names+=("$name")
    for _ in $(seq 50); do
      [ "$(readlink "/proc/$!/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
      sleep 0.02
    done
    ip link add "veth$i" type veth peer name eth0 netns "$!"
    ip link set "veth$i" master qrlfleet0 up
    echo "$name ansible_host=$address release=$release"
  done
} >"$work/inventory"
cat >>"$work/inventory" <<EOF
[fleet:vars]
ansible_user=root
ansible_become=false
ansible_python_interpreter=/usr/bin/python3
ansible_ssh_private_key_file=$work/id
ansible_ssh_common_args=-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
EOF
on() { # on HOST COMMAND...: runs COMMAND on HOST over SSH
  local host=$1
  shift
  ssh -i "$work/id" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o BatchMode=yes "root@$(awk -v h="$host" '$1 == h { sub("ansible_host=", "", $2); print $2 }' "$work/inventory")" "$@"
}
for name in "${names[@]}"; do
  for _ in $(seq 100); do
    on "$name" true 2>/dev/null && break
    sleep 0.1
  done
  on "$name" true || fail "$name does not answer over SSH (log: $(cat "$work/$name.log"))"
done
say "$hosts hosts up ($(grep -c bookworm "$work/inventory") Debian 12, $(grep -c trixie "$work/inventory") Debian 13)"

# --- The playbook, as the README runs it. ------------------------------------
play() { # play NAME [ansible-playbook options...]: output in $work/NAME.out
  local out=$work/$1.out
  shift
  local begin=$SECONDS rc=0
  ANSIBLE_CONFIG=$src/deploy/ansible/ansible.cfg ANSIBLE_FORCE_COLOR=0 \
    ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_RETRY_FILES_ENABLED=False \
    ansible-playbook -i "$work/inventory" --forks "$forks" \
    "$src/deploy/ansible/site.yml" \
    -e qrl_pac_repo_url=http://10.77.0.1 \
    -e "qrl_pac_repo_key_file=$work/repo/qrl-pac-archive-keyring.gpg" \
    "$@" >"$out" 2>&1 || rc=$?
  play_seconds=$((SECONDS - begin))
  return "$rc"
}
# recap HOST FIELD: the number the play's recap gives HOST for FIELD.
recap() {
  sed -n "s/^$1 *: .*[^a-z]$2=\([0-9]*\).*/\1/p" "$3" | tail -n 1
}
expect_recap() { # expect_recap OUT FIELD VALUE HOST...
  local out=$1 field=$2 value=$3
  shift 3
  for h in "$@"; do
    [ "$(recap "$h" "$field" "$out")" = "$value" ] ||
      fail "$h: $field is $(recap "$h" "$field" "$out"), expected $value, in $(basename "$out"):
$(sed -n '/PLAY RECAP/,$p' "$out")"
  done
}

# Without the key file the role will not take the key from plain http.
ANSIBLE_CONFIG=$src/deploy/ansible/ansible.cfg ansible-playbook -i "$work/inventory" \
  "$src/deploy/ansible/site.yml" -e qrl_pac_repo_url=http://10.77.0.1 >"$work/no-key.out" 2>&1 &&
  fail "the role took the repository's key from plain http:
$(cat "$work/no-key.out")"
grep -q "unless that URL is https" "$work/no-key.out" ||
  fail "the role's refusal of a key from plain http does not say why:
$(cat "$work/no-key.out")"

play rollout || fail "the first rollout failed:
$(cat "$work/rollout.out")"
rollout_seconds=$play_seconds
if $rollout_only; then
  printf 'rollout: %d hosts, forks %d: %d s\n' "$hosts" "$forks" "$rollout_seconds"
  exit 0
fi
for name in "${names[@]}"; do
  [ "$(on "$name" "dpkg-query -W -f='\${Version}' qrl-pac")" = "$version" ] ||
    fail "$name: qrl-pac $version is not installed after the rollout"
  on "$name" grep -q "signed-by=/usr/share/keyrings/qrl-pac-archive-keyring.gpg" /etc/apt/sources.list.d/qrl-pac.list ||
    fail "$name: the repository is not added with signed-by="
done
expect_recap "$work/rollout.out" failed 0 "${names[@]}"
say "first rollout: qrl-pac $version on every host in $rollout_seconds s"

play again || fail "the second run failed:
$(cat "$work/again.out")"
expect_recap "$work/again.out" changed 0 "${names[@]}"
say "second run: changed=0 on every host ($play_seconds s)"

# --- The upgrade restarts exactly the services that map the old module. -----
# qrl-demo-a and -b map the module (on every host); qrl-demo-c and sshd do not.
pids() { # pids HOST: "SERVICE=PID ..." of the demo services and sshd
  on "$1" 'for s in qrl-demo-a qrl-demo-b qrl-demo-c qrl-standin-agent; do printf "%s=%s " $s "$(cat /run/$s.pid)"; done; printf "sshd=1"'
}
for name in "${names[@]}"; do
  on "$name" 'service qrl-demo-a start; service qrl-demo-b start; service qrl-demo-c start'
done
sleep 0.2
declare -A before
for name in "${names[@]}"; do before[$name]=$(pids "$name"); done
"$src/packaging/make_repo.sh" "$work/repo" "$work/key" "$work/qrl-pac_${newer}_amd64.deb" 2>/dev/null ||
  fail "make_repo.sh did not add $newer"
play upgrade || fail "the upgrade failed:
$(cat "$work/upgrade.out")"
for name in "${names[@]}"; do
  [ "$(on "$name" "dpkg-query -W -f='\${Version}' qrl-pac")" = "$newer" ] ||
    fail "$name: qrl-pac is not upgraded to $newer"
  after=$(pids "$name")
  for entry in ${before[$name]}; do
    service=${entry%%=*}
    old=${entry#*=}
    now=$(tr ' ' '\n' <<<"$after" | sed -n "s/^$service=//p")
    case $service in
    qrl-demo-a | qrl-demo-b)
      [ "$now" != "$old" ] || fail "$name: $service (pid $old) mapped the old module and was not restarted" ;;
    *)
      [ "$now" = "$old" ] || fail "$name: $service did not map the module, and was restarted ($old -> $now)" ;;
    esac
  done
  # ... and the check now finds no process with an older copy.
  on "$name" qrl-pac-check --json | python3 -c '
import json, sys
doc = json.load(sys.stdin)
stale = [f for f in doc["findings"] if f["check"] == "running processes" and f["status"] != "ok"]
sys.exit(1 if stale or doc["result"]["status"] == "FAIL" else 0)' ||
    fail "$name: after the restarts the check still finds an older module mapped, or fails"
done
grep -q "RUNNING HANDLER \[qrl_pac : Restart the services that map an older qrl_pac.so\]" "$work/upgrade.out" ||
  fail "the upgrade ran no restart handler:
$(cat "$work/upgrade.out")"
say "upgrade to $newer: qrl-demo-a and qrl-demo-b restarted on every host, nothing else ($play_seconds s)"

# --- One host broken on purpose fails alone, with the check's finding. -------
broken=${names[$((hosts / 2))]}
on "$broken" 'chmod o+w /usr/lib/*/krb5/plugins/authdata'
rc=0
play broken || rc=$?
[ "$rc" -ne 0 ] || fail "the play passed with $broken's plug-in directory writable by others"
expect_recap "$work/broken.out" failed 1 "$broken"
for name in "${names[@]}"; do
  [ "$name" = "$broken" ] || expect_recap "$work/broken.out" failed 0 "$name"
done
grep -q "fatal: \[$broken\]: FAILED!" "$work/broken.out" &&
  grep -q "FAIL plug-in directory: /usr/lib/[^ ]*/krb5/plugins/authdata is writable by" "$work/broken.out" ||
  fail "the failing host's output does not show the check's finding:
$(cat "$work/broken.out")"
say "$broken, its plug-in directory writable by others, failed alone with the check's finding ($play_seconds s)"
grep "fatal: \[$broken\]" "$work/broken.out" | sed "s/^/  | /"

# --- Removal. ------------------------------------------------------------------
play remove -e qrl_pac_state=absent || fail "the removal failed:
$(cat "$work/remove.out")"
for name in "${names[@]}"; do
  if on "$name" 'dpkg-query -W -f="\${Status}" qrl-pac 2>/dev/null | grep -q "ok installed"'; then
    fail "$name: qrl-pac is still installed after state=absent"
  fi
  on "$name" '! ls /usr/lib/*/krb5/plugins/authdata/qrl_pac.so /etc/apt/sources.list.d/qrl-pac.list /usr/share/keyrings/qrl-pac-archive-keyring.gpg 2>/dev/null | grep .' ||
    fail "$name: the module, the repository or its key is left after state=absent"
done
play remove-again -e qrl_pac_state=absent || fail "the second removal failed:
$(cat "$work/remove-again.out")"
expect_recap "$work/remove-again.out" changed 0 "${names[@]}"
say "removal: package, repository and key gone from every host; a second run changes nothing ($play_seconds s)"
# --- By hand, as README.md's "The repository" says, then reinstalled by name.
url=http://10.77.0.1
on host1 "curl -fsS $url/qrl-pac-archive-keyring.gpg -o /usr/share/keyrings/qrl-pac-archive-keyring.gpg &&
  echo 'deb [signed-by=/usr/share/keyrings/qrl-pac-archive-keyring.gpg] $url stable main' >/etc/apt/sources.list.d/qrl-pac.list &&
  apt update && apt install -y qrl-pac" >"$work/by-hand.out" 2>&1 ||
  fail "the README's commands did not install qrl-pac on host1:
$(cat "$work/by-hand.out")"
[ "$(on host1 "dpkg-query -W -f='\${Version}' qrl-pac")" = "$newer" ] ||
  fail "host1: the README's commands did not install qrl-pac $newer"
on host1 'apt-get clean && apt install --reinstall -y qrl-pac' >"$work/reinstall.out" 2>&1 ||
  fail "apt install --reinstall qrl-pac failed on host1:
$(cat "$work/reinstall.out")"
grep -q "^Get:1 $url stable/main [a-z0-9]* qrl-pac [a-z0-9]* $newer " "$work/reinstall.out" ||
  fail "the reinstall did not fetch qrl-pac $newer from the repository:
$(cat "$work/reinstall.out")"
say "by hand on host1: the README's commands install qrl-pac $newer, and apt reinstalls it by name"
# The same repository signed by another key is refused (apt keeps the lists
# it had): signed-by= trusts only the key it names.
"$src/packaging/make_repo.sh" "$work/repo" "$work/other-key" "$deb" 2>/dev/null ||
  fail "make_repo.sh did not sign with a second key"
on host1 'apt update' >"$work/other-key.out" 2>&1 || true
if ! grep -q "NO_PUBKEY" "$work/other-key.out" ||
  ! grep -q "The repository is not updated" "$work/other-key.out"; then
  fail "host1 took the repository signed by another key:
$(cat "$work/other-key.out")"
fi
say "the repository signed by another key is refused on host1"
say "passed: $hosts hosts, forks $forks, in $SECONDS s"
