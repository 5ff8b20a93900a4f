#!/usr/bin/env bash
# The smaller qrl_pac demo (./run demo --mit; ./run demo runs qrl_demo, built
# from demo.cpp, against an Active Directory domain): a real login to a real
# GSS-API service in a throwaway MIT realm, with the Kerberos library loading
# qrl_pac.so from its own plug-in directory and the module delivering the
# ticket's PAC (the KDC's minimal one) to the stand-in directory agent.
#
# usage: demo/demo.sh BUILD_DIR      (as root; ./run demo --mit builds
#                                          first)
#
# It all runs in one temp dir, inside a private mount namespace (the module
# in the library's plug-in directory, the stand-in libkvex.so.0 in the
# module's run path) and a private network namespace (loopback only): a
# throwaway realm served by krb5kdc, the stand-in agent, gss-server and
# gss-client. Nothing on the host changes, and everything is stopped and
# removed at the end, also when a step fails.
set -euo pipefail

say() { printf '\n==> %s\n' "$*"; }
show() { printf '    %s\n' "$@"; }
# die MESSAGE [FILE...]: says what failed, shows the end of each FILE, exits.
die() {
  printf '\ndemo: %s\n' "$1" >&2
  shift
  local f
  for f in "$@"; do
    if [ -s "$f" ]; then
      printf -- '--- end of %s:\n' "$f" >&2
      tail -n 20 "$f" >&2
    fi
  done
  exit 1
}

