#!/bin/sh
# root_refuses_services.sh ROOT...: each Debian root that debian_root.sh
# built refuses every service start in the installs the tests make there:
# its /usr/sbin/policy-rc.d, which invoke-rc.d and deb-systemd-invoke ask
# before starting anything, exits 101 ("action forbidden"). Exit status 77
# when a root has not been built (its builder said why).
set -u
[ $# -ge 1 ] || { echo "usage: root_refuses_services.sh ROOT..." >&2; exit 2; }
for root; do
	[ -f "$root.stamp" ] || { echo "no root in $root (not built: see its builder's output)"; exit 77; }
	rc=0
	chroot "$root" /usr/sbin/policy-rc.d ssh start || rc=$?
	if [ "$rc" -ne 101 ]; then
		echo "FAIL $root: /usr/sbin/policy-rc.d ssh start exited $rc, not 101: a package install there may start its service" >&2
		exit 1
	fi
	echo "ok $root refuses service starts (policy-rc.d exits 101)"
done
