#!/bin/bash
# Throwaway OpenSSH sshd on loopback standing in for a Linux server whose machines and volumes are
# backed up over SSH (Debian 12 openssh-server, sudo).
# Usage: ssh-images.sh install | start PORT DIR | stop DIR       (run as root, no systemd needed)
# After start, DIR holds:
#   host_{ed25519,ecdsa,rsa}[.pub]   the server's three host keys; host_ed25519-cert.pub a host
#                                    certificate for the ed25519 key, signed by ca[.pub]
#   known_hosts                      one "[127.0.0.1]:PORT TYPE KEY" line per host key
#   cert_known_hosts                 the same for the certificate
#   client_key                       key of the running user (root), no passphrase
#   client_key_pp                    key of the running user with the passphrase in env
#   bin/                             the whole PATH of every command (also through sudo); link
#                                    bin/qemu-img to give the server qemu-img
#   state/                           what the fake virsh and LVM tools answer from (see image-tools/)
#   env                              SSH_HOST SSH_PORT SSH_USER SSH_KEY SSH_KEY_PP SSH_KEY_PASSPHRASE
#                                    SSH_PW_USER SSH_NOPW_USER SSH_PASSWORD SSH_BIN
# Users: avimg-pw (password; sudo asks for it) and avimg-nopw (password; sudo without one), both with
# the fixed test password below; they are made on first use and kept (sign-in only through this sshd).
set -euo pipefail
. "$(dirname "$0")/common.sh"

PASSWORD="avimg-Test-Pass-7"
cmd=${1:-}
case "$cmd" in
  install) install_pkgs openssh-server openssh-client sudo; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    kill_pidfile "$D/run/sshd.pid" "$D"; exit 0 ;;
  start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
PORT=$2
[[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65535 ] || die "PORT must be 1024..65535"
[ "$(id -u)" = 0 ] || die "needs root (it signs users in with passwords)"
mkdir -p "$3"; DIR=$(cd "$3" && pwd)
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
[ -x /usr/sbin/sshd ] && [ -x /usr/bin/sudo ] || install_pkgs openssh-server openssh-client sudo
mkdir -p "$DIR"/{run,log,bin} /run/sshd && chmod 755 /run/sshd "$DIR" "$DIR/bin"
USER_NAME=$(id -un)

for u in avimg-pw avimg-nopw; do
  id "$u" >/dev/null 2>&1 || useradd -M -d / -s /bin/sh "$u" 2>/dev/null || id "$u" >/dev/null
  echo "$u:$PASSWORD" | chpasswd
done
sudoers=/etc/sudoers.d/avimg-test
if [ ! -f $sudoers ]; then
  # No secure_path for them: sudo keeps the PATH that puts each peer's fake tools first.
  printf 'avimg-pw ALL=(ALL) ALL\navimg-nopw ALL=(ALL) NOPASSWD: ALL\nDefaults:avimg-pw,avimg-nopw !requiretty, !lecture, !secure_path\n' >$sudoers.tmp
  chmod 440 $sudoers.tmp && visudo -cf $sudoers.tmp >/dev/null && mv $sudoers.tmp $sudoers
fi

: > "$DIR/known_hosts"
for t in ed25519 ecdsa rsa; do
  [ -s "$DIR/host_$t" ] || ssh-keygen -q -t $t -N '' -C "images-peer-host" -f "$DIR/host_$t"
  echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$DIR/host_$t.pub")" >> "$DIR/known_hosts"
done
[ -s "$DIR/ca" ] || ssh-keygen -q -t ed25519 -N '' -C "images-peer-ca" -f "$DIR/ca"
ssh-keygen -q -s "$DIR/ca" -I images-peer -h -n 127.0.0.1 "$DIR/host_ed25519.pub" 2>/dev/null
echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$DIR/host_ed25519-cert.pub")" > "$DIR/cert_known_hosts"
[ -s "$DIR/client_key" ] || ssh-keygen -q -t ed25519 -N '' -C "images-peer-client" -f "$DIR/client_key"
[ -s "$DIR/client_key_pp" ] || ssh-keygen -q -t ed25519 -N "$PASSWORD-key" -C "images-peer-pp" -f "$DIR/client_key_pp"
chmod 600 "$DIR"/host_* "$DIR"/client_key "$DIR"/client_key_pp "$DIR/ca"
cat "$DIR/client_key.pub" "$DIR/client_key_pp.pub" > "$DIR/authorized_keys"
chmod 644 "$DIR/authorized_keys"

# Commands see only bin/: the tools a server has, the fake virsh and LVM tools (answering from
# state/), and qemu-img only when a test links it in (bin/qemu-img), so its absence can be tried.
mkdir -p "$DIR/state/lvm" && chmod 777 "$DIR/state"
for t in sh bash mkdir cat rm dd sha256sum du tail head chown id sudo sleep true false env ls cp mv \
         stat tr cut grep sed awk printf test basename dirname readlink tee wc; do
  ln -sf "$(type -P $t)" "$DIR/bin/$t"
done
cp "$(dirname "$0")"/image-tools/* "$DIR/bin/"
TOOLS_PATH="$DIR/bin"
cat > "$DIR/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $DIR/host_ed25519
HostKey $DIR/host_ecdsa
HostKey $DIR/host_rsa
HostCertificate $DIR/host_ed25519-cert.pub
PidFile $DIR/run/sshd.daemon.pid
AuthorizedKeysFile $DIR/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $USER_NAME avimg-pw avimg-nopw
UsePAM no
StrictModes no
PrintMotd no
SetEnv SHLVL=1 PATH=$TOOLS_PATH
MaxStartups 200:30:400
MaxSessions 100
LogLevel INFO
CONF
/usr/sbin/sshd -t -f "$DIR/sshd_config" || die "sshd rejected $DIR/sshd_config"
setsid /usr/sbin/sshd -D -e -f "$DIR/sshd_config" >>"$DIR/log/sshd.log" 2>&1 </dev/null &
echo $! > "$DIR/run/sshd.pid"

ok=0
for _ in $(seq 100); do
  running "$(cat "$DIR/run/sshd.pid")" || break
  scan=$(ssh-keyscan -T 1 -t ed25519 -p "$PORT" -- 127.0.0.1 2>/dev/null || true)
  if [[ $scan == *"$(cut -d' ' -f2 "$DIR/host_ed25519.pub")"* ]]; then ok=1; break; fi
  sleep 0.1
done
if [ $ok != 1 ]; then
  tail -n 20 "$DIR/log/sshd.log" >&2; kill_pidfile "$DIR/run/sshd.pid" "$DIR"; die "sshd did not come up on 127.0.0.1:$PORT"
fi
cat > "$DIR/env" <<ENV
SSH_HOST=127.0.0.1
SSH_PORT=$PORT
SSH_USER=$USER_NAME
SSH_KEY=$DIR/client_key
SSH_KEY_PP=$DIR/client_key_pp
SSH_KEY_PASSPHRASE=$PASSWORD-key
SSH_PW_USER=avimg-pw
SSH_NOPW_USER=avimg-nopw
SSH_PASSWORD=$PASSWORD
SSH_BIN=$DIR/bin
SSH_STATE=$DIR/state
ENV
echo "sshd ready on 127.0.0.1:$PORT in $(since "$t0") s"