# --- Inside the namespaces ---------------------------------------------------
# Run by the outer part below through `qrl_e2e_tool with-module`.
kdc_pid="" agent_pid="" gss_pid=""
stop_all() {
  local pid
  for pid in ${gss_pid:-} ${agent_pid:-} ${kdc_pid:-}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

inside() {
  trap stop_all EXIT

  local realm=QRL.DEMO
  local user=alice@$realm
  local password="demo-$RANDOM-$RANDOM"
  local service=svc/localhost
  local service_principal=$service@$realm
  local service_gss=svc@localhost
  local port
  port=$("$TOOL" free-port)

  export KRB5_CONFIG=$WORK/krb5.conf KRB5_KDC_PROFILE=$WORK/kdc.conf
  export KRB5CCNAME=FILE:$WORK/alice.cc KRB5_KTNAME=FILE:$WORK/service.keytab
  export KRB5RCACHETYPE=none
  cat >"$KRB5_CONFIG" <<EOF
[libdefaults]
 default_realm = $realm
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
[realms]
 $realm = {
  kdc = 127.0.0.1:$port
 }
[domain_realm]
 localhost = $realm
EOF
  cat >"$KRB5_KDC_PROFILE" <<EOF
[kdcdefaults]
 kdc_listen = 127.0.0.1:$port
 kdc_tcp_listen = 127.0.0.1:$port
[realms]
 $realm = {
  database_name = $WORK/principal
  key_stash_file = $WORK/stash
  acl_file = $WORK/kadm5.acl
 }
[logging]
 kdc = FILE:$WORK/kdc.log
 admin_server = FILE:$WORK/kadmin.log
 default = FILE:$WORK/krb5.log
EOF

  local plugin_dir kvex_runpath
  plugin_dir=$("$TOOL" where plugin-dir)
  kvex_runpath=$("$TOOL" where kvex-runpath)
  say "Private namespaces: the Kerberos library's plug-in directory gains qrl_pac.so"
  show "$(ls -l "$plugin_dir/authdata/qrl_pac.so")"
  show "$(ls -l "$kvex_runpath/libkvex.so.0")  (the stand-in client library)"
  show "The host's directories stay as they were; the network is loopback only."

  say "A throwaway realm $realm, its KDC on 127.0.0.1:$port"
  kdb5_util -r "$realm" create -s -P "master-$RANDOM$RANDOM" >"$WORK/setup.out" 2>&1 ||
    die "kdb5_util could not create the realm's database" "$WORK/setup.out"
  local q
  for q in "addprinc -pw $password alice" "addprinc -randkey $service" \
    "ktadd -k $WORK/service.keytab $service"; do
    kadmin.local -r "$realm" -q "$q" >>"$WORK/setup.out" 2>&1 ||
      die "kadmin.local failed: ${q%% -pw *}" "$WORK/setup.out"
  done
  show "principals: $user (with a password), $service_principal (key in a keytab)"
  krb5kdc -n >"$WORK/krb5kdc.out" 2>&1 &
  kdc_pid=$!
  "$TOOL" wait-listen "$port" udp ||
    die "krb5kdc did not start listening on 127.0.0.1:$port" "$WORK/krb5kdc.out" "$WORK/kdc.log"
  show "krb5kdc running, pid $kdc_pid"
  printf '%s\n' "$password" | kinit "$user" >"$WORK/kinit.out" 2>&1 ||
    die "kinit $user failed" "$WORK/kinit.out" "$WORK/kdc.log"
  show "kinit $user: got a ticket-granting ticket"

  say "The stand-in directory agent"
  local socket=$WORK/agent/kvex.sock records=$WORK/records.jsonl
  "$AGENT" --socket "$socket" --records "$records" >"$WORK/agent.out" 2>&1 &
  agent_pid=$!
  local i
  for i in $(seq 200); do
    grep -q "listening on $socket" "$WORK/agent.out" && break
    kill -0 "$agent_pid" 2>/dev/null || die "the stand-in agent exited at start" "$WORK/agent.out"
    sleep 0.05
  done
  grep -q "listening on $socket" "$WORK/agent.out" ||
    die "the stand-in agent did not start listening within 10 s" "$WORK/agent.out"
  show "$(head -n1 "$WORK/agent.out")"
  export QRL_KVEX_SOCKET=$socket

  local gss_port
  gss_port=$("$TOOL" free-port)
  say "gss-server, Debian's sample GSS-API service, for $service_gss on port $gss_port"
  stdbuf -oL gss-server -port "$gss_port" "$service_gss" >"$WORK/gss-server.out" 2>&1 &
  gss_pid=$!
  "$TOOL" wait-listen "$gss_port" ||
    die "gss-server did not start listening on port $gss_port" "$WORK/gss-server.out"
  show "running, pid $gss_pid"

  say "$user logs in with gss-client"
  gss-client -port "$gss_port" localhost "$service_gss" "hello from the qrl_pac demo" \
    >"$WORK/gss-client.out" 2>&1 ||
    die "the login failed (gss-client)" "$WORK/gss-client.out" "$WORK/gss-server.out"
  show "gss-client: $(grep -m1 -o '"[^"]*" to "[^"]*"' "$WORK/gss-client.out"), $(grep -m1 -o 'Signature verified' "$WORK/gss-client.out" || echo 'done')"
  show "gss-server: $(grep -m1 'Accepted connection' "$WORK/gss-server.out")"
  local mapped
  mapped=$(grep -m1 -o '/[^ ]*authdata/qrl_pac\.so' "/proc/$gss_pid/maps" || true)
  [ -n "$mapped" ] || die "gss-server has not loaded qrl_pac.so" "$WORK/gss-server.out"
  show "gss-server has the module loaded: $mapped"

  say "What the agent received"
  # The agent writes the record just after the login has returned.
  for _ in $(seq 100); do [ -s "$records" ] && break; sleep 0.05; done
  "$TOOL" records "$records"
  show "" "the agent's own log line:" "$(grep -m1 'delivery 1' "$WORK/agent.out" || echo '(none)')"
  local count
  count=$(grep -c . "$records" || true)
  [ "$count" -eq 1 ] || die "expected exactly one delivery, the agent has $count" "$records" "$WORK/agent.out"

  say "A forged ticket: made with the service key, its PAC signed with another key"
  local forged
  forged=$("$TOOL" accept --forge wrong-key "$service_principal" 2>&1) ||
    die "the forged ticket was refused: $forged"
  show "krb5_rd_req $forged"
  sleep 0.2 # a delivery would be recorded just after the accept returned
  count=$(grep -c . "$records" || true)
  [ "$count" -eq 1 ] || die "the forged PAC was delivered: the agent has $count deliveries" "$records"
  show "the agent received nothing for it: still $count delivery"
}

if [ "${1:-}" = "--inside" ]; then
  inside
  exit 0
fi

# --- Outside: checks, the temp dir, cleanup ----------------------------------

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
[ -d "$1" ] || die "build directory $1 not found: build first (./run demo does)"
build=$(cd "$1" && pwd)

[ "$(id -u)" -eq 0 ] ||
  die "not root: the demo needs a private mount namespace to put qrl_pac.so into the
Kerberos library's plug-in directory without touching the host; run it with sudo"

TOOL=$build/tests/e2e/support/qrl_e2e_tool
AGENT=$build/standins/agent/qrl_standin_agent
for f in "$TOOL" "$AGENT" "$build/pac_plugin/qrl_pac.so" "$build/standins/kvex/libkvex.so.0"; do
  [ -e "$f" ] || die "$f is missing: build first (cmake --build $build)"
done
PATH=$PATH:/usr/sbin:/sbin
for p in kdb5_util kadmin.local krb5kdc kinit gss-server gss-client stdbuf; do
  command -v "$p" >/dev/null ||
    die "$p is not installed: run ./run install-deps (it needs krb5-kdc, krb5-admin-server, krb5-user and krb5-gss-samples)"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qrl-demo-XXXXXX")
inner=""
cleanup() {
  local rc=$?
  # The inner part stops what it started; whatever is left of its process
  # group (after an unexpected failure) is stopped here.
  if [ -n "$inner" ]; then
    kill -TERM -- "-$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  if [ "$rc" -eq 0 ]; then
    say "Done: KDC, agent and gss-server stopped, the namespaces gone, $WORK removed"
  else
    printf 'demo: stopped; everything it started is stopped and %s removed\n' "$WORK" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

printf 'qrl_pac demo: a real Kerberos login with qrl_pac.so loaded by the library\n'
export WORK TOOL AGENT TMPDIR=$WORK
# In a process group of its own (setsid), so that cleanup can stop all of it.
setsid "$TOOL" with-module --private-network -- bash "${BASH_SOURCE[0]}" --inside &
inner=$!
status=0
wait "$inner" || status=$?
[ "$status" -eq 0 ] || exit 1
