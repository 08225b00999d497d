#!/bin/bash
# Throwaway PostgreSQL 15 server (Debian 12 postgresql-15) on loopback, data in DIR.
# Usage: postgres.sh install | start PORT DIR | stop DIR        (no systemd needed)
# PostgreSQL refuses to run as root: run by root, initdb and the server run as the Debian 'postgres'
# user (made by the package), DIR/data belongs to it; run by a normal user, they run as that user. Trust authentication on 127.0.0.1 for the
# superuser 'postgres' (and a password user PG_USER/PG_PASS, default tester/testpass, md5/scram).
# TLS is on with a certificate made for 127.0.0.1 (DIR/cert.pem); plain connections are still taken.
# After start, DIR/env holds PGHOST PGPORT PG_SUPERUSER PG_USER PG_PASS PG_SOCKET_DIR PG_CERT.
set -euo pipefail
. "$(dirname "$0")/common.sh"
mapfile -t AS_PG < <(service_user postgres)

cmd=${1:-}
BIN=/usr/lib/postgresql/15/bin
case "$cmd" in
  install) install_pkgs postgresql-15 postgresql-client-15; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    if [ -f "$D/data/postmaster.pid" ] && [ -x $BIN/pg_ctl ]; then
      "${AS_PG[@]}" $BIN/pg_ctl -D "$D/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
    fi
    kill_pidfile "$D/run/postgres.pid" "$D"; exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
start_args "$2" "$3"
[ -f "$DIR/run/postgres.pid" ] && running "$(cat "$DIR/run/postgres.pid")" && die "already running from $DIR (stop it first)"
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
[ -x $BIN/postgres ] && command -v psql >/dev/null || install_pkgs postgresql-15 postgresql-client-15
[ "$(id -u)" != 0 ] || id postgres >/dev/null 2>&1 || die "no 'postgres' user (package postgresql-common makes it)"
U=${PG_USER:-tester}; PW=${PG_PASS:-testpass}
mkdir -p "$DIR"/{run,log}
own postgres:postgres "$DIR" "$DIR/log"
if [ ! -s "$DIR/data/PG_VERSION" ]; then
  "${AS_PG[@]}" $BIN/initdb -D "$DIR/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$DIR/log/initdb.log" 2>&1 || { cat "$DIR/log/initdb.log" >&2; die "initdb failed"; }
  # the superuser may connect over 127.0.0.1 without a password; everyone else needs one
  { echo "host all postgres 127.0.0.1/32 trust"; echo "host all all 127.0.0.1/32 scram-sha-256"; } > "$DIR/data/pg_hba.conf.new"
  cat "$DIR/data/pg_hba.conf" >> "$DIR/data/pg_hba.conf.new"; mv "$DIR/data/pg_hba.conf.new" "$DIR/data/pg_hba.conf"
  own postgres:postgres "$DIR/data/pg_hba.conf"
fi
if [ ! -s "$DIR/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
  own postgres:postgres "$DIR/key.pem" "$DIR/cert.pem"; chmod 600 "$DIR/key.pem"
fi
setsid "${AS_PG[@]}" $BIN/postgres -D "$DIR/data" -p "$PORT" -k "$DIR" -c listen_addresses=127.0.0.1 \
  -c ssl=on -c ssl_cert_file="$DIR/cert.pem" -c ssl_key_file="$DIR/key.pem" \
  -c fsync=off -c full_page_writes=off -c shared_buffers=32MB \
  >>"$DIR/log/postgres.log" 2>&1 </dev/null &
echo $! > "$DIR/run/postgres.pid"
ok=0
for _ in $(seq 300); do
  running "$(cat "$DIR/run/postgres.pid")" || break
  if psql -h 127.0.0.1 -p "$PORT" -U postgres -d postgres -Atqc 'select 1' >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.1
done
if [ $ok != 1 ]; then tail -n 20 "$DIR/log/postgres.log" >&2; "$0" stop "$DIR"; die "postgres did not come up on 127.0.0.1:$PORT"; fi
psql -h 127.0.0.1 -p "$PORT" -U postgres -d postgres -Atqc \
  "do \$\$ begin if not exists (select from pg_roles where rolname = '$U') then create role \"$U\" login password '$PW'; end if; end \$\$;" >/dev/null \
  || { "$0" stop "$DIR"; die "could not create role $U"; }
cat > "$DIR/env" <<ENV
PGHOST=127.0.0.1
PGPORT=$PORT
PG_SUPERUSER=postgres
PG_USER=$U
PG_PASS=$PW
PG_SOCKET_DIR=$DIR
PG_CERT=$DIR/cert.pem
ENV
echo "postgres $($BIN/postgres --version | awk '{print $3}') ready on 127.0.0.1:$PORT in $(since "$t0") s; superuser postgres (trust), user $U"
