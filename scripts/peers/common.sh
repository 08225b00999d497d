# Shared by the peer scripts here (sourced, not run): process and package helpers.
set +m   # no job control: a daemon started below with setsid stays this script's child and $! is its pid
# Daemons run in their own session (setsid): a signal a daemon sends to its process group on shutdown
# (samba-dcerpcd does) cannot reach the caller, and the caller's Ctrl-C does not reach the daemons.
ME=$(basename "$0")
die() { echo "$ME: ERROR: $*" >&2; exit 1; }
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
install_pkgs() {  # apt-get install what is missing; keep maintainer scripts from starting daemons
  local missing=() p made=0
  for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ -e /usr/sbin/policy-rc.d ] || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; made=1; }
  echo "$ME: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
    apt-get update -q >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 || {
      [ $made = 1 ] && rm -f /usr/sbin/policy-rc.d; die "apt-get install ${missing[*]} failed"; }; }
  [ $made = 1 ] && rm -f /usr/sbin/policy-rc.d
  return 0
}
descendants() { local c; for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$c"; echo "$c"; done; }
running() { local s; s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) && [ -n "$s" ] && [ "${s%% *}" != Z ]; }  # zombies don't count
kill_pidfile() {  # kill_pidfile PIDFILE DIR: TERM the recorded pid and its descendants, KILL what is left
  local f=$1 p kids k alive    # after 5 s; only if that pid's command line names DIR (no stale or reused pid)
  [ -f "$f" ] || return 0
  p=$(cat "$f" 2>/dev/null || true)
  if [[ $p =~ ^[0-9]+$ ]] && running "$p" && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "$2/"; then
    kids=$(descendants "$p")
    kill "$p" $kids 2>/dev/null || true
    for _ in $(seq 50); do
      alive=0; for k in $p $kids; do running "$k" && alive=1; done
      [ $alive = 0 ] && break; sleep 0.1
    done
    for k in $p $kids; do running "$k" && kill -9 "$k" 2>/dev/null; done
  fi
  rm -f "$f"
}
start_args() {  # start_args PORT DIR: checks both; sets PORT, and DIR (made, absolute)
  PORT=$1
  [[ $PORT =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1024 ] && [ "$PORT" -le 65535 ] || die "PORT must be 1024..65535"
  mkdir -p "$2"; DIR=$(cd "$2" && pwd)
  [[ $DIR =~ ^[A-Za-z0-9_./-]+$ ]] || die "DIR must be a plain path (letters, digits, _ . / -)"
}
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# server_peer_command "PACKAGES" "$@": the verbs of a peer whose one server's pid is DIR/server.pid:
# `install` (PACKAGES) and `stop DIR` end the script; `start PORT DIR` checks both, sets PORT and DIR
# and refuses a port in use.
server_peer_command() {
  local packages=$1 dir
  shift
  case "${1:-}" in
    install) install_pkgs $packages; exit 0 ;;
    stop)
      [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
      dir=$(cd "$2" 2>/dev/null && pwd) || exit 0
      kill_pidfile "$dir/server.pid" "$dir"; exit 0 ;;
    start) [ $# -eq 3 ] || { echo "usage: $0 start PORT DIR" >&2; exit 2; } ;;
    *) echo "usage: $0 install | start PORT DIR | stop DIR" >&2; exit 2 ;;
  esac
  start_args "$2" "$3"
  ! port_busy "$PORT" || die "port $PORT on 127.0.0.1 is already in use"
}
# sshd's privilege separation folder (a fixed path): only sshd run by root uses it.
sshd_privsep_dir() { [ "$(id -u)" != 0 ] || { mkdir -p /run/sshd && chmod 755 /run/sshd; }; }
# start_sshd DIR PORT HOST_KEY_PUB [PREFIX...]: sshd -f DIR/sshd_config (run through PREFIX, a command
# that ends by running its arguments), ready when it answers the SSH protocol with that host key; dies
# with sshd's last lines otherwise.
start_sshd() {
  local dir=$1 port=$2 key=$3 ok=0 scan
  shift 3
  /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd rejected $dir/sshd_config"
  setsid "$@" /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/log/sshd.log" 2>&1 </dev/null &
  echo $! > "$dir/run/sshd.pid"
  for _ in $(seq 100); do
    running "$(cat "$dir/run/sshd.pid")" || break
    scan=$(ssh-keyscan -T 1 -t "$(cut -d' ' -f1 "$key")" -p "$port" -- 127.0.0.1 2>/dev/null || true)
    if [[ $scan == *"$(cut -d' ' -f2 "$key")"* ]]; then ok=1; break; fi
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    tail -n 20 "$dir/log/sshd.log" >&2; kill_pidfile "$dir/run/sshd.pid" "$dir"; die "sshd did not come up on 127.0.0.1:$port"
  fi
}
# Run by root, daemons run as their own service user (some refuse root); run by a normal user, they run
# as that user, who owns their files already. `service_user NAME` prints the command prefix for that
# (one word a line: mapfile -t AS < <(service_user NAME); "${AS[@]}" daemon ...); `own` is chown for root only.
service_user() { [ "$(id -u)" != 0 ] || printf '%s\n' runuser -u "$1" --; }
own() { [ "$(id -u)" != 0 ] || chown "$@"; }
