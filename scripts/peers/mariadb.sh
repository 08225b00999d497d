#!/bin/bash
# Throwaway MariaDB server (Debian 12 mariadb-server 10.11) on loopback, data in DIR.
# Usage: mariadb.sh install | start PORT DIR | stop DIR         (no systemd needed)
# Runs as the user running it (root: --user=root), no option files read (--no-defaults), small buffers and redo log.
# Users: root@localhost/127.0.0.1 without password (local tests only), and MY_USER/MY_PASS
# (default tester/testpass) with all privileges.
# Env: MY_TLS=1  offer TLS with a certificate made for 127.0.0.1 (DIR/cert.pem); otherwise TLS is off.
# After start, DIR/env holds MY_HOST MY_PORT MY_SOCKET MY_USER MY_PASS MY_TLS.
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:-}
case "$cmd" in
  install) install_pkgs mariadb-server mariadb-client; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/mariadbd.pid" "$D"; exit 0 ;;   # SIGTERM = clean shutdown
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
PORT=$2
[[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65535 ] || die "PORT must be 1024..65535"
mkdir -p "$3"; DIR=$(cd "$3" && pwd)
[ -f "$DIR/run/mariadbd.pid" ] && running "$(cat "$DIR/run/mariadbd.pid")" && die "already running from $DIR (stop it first)"
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
[ -x /usr/sbin/mariadbd ] && command -v mariadb >/dev/null || install_pkgs mariadb-server mariadb-client
U=${MY_USER:-tester}; PW=${MY_PASS:-testpass}
mkdir -p "$DIR"/{run,log}
OPTS=(--no-defaults --datadir="$DIR/data" --innodb-log-file-size=8M)
[ "$(id -u)" != 0 ] || OPTS+=(--user=root)
if [ ! -d "$DIR/data/mysql" ]; then
  mariadb-install-db "${OPTS[@]}" --auth-root-authentication-method=normal --skip-test-db \
    >"$DIR/log/install-db.log" 2>&1 || { cat "$DIR/log/install-db.log" >&2; die "mariadb-install-db failed"; }
fi
TLS_OPTS=(--skip-ssl)
if [ "${MY_TLS:-0}" = 1 ]; then
  [ -s "$DIR/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1 \
    || die "openssl could not make a certificate"
  TLS_OPTS=(--ssl-cert="$DIR/cert.pem" --ssl-key="$DIR/key.pem")
fi
setsid /usr/sbin/mariadbd "${OPTS[@]}" "${TLS_OPTS[@]}" --bind-address=127.0.0.1 --port="$PORT" --socket="$DIR/run/mysqld.sock" \
  --pid-file="$DIR/run/mysqld.pid" --log-error="$DIR/log/error.log" --skip-name-resolve \
  --innodb-buffer-pool-size=32M --performance-schema=OFF --innodb-flush-log-at-trx-commit=0 \
  >>"$DIR/log/mariadbd.out" 2>&1 </dev/null &
echo $! > "$DIR/run/mariadbd.pid"
ok=0
for _ in $(seq 300); do
  running "$(cat "$DIR/run/mariadbd.pid")" || break
  if mariadb-admin --no-defaults -h 127.0.0.1 -P "$PORT" -u root ping >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.1
done
if [ $ok != 1 ]; then tail -n 20 "$DIR/log/error.log" >&2; "$0" stop "$DIR"; die "mariadbd did not come up on 127.0.0.1:$PORT"; fi
mariadb --no-defaults -h 127.0.0.1 -P "$PORT" -u root -e \
  "CREATE USER IF NOT EXISTS '$U'@'127.0.0.1' IDENTIFIED BY '$PW'; GRANT ALL ON *.* TO '$U'@'127.0.0.1';" \
  || { "$0" stop "$DIR"; die "could not create user $U"; }
cat > "$DIR/env" <<ENV
MY_HOST=127.0.0.1
MY_PORT=$PORT
MY_SOCKET=$DIR/run/mysqld.sock
MY_USER=$U
MY_PASS=$PW
MY_TLS=${MY_TLS:-0}
ENV
echo "mariadbd $(/usr/sbin/mariadbd --version | awk '{print $3}') ready on 127.0.0.1:$PORT in $(since "$t0") s; user $U, root without password"
