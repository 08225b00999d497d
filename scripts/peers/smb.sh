#!/bin/bash
# Throwaway Samba smbd (SMB2/3) on loopback, Debian 12 samba.
# Usage: smb.sh install | start PORT DIR | stop DIR             (no systemd needed)
# One share, SMB_SHARE (default "backup"), stored in DIR/share; one user with a password.
# Samba needs a Unix account behind each SMB user: the user is the one running the script,
# so nothing is added to /etc/passwd. All of smbd's state (passdb, locks, caches, pid, logs) is in DIR;
# nmbd/winbindd are not started (no NetBIOS), only smbd.
# After start, DIR/env holds SMB_HOST SMB_PORT SMB_USER SMB_PASS SMB_SHARE SMB_ROOT.
# Env: SMB_PASS (default testpass), SMB_SHARE (default backup)
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:-}
case "$cmd" in
  install) install_pkgs samba libuid-wrapper; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/smbd.pid" "$D"; kill_pidfile "$D/run/dcerpcd.pid" "$D"
    # a samba-dcerpcd that smbd itself started on demand records its pid here
    kill_pidfile "$D/run/samba-dcerpcd.pid" "$D"; exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
PORT=$2
[[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65535 ] || die "PORT must be 1024..65535"
mkdir -p "$3"; DIR=$(cd "$3" && pwd)
[ -f "$DIR/run/smbd.pid" ] && running "$(cat "$DIR/run/smbd.pid")" && die "already running from $DIR (stop it first)"
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
[ -x /usr/sbin/smbd ] && command -v smbpasswd >/dev/null || install_pkgs samba
SHARE=${SMB_SHARE:-backup}; PASS=${SMB_PASS:-testpass}; USER_NAME=$(id -un)
mkdir -p "$DIR"/{run,log,share,private,lock,state,cache,ncalrpc}
# Samba's tools and daemons need root; run by a normal user they believe they have it (uid_wrapper,
# as Samba's own test suite runs them), and every file they touch is in DIR.
AS_ROOT=()
[ "$(id -u)" = 0 ] || AS_ROOT=(env UID_WRAPPER=1 UID_WRAPPER_ROOT=1 LD_PRELOAD=libuid_wrapper.so)
chmod 700 "$DIR/private"

cat > "$DIR/smb.conf" <<CONF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  netbios name = TESTPEER
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $PORT
  disable netbios = yes
  server min protocol = SMB2_10
  server signing = default
  security = user
  map to guest = never
  passdb backend = tdbsam:$DIR/private/passdb.tdb
  private dir = $DIR/private
  lock directory = $DIR/lock
  state directory = $DIR/state
  cache directory = $DIR/cache
  pid directory = $DIR/run
  ncalrpc dir = $DIR/ncalrpc
  log file = $DIR/log/log.%m
  # the RPC helper (share listing etc.) is started by this script, with its logs in DIR/log,
  # not on demand by smbd (that one would detach and log to /var/log/samba)
  rpc start on demand helpers = no
  max log size = 10000
  log level = 1
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  # no DNS/registry helpers, no winbind
  rpc_server:spoolss = disabled
  # root is a valid SMB user here (Samba's default, made explicit)
  invalid users =
[$SHARE]
  path = $DIR/share
  read only = no
  browseable = yes
  valid users = $USER_NAME
  create mask = 0644
  directory mask = 0755
CONF
testparm -s "$DIR/smb.conf" >/dev/null 2>"$DIR/log/testparm.err" || { cat "$DIR/log/testparm.err" >&2; die "testparm rejected $DIR/smb.conf"; }
# password for the SMB user, stored in DIR's passdb only
printf '%s\n%s\n' "$PASS" "$PASS" | "${AS_ROOT[@]}" smbpasswd -c "$DIR/smb.conf" -s -a "$USER_NAME" >/dev/null \
  2>>"$DIR/log/smbpasswd.err" || { cat "$DIR/log/smbpasswd.err" >&2; die "smbpasswd could not add $USER_NAME"; }

setsid "${AS_ROOT[@]}" /usr/libexec/samba/samba-dcerpcd --libexec-rpcds --foreground --no-process-group -s "$DIR/smb.conf" \
  -l "$DIR/log" >>"$DIR/log/dcerpcd.out" 2>&1 </dev/null &
echo $! > "$DIR/run/dcerpcd.pid"
setsid "${AS_ROOT[@]}" /usr/sbin/smbd --foreground --no-process-group --debug-stdout -s "$DIR/smb.conf" \
  >>"$DIR/log/smbd.out" 2>&1 </dev/null &
echo $! > "$DIR/run/smbd.pid"
ok=0
for _ in $(seq 200); do
  running "$(cat "$DIR/run/smbd.pid")" || break
  if port_busy "$PORT"; then ok=1; break; fi
  sleep 0.1
done
if [ $ok != 1 ]; then
  tail -n 20 "$DIR/log/smbd.out" >&2; "$0" stop "$DIR"; die "smbd did not come up on 127.0.0.1:$PORT"
fi
cat > "$DIR/env" <<ENV
SMB_HOST=127.0.0.1
SMB_PORT=$PORT
SMB_USER=$USER_NAME
SMB_PASS=$PASS
SMB_SHARE=$SHARE
SMB_ROOT=$DIR/share
ENV
echo "smbd ready on 127.0.0.1:$PORT in $(since "$t0") s; share '$SHARE' ($DIR/share), user $USER_NAME"
