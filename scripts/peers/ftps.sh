#!/bin/bash
# Throwaway vsftpd FTPS servers on loopback, Debian 12 vsftpd: explicit TLS (AUTH TLS) on PORT and
# implicit TLS on PORT+1, both with one self-signed certificate (DIR/cert.pem, for 127.0.0.1 and localhost).
# Usage: ftps.sh install | start PORT DIR | stop DIR            (no systemd needed)
# Login: the user running the script with the password FTP_PASS (default testpass), checked by a PAM
# service of this peer (/etc/pam.d/ftps-peer-PORT, pam_pwdfile against DIR/pwdfile; removed on stop):
# no account or password of the system is added or changed. TLS is required for login and data.
# Run by a normal user (vsftpd needs root: chroot, capabilities, PAM), vsftpd runs as root of a user
# namespace of its own (with uid_wrapper) and DIR/pam.d mounted over /etc/pam.d; the login is that root, which is the
# running user outside (its files are that user's).
# After start, DIR/env holds FTP_HOST FTP_PORT FTPS_IMPLICIT_PORT FTP_USER FTP_PASS FTP_ROOT FTP_CA_CERT.
# Env: FTP_PASS (default testpass), FTPS_IMPLICIT_PORT (default PORT+1; 0 = no implicit-TLS server),
#      FTPS_MAX_TLS=1.2  cap the servers at TLS 1.2 (through an OpenSSL config for vsftpd only).
# Note: as Debian ships it (TLS 1.3 allowed), uploads from a TLS 1.3 client such as rclone fail with
# '426 Failure reading network stream.' unless the client disables TLS 1.3 (rclone: disable_tls13 =
# true, --ftp-disable-tls13) or FTPS_MAX_TLS=1.2 is set here. Logins and listings work either way.
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:-}
case "$cmd" in
  install) install_pkgs vsftpd libpam-pwdfile openssl libuid-wrapper libnss-wrapper; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/explicit.pid" "$D"; kill_pidfile "$D/run/implicit.pid" "$D"
    if [ -f "$D/run/pam-service" ]; then rm -f "/etc/pam.d/$(cat "$D/run/pam-service")" "$D/run/pam-service"; fi
    exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
