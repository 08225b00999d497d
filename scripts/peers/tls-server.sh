#!/bin/bash
# `openssl s_server` on 127.0.0.1:PORT for handshake-only checks of a TLS client: a self-signed
# P-256 certificate (DIR/cert.pem), a client certificate required (-Verify 1), ALPN h2, and a second
# certificate for the server name "ambrel-data-collector" so the log shows when the client sent it.
# Usage: tls-server.sh install | start PORT DIR | stop DIR
# Env: TLS_SERVER_VERSION=1.3 (default, TLS 1.3 only) or 1.2 (TLS 1.2 only).
# After start, DIR/env holds TLS_SERVER_LOG (s_server's output: the client's certificate, ALPN offer,
# "Switching server context." when the server name matched) and TLS_SERVER_FINGERPRINT.
set -euo pipefail
. "$(dirname "$0")/common.sh"

server_peer_command "openssl" "$@"
case "${TLS_SERVER_VERSION:-1.3}" in
  1.3) VERSION=-tls1_3 ;;
  1.2) VERSION=-tls1_2 ;;
  *) die "TLS_SERVER_VERSION must be 1.3 or 1.2" ;;
esac
for name in cert named; do
  [ -s "$DIR/$name.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=$name" -keyout "$DIR/$name.key" -out "$DIR/$name.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
done
: > "$DIR/server.log"
rm -f "$DIR/in"; mkfifo "$DIR/in"   # s_server reads its standard input: a FIFO opened read-write never ends
setsid openssl s_server -accept "127.0.0.1:$PORT" $VERSION -Verify 1 -alpn h2 -cert "$DIR/cert.pem" -key "$DIR/cert.key" \
  -servername ambrel-data-collector -cert2 "$DIR/named.pem" -key2 "$DIR/named.key" \
  0<>"$DIR/in" >>"$DIR/server.log" 2>&1 &
echo $! > "$DIR/server.pid"
for _ in $(seq 100); do
  grep -q ACCEPT "$DIR/server.log" && break
  running "$(cat "$DIR/server.pid")" || { cat "$DIR/server.log" >&2; die "s_server ended at start"; }
  sleep 0.05
done
grep -q ACCEPT "$DIR/server.log" || { "$0" stop "$DIR"; die "s_server did not come up on port $PORT"; }
FP=$(openssl x509 -in "$DIR/named.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
cat > "$DIR/env" <<ENV
TLS_SERVER_LOG=$DIR/server.log
TLS_SERVER_FINGERPRINT=$FP
ENV
