#!/bin/bash
# Throwaway HTTPS WebDAV server on loopback with a self-signed certificate (DIR/cert.pem, for 127.0.0.1
# and localhost) and Basic auth.
# Usage: webdav.sh install | start PORT DIR | stop DIR          (no systemd needed)
# Server (WEBDAV_SERVER):
#   apache (default)  Debian 12 apache2 with mod_dav/mod_dav_fs, own config in DIR (the system's
#                     /etc/apache2 setup is not used); workers run as www-data (run by root). Generic WebDAV: no
#                     modification times can be set and no hashes (rclone: vendor = other).
#   rclone            `rclone serve webdav` (rclone from $RCLONE or PATH); keeps modification times
#                     and serves hashes (rclone: vendor = rclone), but it is rclone on both ends.
# After start, DIR/env holds WEBDAV_URL WEBDAV_USER WEBDAV_PASS WEBDAV_ROOT WEBDAV_CA_CERT WEBDAV_VENDOR.
# Env: WEBDAV_USER (default tester), WEBDAV_PASS (default testpass), WEBDAV_SERVER, RCLONE
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:-}
SERVER=${WEBDAV_SERVER:-apache}
case "$cmd" in
  install) install_pkgs apache2 apache2-utils openssl curl; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/server.pid" "$D"; exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
start_args "$2" "$3"
[ -f "$DIR/run/server.pid" ] && running "$(cat "$DIR/run/server.pid")" && die "already running from $DIR (stop it first)"
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
USER_NAME=${WEBDAV_USER:-tester}; PASS=${WEBDAV_PASS:-testpass}
mkdir -p "$DIR"/{run,log,files,lock}
case "$SERVER" in
  apache) install_pkgs apache2 apache2-utils openssl curl ;;
  rclone) install_pkgs openssl curl
          RCLONE=${RCLONE:-$(command -v rclone || true)}; [ -x "$RCLONE" ] || die "rclone not found (set RCLONE=path)" ;;
  *) die "WEBDAV_SERVER must be apache or rclone" ;;
esac
if [ ! -s "$DIR/cert.pem" ] || [ ! -s "$DIR/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
  chmod 600 "$DIR/key.pem"
fi

if [ "$SERVER" = apache ]; then
  URL="https://127.0.0.1:$PORT/dav/"; VENDOR=other
  htpasswd -cbB "$DIR/htpasswd" "$USER_NAME" "$PASS" >/dev/null 2>&1 || die "htpasswd failed"
  # run by root, workers run as www-data: they need to write the share and the lock database, and
  # read htpasswd (run by a normal user, they run as that user)
  WORKERS=
  if [ "$(id -u)" = 0 ]; then
    chown -R www-data:www-data "$DIR/files" "$DIR/lock"
    chmod o+x "$DIR"   # DIR may come from mkdtemp (0700): the workers must pass through it
    chgrp www-data "$DIR/htpasswd"
    WORKERS=$'User www-data\nGroup www-data'
  fi
  chmod 640 "$DIR/htpasswd"
  M=/usr/lib/apache2/modules
  cat > "$DIR/httpd.conf" <<CONF
ServerRoot /etc/apache2
ServerName 127.0.0.1
LoadModule mpm_event_module $M/mod_mpm_event.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule authz_user_module $M/mod_authz_user.so
LoadModule authn_core_module $M/mod_authn_core.so
LoadModule authn_file_module $M/mod_authn_file.so
LoadModule auth_basic_module $M/mod_auth_basic.so
LoadModule mime_module $M/mod_mime.so
LoadModule alias_module $M/mod_alias.so
LoadModule socache_shmcb_module $M/mod_socache_shmcb.so
LoadModule ssl_module $M/mod_ssl.so
LoadModule dav_module $M/mod_dav.so
LoadModule dav_fs_module $M/mod_dav_fs.so
$WORKERS
Listen 127.0.0.1:$PORT
PidFile $DIR/run/httpd.pid
DefaultRuntimeDir $DIR/run
Mutex file:$DIR/run default
ErrorLog $DIR/log/error.log
LogLevel warn
LogFormat "%h %u %t \"%r\" %>s %b" common
CustomLog $DIR/log/access.log common
TypesConfig /etc/mime.types
StartServers 1
ServerLimit 2
ThreadsPerChild 32
MaxRequestWorkers 64
MinSpareThreads 8
MaxSpareThreads 64
Timeout 60
KeepAlive On
LimitRequestBody 0
DavLockDB $DIR/lock/DavLock
SSLEngine on
SSLCertificateFile $DIR/cert.pem
SSLCertificateKeyFile $DIR/key.pem
SSLSessionCache shmcb:$DIR/run/ssl_scache(512000)
SSLProtocol all -SSLv3 -TLSv1 -TLSv1.1
DocumentRoot $DIR/files
<Directory />
  Require all denied
  AllowOverride None
</Directory>
Alias /dav $DIR/files
<Directory $DIR/files>
  Dav On
  Options None
  AuthType Basic
  AuthName "webdav test peer"
  AuthUserFile $DIR/htpasswd
  Require valid-user
</Directory>
CONF
  /usr/sbin/apache2 -t -f "$DIR/httpd.conf" >"$DIR/log/configtest.out" 2>&1 || { cat "$DIR/log/configtest.out" >&2; die "apache2 rejected $DIR/httpd.conf"; }
  setsid /usr/sbin/apache2 -f "$DIR/httpd.conf" -DFOREGROUND >>"$DIR/log/apache2.out" 2>&1 </dev/null &
  echo $! > "$DIR/run/server.pid"
else
  URL="https://127.0.0.1:$PORT/"; VENDOR=rclone
  setsid "$RCLONE" serve webdav "$DIR/files" --config /dev/null --addr "127.0.0.1:$PORT" \
    --cert "$DIR/cert.pem" --key "$DIR/key.pem" --user "$USER_NAME" --pass "$PASS" \
    --log-file "$DIR/log/rclone.log" --log-level INFO </dev/null >>"$DIR/log/rclone.out" 2>&1 &
  echo $! > "$DIR/run/server.pid"
fi

ok=0
for _ in $(seq 100); do   # ready when an authenticated PROPFIND over verified TLS answers 207
  running "$(cat "$DIR/run/server.pid")" || break
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 --cacert "$DIR/cert.pem" -u "$USER_NAME:$PASS" \
         -X PROPFIND -H 'Depth: 0' "$URL" 2>/dev/null || true)
  [ "$code" = 207 ] && { ok=1; break; }
  sleep 0.1
done
if [ $ok != 1 ]; then
  tail -n 20 "$DIR/log/"*.out "$DIR/log/error.log" 2>/dev/null >&2; "$0" stop "$DIR"
  die "$SERVER WebDAV did not come up on $URL (last answer: ${code:-none})"
fi
cat > "$DIR/env" <<ENV
WEBDAV_URL=$URL
WEBDAV_USER=$USER_NAME
WEBDAV_PASS=$PASS
WEBDAV_ROOT=$DIR/files
WEBDAV_CA_CERT=$DIR/cert.pem
WEBDAV_VENDOR=$VENDOR
ENV
echo "$SERVER WebDAV ready at $URL in $(since "$t0") s; user $USER_NAME; CA $DIR/cert.pem"