PORT=$2
[[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65534 ] || die "PORT must be 1024..65534"
IPORT=${FTPS_IMPLICIT_PORT:-$((PORT+1))}
mkdir -p "$3"; DIR=$(cd "$3" && pwd)
[[ $DIR =~ ^[A-Za-z0-9_./-]+$ ]] || die "DIR must be a plain path (letters, digits, _ . / -): PAM and vsftpd configs can't quote"
for f in explicit implicit; do
  [ -f "$DIR/run/$f.pid" ] && running "$(cat "$DIR/run/$f.pid")" && die "already running from $DIR (stop it first)"
done
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
[ "$IPORT" != 0 ] && port_busy "$IPORT" && die "port $IPORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
install_pkgs vsftpd libpam-pwdfile openssl
PASS=${FTP_PASS:-testpass}; USER_NAME=$(id -un)
mkdir -p "$DIR"/{run,log,files,empty}
PAM_DIR=/etc/pam.d; IN_NS=()
if [ "$(id -u)" != 0 ]; then
  PAM_DIR=$DIR/pam.d; USER_NAME=root
  mkdir -p "$PAM_DIR"
  # uid_wrapper answers setgroups (nss_wrapper initgroups), which a user namespace refuses; the pre-login chroot must not be
  # writable, and the namespace's root may write every folder of the running user: a read-only tmpfs.
  IN_NS=(unshare --user --map-root-user --mount
         sh -c 'mount --bind "$0/pam.d" /etc/pam.d && mount -t tmpfs -o ro,size=16k empty "$0/empty" && exec "$@"' "$DIR"
         env UID_WRAPPER=1 UID_WRAPPER_ROOT=1 LD_PRELOAD="libuid_wrapper.so libnss_wrapper.so"
         NSS_WRAPPER_PASSWD="$DIR/passwd" NSS_WRAPPER_GROUP="$DIR/group")
  printf 'root:x:0:0::%s:/bin/sh\nnobody:x:65534:65534::/nonexistent:/bin/false\n' "$DIR/files" > "$DIR/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$DIR/group"
  "${IN_NS[@]}" true 2>/dev/null || die "run by a normal user, this peer needs user namespaces (unshare -rm)"
fi
chmod 755 "$DIR/empty"
if [ ! -s "$DIR/cert.pem" ] || [ ! -s "$DIR/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$DIR/key.pem" -out "$DIR/cert.pem" >/dev/null 2>&1 || die "openssl could not make a certificate"
  chmod 600 "$DIR/key.pem"
fi

# password check for this peer only: PAM service -> pam_pwdfile -> DIR/pwdfile (SHA-512 crypt).
# (pam_exec with a check script was tried: vsftpd 3.0.3 hung after PASS, never answering)
printf '%s:%s\n' "$USER_NAME" "$(openssl passwd -6 "$PASS")" > "$DIR/pwdfile"; chmod 600 "$DIR/pwdfile"
SERVICE="ftps-peer-$PORT"
cat > "$PAM_DIR/$SERVICE" <<PAM
# written by ftps.sh for the test peer in $DIR; removed by 'ftps.sh stop $DIR'
auth     required pam_pwdfile.so pwdfile=$DIR/pwdfile
account  required pam_permit.so
session  required pam_permit.so
PAM
[ "$PAM_DIR" != /etc/pam.d ] || echo "$SERVICE" > "$DIR/run/pam-service"

write_conf() {  # write_conf FILE PORT IMPLICIT(YES|NO)
  cat > "$1" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$2
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$DIR/files
# the login sees DIR/files as "/" (without this, root's "/" would be the machine's root)
chroot_local_user=YES
allow_writeable_chroot=YES
pam_service_name=$SERVICE
secure_chroot_dir=$DIR/empty
# namespaces and seccomp filters of vsftpd's sandbox are not needed on loopback and can fail in containers
isolate=NO
isolate_network=NO
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
max_clients=200
max_per_ip=200
utf8_filesystem=YES
ssl_enable=YES
implicit_ssl=$3
rsa_cert_file=$DIR/cert.pem
rsa_private_key_file=$DIR/key.pem
allow_anon_ssl=NO
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
# Go's FTP client (rclone) does not resume the control connection's TLS session on data connections
require_ssl_reuse=NO
ssl_ciphers=HIGH
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=NO
vsftpd_log_file=$DIR/log/vsftpd-$2.log
dual_log_enable=NO
CONF
}

VSFTPD_ENV=()
if [ "${FTPS_MAX_TLS:-}" = 1.2 ]; then
  cat > "$DIR/openssl.cnf" <<'SSLCNF'
openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MaxProtocol = TLSv1.2
SSLCNF
  VSFTPD_ENV=(OPENSSL_CONF="$DIR/openssl.cnf")
elif [ -n "${FTPS_MAX_TLS:-}" ]; then
  die "FTPS_MAX_TLS may only be 1.2"
fi
start_one() {  # start_one NAME PORT IMPLICIT
  write_conf "$DIR/vsftpd-$1.conf" "$2" "$3"
  setsid env "${VSFTPD_ENV[@]}" "${IN_NS[@]}" /usr/sbin/vsftpd "$DIR/vsftpd-$1.conf" >>"$DIR/log/$1.out" 2>&1 </dev/null &
  echo $! > "$DIR/run/$1.pid"
}
start_one explicit "$PORT" NO
[ "$IPORT" != 0 ] && start_one implicit "$IPORT" YES

ready() {  # ready PORT IMPLICIT: explicit answers "220" in clear, implicit answers "220" after a verified TLS handshake
  local out
  if [ "$2" = NO ]; then
    out=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; head -c 3 <&3" 2>/dev/null || true)
  else  # (openssl exits 1 on the server's close after QUIT: judge by the output only)
    out=$(echo QUIT | timeout 3 openssl s_client -connect "127.0.0.1:$1" -CAfile "$DIR/cert.pem" \
          -verify_return_error -quiet 2>/dev/null || true)
  fi
  [[ $out == 220* ]]
}
for spec in "explicit $PORT NO" "implicit $IPORT YES"; do
  set -- $spec
  [ "$2" = 0 ] && continue
  ok=0
  for _ in $(seq 100); do
    running "$(cat "$DIR/run/$1.pid")" || break
    if ready "$2" "$3"; then ok=1; break; fi
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    tail -n 20 "$DIR/log/$1.out" >&2; "$0" stop "$DIR"; die "vsftpd ($1 TLS) did not come up on 127.0.0.1:$2"
  fi
done
cat > "$DIR/env" <<ENV
FTP_HOST=127.0.0.1
FTP_PORT=$PORT
FTPS_IMPLICIT_PORT=$IPORT
FTP_USER=$USER_NAME
FTP_PASS=$PASS
FTP_ROOT=$DIR/files
FTP_CA_CERT=$DIR/cert.pem
ENV
echo "vsftpd ready in $(since "$t0") s: explicit TLS on 127.0.0.1:$PORT$([ "$IPORT" != 0 ] && echo ", implicit TLS on 127.0.0.1:$IPORT"); user $USER_NAME; CA $DIR/cert.pem"
