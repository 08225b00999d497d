#!/bin/bash
# The test collector (scripts/peers/collector/collector_double.py) on [::]:PORT (loopback tests use
# 127.0.0.1 and ::1), with a self-signed P-256 certificate in DIR and a fresh pairing code.
# Usage: collector.sh install | start PORT DIR | stop DIR
# After start, DIR/env holds COLLECTOR_PORT COLLECTOR_CODE COLLECTOR_FINGERPRINT COLLECTOR_DIR.
# Env: COLLECTOR_NEW_CERT=1 makes a new certificate (a reinstalled collector); the paired clients,
# settings and id in DIR/state.json stay across restarts. COLLECTOR_TRUST=FILE trusts the client
# certificate in that PEM file from the start, named COLLECTOR_TRUST_NAME (as an installer's --trust). The faults are in DIR/knobs.json (see the
# double's header). COLLECTOR_SERVER=grpcio serves the same collector on Debian's grpcio instead
# (collector/grpcio_collector.py), which admits only the client certificate of COLLECTOR_TRUST.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1  # the doubles import their shared module from the source tree
. "$(dirname "$0")/common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)

server_peer_command "openssl protobuf-compiler python3-h2 python3-openssl python3-zstandard python3-protobuf python3-grpcio python3-grpc-tools" "$@"
command -v protoc >/dev/null || die "protoc is missing: run scripts/setup"
SERVER=${COLLECTOR_SERVER:-double}
if [ "$SERVER" = grpcio ]; then
  /usr/bin/python3 -c 'import grpc, grpc_tools.protoc' 2>/dev/null || die "python3-grpcio or python3-grpc-tools is missing: run scripts/setup"
  [ -s "${COLLECTOR_TRUST:-}" ] || die "COLLECTOR_SERVER=grpcio needs COLLECTOR_TRUST (the client certificate it admits)"
fi
t0=$(date +%s.%N)
if [ ! -s "$DIR/cert.pem" ] || [ "${COLLECTOR_NEW_CERT:-0}" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=ambrel-data-collector" \
    -addext "subjectAltName=DNS:ambrel-data-collector" \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
fi
ALPHABET=0123456789ABCDEFGHJKMNPQRSTVWXYZ
SECRET=""; for _ in $(seq 8); do SECRET+=${ALPHABET:$((RANDOM % 32)):1}; done
if [ -s "$DIR/state.json" ]; then
  /usr/bin/python3 - "$DIR/state.json" "$SECRET" <<'PY'
import json, sys
s = json.load(open(sys.argv[1])); s["secret"] = sys.argv[2]; json.dump(s, open(sys.argv[1], "w"))
PY
else
  echo "{\"secret\": \"$SECRET\", \"collector_id\": \"c-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')\"}" > "$DIR/state.json"
fi
if [ -n "${COLLECTOR_TRUST:-}" ]; then
  TRUSTED=$(openssl x509 -in "$COLLECTOR_TRUST" -outform DER | sha256sum | cut -d' ' -f1) \
    || die "$COLLECTOR_TRUST holds no certificate"
  /usr/bin/python3 - "$DIR/state.json" "$TRUSTED" "${COLLECTOR_TRUST_NAME:-}" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["clients"] = [c for c in s.get("clients", []) if c["fingerprint"] != sys.argv[2]]
s["clients"].append({"fingerprint": sys.argv[2], "name": sys.argv[3], "paired_at": 0})
json.dump(s, open(sys.argv[1], "w"))
PY
fi
rm -f "$DIR/ready"
if [ "$SERVER" = grpcio ]; then
  setsid /usr/bin/python3 "$HERE/collector/grpcio_collector.py" --dir "$DIR/" --port "$PORT" --trust "$COLLECTOR_TRUST" \
    </dev/null >>"$DIR/double.log" 2>&1 &
else
  setsid /usr/bin/python3 "$HERE/collector/collector_double.py" --dir "$DIR/" --port "$PORT" </dev/null >>"$DIR/double.log" 2>&1 &
fi
echo $! > "$DIR/server.pid"
for _ in $(seq 200); do
  [ -s "$DIR/ready" ] && break
  running "$(cat "$DIR/server.pid")" || { tail -n 20 "$DIR/double.log" >&2; die "the test collector ended at start"; }
  sleep 0.05
done
[ -s "$DIR/ready" ] || { "$0" stop "$DIR"; die "the test collector did not come up on port $PORT"; }
FP=$(openssl x509 -in "$DIR/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
# The code's second half: the first 40 bits of the fingerprint in the same alphabet.
V=$((16#${FP:0:10})); HALF=""
for i in 7 6 5 4 3 2 1 0; do HALF+=${ALPHABET:$(( (V >> (5 * i)) & 31 )):1}; done
CODE="${SECRET:0:4}-${SECRET:4:4}-${HALF:0:4}-${HALF:4:4}"
cat > "$DIR/env" <<ENV
COLLECTOR_PORT=$PORT
COLLECTOR_CODE=$CODE
COLLECTOR_FINGERPRINT=$FP
COLLECTOR_DIR=$DIR
ENV
echo "test collector ready on port $PORT in $(since "$t0") s; pairing code $CODE"
