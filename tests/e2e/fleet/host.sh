#!/usr/bin/env bash
# host.sh LOWER HOSTDIR NAME ADDRESS CGROUP: one throwaway host of the fleet
# test, run by fleet_test.sh as the first process of its own PID, mount,
# UTS and network namespaces (unshare), which it fills and then becomes:
#  - its root: an overlay of the release's read-only root LOWER, changes in
#    HOSTDIR/upper (HOSTDIR/files already holds what the test adds: root's
#    authorized_keys, the agent and its client library, the demo services);
#    /proc, /sys, /dev, a /run and a /tmp of its own;
#  - its network: eth0 (which the test moves in) with ADDRESS/24, and lo;
#  - its services' cgroups: CGROUP (a cgroup2 directory the test made) is
#    the root of a cgroup namespace of its own, so that a service started in
#    /system.slice/NAME.service there shows in /proc/PID/cgroup as systemd's
#    do (qrl-pac-check names a process's unit from it);
#  - its init: the stand-in agent, then sshd in the foreground.
set -euo pipefail
lower=$1 dir=$2 name=$3 address=$4 cgroup=$5
root=$dir/root

mkdir -p "$dir/upper" "$dir/work" "$root"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" "$root"
cp -a "$dir/files/." "$root/"
# Offline: the only apt source is the one the role adds.
rm -f "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d/"*
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
hostname "$name"
echo "$name" >"$root/etc/hostname"
printf '127.0.0.1 localhost\n%s %s\n' "$address" "$name" >"$root/etc/hosts"

for _ in $(seq 100); do
  ip link show eth0 >/dev/null 2>&1 && break
  sleep 0.05
done
ip link set lo up
ip addr add "$address/24" dev eth0
ip link set eth0 up

# The cgroup namespace's root at /sys/fs/cgroup, mounted from inside it
# (the roots have no mount(8) of their own).
echo $$ >"$cgroup/cgroup.procs"
exec unshare --cgroup -- /bin/sh -c '
  mount -t cgroup2 cgroup2 "$1/sys/fs/cgroup" && exec chroot "$1" /bin/sh -c "$2"' sh "$root" '
  mkdir -p /run/sshd /run/quorral /sys/fs/cgroup/system.slice
  service qrl-standin-agent start >/dev/null
  mkdir -p /sys/fs/cgroup/system.slice/ssh.service
  echo $$ >/sys/fs/cgroup/system.slice/ssh.service/cgroup.procs
  exec /usr/sbin/sshd -D -e'
