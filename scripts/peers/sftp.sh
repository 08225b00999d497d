#!/bin/bash
# Throwaway OpenSSH sshd (SFTP) on loopback, Debian 12 openssh-server.
# Usage: sftp.sh install | start PORT DIR | stop DIR            (no systemd needed)
# Logs in as the user running the script with a key pair made in DIR; passwords are off.
# After start, DIR holds:
#   client_key, client_key.pub   key pair for the test user (ed25519, no passphrase)
#   known_hosts                  "[127.0.0.1]:PORT ssh-ed25519 ..." for host key pinning
#   host_key.pub, fingerprint    the server's host key and its SHA256 fingerprint
#   files/                       an empty folder to use as the remote root
#   env                          SFTP_HOST SFTP_PORT SFTP_USER SFTP_KEY SFTP_KNOWN_HOSTS SFTP_ROOT SFTP_FINGERPRINT
#   log/sshd.log, run/sshd.pid
# Env: SFTP_NEW_HOST_KEY=1  make a new host key even if DIR has one (to test a changed host key)
set -euo pipefail
. "$(dirname "$0")/common.sh"

cmd=${1:-}
case "$cmd" in
  install) install_pkgs openssh-server openssh-client; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/sshd.pid" "$D"; exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
PORT=$2
[[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65535 ] || die "PORT must be 1024..65535"
mkdir -p "$3"; DIR=$(cd "$3" && pwd)
[ -f "$DIR/run/sshd.pid" ] && running "$(cat "$DIR/run/sshd.pid")" && die "already running from $DIR (stop it first)"
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
[ -x /usr/sbin/sshd ] && command -v ssh-keyscan >/dev/null || install_pkgs openssh-server openssh-client
mkdir -p "$DIR"/{run,log,files}
sshd_privsep_dir
USER_NAME=$(id -un)

if [ "${SFTP_NEW_HOST_KEY:-0}" = 1 ]; then rm -f "$DIR/host_key" "$DIR/host_key.pub"; fi
[ -s "$DIR/host_key" ] || ssh-keygen -q -t ed25519 -N '' -C "sftp-peer-host" -f "$DIR/host_key"
[ -s "$DIR/client_key" ] || ssh-keygen -q -t ed25519 -N '' -C "sftp-peer-client" -f "$DIR/client_key"
chmod 600 "$DIR/host_key" "$DIR/client_key"
cp "$DIR/client_key.pub" "$DIR/authorized_keys"
echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$DIR/host_key.pub")" > "$DIR/known_hosts"
FP=$(ssh-keygen -l -E sha256 -f "$DIR/host_key.pub" | awk '{print $2}')
echo "$FP" > "$DIR/fingerprint"

cat > "$DIR/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $DIR/host_key
PidFile $DIR/run/sshd.daemon.pid
AuthorizedKeysFile $DIR/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $USER_NAME
UsePAM no
# DIR may sit under /tmp (world-writable): skip the ownership checks of the key files' folders
StrictModes no
PrintMotd no
Subsystem sftp internal-sftp
# Commands sent over SSH (rclone runs md5sum/sha1sum per file) run through the user's shell; bash,
# as the top-level shell of such a command, reads ~/.bashrc, which can take seconds (pyenv and the
# like). A shell level of 1 makes bash a nested shell, so it skips that file.
SetEnv SHLVL=1
# tests open many connections at once (rclone uses several, restic 5)
MaxStartups 200:30:400
MaxSessions 100
LogLevel INFO
CONF
start_sshd "$DIR" "$PORT" "$DIR/host_key.pub"
cat > "$DIR/env" <<ENV
SFTP_HOST=127.0.0.1
SFTP_PORT=$PORT
SFTP_USER=$USER_NAME
SFTP_KEY=$DIR/client_key
SFTP_KNOWN_HOSTS=$DIR/known_hosts
SFTP_ROOT=$DIR/files
SFTP_FINGERPRINT=$FP
ENV
echo "sshd ready on 127.0.0.1:$PORT in $(since "$t0") s; user $USER_NAME, key $DIR/client_key; host key $FP"
