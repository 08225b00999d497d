#!/bin/bash
# Throwaway OpenSSH sshd on loopback standing in for a Linux server whose machines and volumes are
# backed up over SSH (Debian 12 openssh-server, sudo).
# Usage: ssh-images.sh install | start PORT DIR | stop DIR       (no systemd needed)
# After start, DIR holds:
#   host_{ed25519,ecdsa,rsa}[.pub]   the server's three host keys; host_ed25519-cert.pub a host
#                                    certificate for the ed25519 key, signed by ca[.pub]
#   known_hosts                      one "[127.0.0.1]:PORT TYPE KEY" line per host key
#   cert_known_hosts                 the same for the certificate
#   client_key                       key of the running user, no passphrase
#   client_key_pp                    key of the running user with the passphrase in env
#   bin/                             the whole PATH of every command (also through sudo); link
#                                    bin/qemu-img to give the server qemu-img
#   state/                           what the fake virsh and LVM tools answer from (see image-tools/)
#   env                              SSH_HOST SSH_PORT SSH_USER SSH_KEY SSH_KEY_PP SSH_KEY_PASSPHRASE
#                                    SSH_PW_USER SSH_NOPW_USER SSH_PASSWORD SSH_BIN
# Users: avimg-pw (password; sudo asks for it) and avimg-nopw (password; sudo without one), both with
# the fixed test password below. Run as root, they are real users (made on first use and kept; sign-in
# only through this sshd) with a sudo drop-in. Run as a normal user, who can make neither, sshd sees
# them through nss_wrapper with the running user's ids and a password hash, and bin/ gets the sudo
# and id stand-ins of user-doubles/: the same sign-ins, names and sudo forms. Its /dev is DIR/dev.
set -euo pipefail
. "$(dirname "$0")/common.sh"

PASSWORD="avimg-Test-Pass-7"
cmd=${1:-}
case "$cmd" in
  install) install_pkgs openssh-server openssh-client sudo libnss-wrapper; exit 0 ;;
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
port_busy "$PORT" && die "port $PORT on 127.0.0.1 is already in use"
t0=$(date +%s.%N)
USER_NAME=$(id -un)
AS_ROOT=0; [ "$(id -u)" = 0 ] && AS_ROOT=1
if [ $AS_ROOT = 1 ]; then
  [ -x /usr/sbin/sshd ] && [ -x /usr/bin/sudo ] || install_pkgs openssh-server openssh-client sudo
  sshd_privsep_dir
else
  for p in openssh-server openssh-client libnss-wrapper; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || die "$p is missing: run scripts/setup"
  done
fi
mkdir -p "$DIR"/{run,log,bin} && chmod 755 "$DIR" "$DIR/bin"

SSHD_PREFIX=()
if [ $AS_ROOT = 1 ]; then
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
else
  # sshd run by a normal user signs in only as that user: both test users get its ids, and their
  # password hash stands in the passwd entry, which sshd reads when it may not read the shadow file.
  hash=$(openssl passwd -6 "$PASSWORD")
  { getent passwd "$USER_NAME"
    for u in avimg-pw avimg-nopw; do echo "$u:$hash:$(id -u):$(id -g)::/:/bin/sh"; done; } > "$DIR/passwd"
  getent group "$(id -g)" > "$DIR/group"
  printf '%s nopasswd\navimg-nopw nopasswd\navimg-pw password %s\n' "$USER_NAME" "$PASSWORD" > "$DIR/sudo-users"
  # The fake LVM tools make snapshot devices in /dev, which only root may: this sshd and all it runs
  # see DIR/dev there instead (scripts/peers/private-dev.py).
  SSHD_PREFIX=(env LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD="$DIR/passwd" NSS_WRAPPER_GROUP="$DIR/group"
               python3 "$(dirname "$0")/private-dev.py" "$DIR/dev")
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
for t in sh bash mkdir rmdir mktemp chmod cat rm dd sha256sum du tail head chown id sudo sleep true false env ls cp mv \
         stat tr cut grep sed awk printf test basename dirname readlink tee wc flock; do
  ln -sf "$(type -P $t)" "$DIR/bin/$t"
done
cp "$(dirname "$0")"/image-tools/* "$DIR/bin/"
# (--remove-destination: bin/sudo and bin/id are links to the real programs until then)
[ $AS_ROOT = 1 ] || cp --remove-destination "$(dirname "$0")"/user-doubles/* "$DIR/bin/"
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
# The image step's copy reads the packed images through the engine's SFTP remote.
Subsystem sftp internal-sftp
MaxStartups 200:30:400
MaxSessions 100
LogLevel INFO
CONF
start_sshd "$DIR" "$PORT" "$DIR/host_ed25519.pub" "${SSHD_PREFIX[@]}"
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
