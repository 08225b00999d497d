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
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
