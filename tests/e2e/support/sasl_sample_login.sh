#!/usr/bin/env bash
# sasl_sample_login.sh DIR SERVICE HOST: one GSSAPI login through Cyrus
# SASL's sample server and client (sasl2-bin), for the host tests.
#
# libsasl2 opens its GSSAPI mechanism (libgssapiv2.so), and with it
# libgssapi_krb5 and libkrb5, RTLD_LOCAL, and nothing else in
# sasl-sample-server links libkrb5: it is the plain SASL host. The two
# programs talk over stdin and stdout, each writing its protocol lines
# prefixed "S: " or "C: " among other words and wanting only its peer's
# lines: two fifos in DIR carry those. The server accepts as SERVICE@HOST
# with the keys of KRB5_KTNAME and reads its SASL settings from DIR
# (SASL_CONF_PATH), none of the host's. Prints pid=PID (the server's, which
# accepts) and the server's and client's words; exit 0 when the client
# and the server completed the negotiation and exited 0.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 DIR SERVICE HOST" >&2; exit 2; }
dir=$1 service=$2 host=$3
rm -f "$dir/c2s" "$dir/s2c" "$dir/server.pid"
mkfifo "$dir/c2s" "$dir/s2c" || exit 1
export SASL_CONF_PATH=$dir

(sh -c 'echo $$ >"$0"; exec stdbuf -oL sasl-sample-server -s "$1" -m GSSAPI -d "$2"' \
  "$dir/server.pid" "$service" "$host" <"$dir/c2s" 2>"$dir/server.err" |
  tee "$dir/server.out" | grep -a --line-buffered '^S: ' >"$dir/s2c") &
server=$!
rc=0
stdbuf -oL sasl-sample-client -s "$service" -m GSSAPI -n "$host" <"$dir/s2c" 2>"$dir/client.err" |
  tee "$dir/client.out" | grep -a --line-buffered '^C: ' >"$dir/c2s" || rc=1
wait $server || rc=1
echo "pid=$(cat "$dir/server.pid" 2>/dev/null)"
echo "--- server:"; cat "$dir/server.out" "$dir/server.err" | grep -av '^S: '
echo "--- client:"; cat "$dir/client.out" "$dir/client.err" | grep -av '^C: '
grep -aq '^Negotiation complete' "$dir/client.out" || rc=1
exit $rc
