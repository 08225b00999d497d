#!/bin/bash
# A private D-Bus session bus with the desktop's doubles on it, for the tray and notification tests:
#   - a StatusNotifierWatcher (sni-watcher.py) with one tray host registered; SESSION_BUS_HOST=0
#     reports no host, SESSION_BUS_WATCHER=0 leaves the watcher out;
#   - a notification daemon, python3-dbusmock's notification_daemon template, whose calls can be read
#     back through its org.freedesktop.DBus.Mock interface (GetMethodCalls "Notify") and are logged
#     to DIR/notify.log.
# The bus starts nothing by activation (no keyring, no real notification daemon), so what the
# program under test meets is only what is listed here.
# Usage: session-bus.sh install | start DIR [OWNER_PID] | stop DIR
#   With OWNER_PID, everything is stopped once that process is gone (a test program that crashed).
# After start, DIR/env holds DBUS_SESSION_BUS_ADDRESS.
set -euo pipefail
. "$(dirname "$0")/common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3   # Debian's, with python3-dbus, python3-gi and python3-dbusmock

stop_all() {
  local d=$1
  kill_pidfile "$d/run/guard.pid" "$d"
  for f in notify watcher bus; do kill_pidfile "$d/run/$f.pid" "$d"; done
}

cmd=${1:-}
case "$cmd" in
  install) install_pkgs dbus python3-dbus python3-gi python3-dbusmock libglib2.0-bin; exit 0 ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }
    D=$(cd "$2" 2>/dev/null && pwd) || exit 0
    stop_all "$D"; exit 0 ;;
  start) [ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 start DIR [OWNER_PID]" >&2; exit 2; } ;;
  *) echo "usage: $0 install | start DIR [OWNER_PID] | stop DIR" >&2; exit 2 ;;
esac
mkdir -p "$2"; DIR=$(cd "$2" && pwd)
[[ $DIR =~ ^[A-Za-z0-9_./-]+$ ]] || die "DIR must be a plain path (letters, digits, _ . / -)"
[ -f "$DIR/run/bus.pid" ] && running "$(cat "$DIR/run/bus.pid")" && die "already running from $DIR (stop it first)"
for tool in dbus-daemon gdbus $PY; do command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup)"; done
$PY -c 'import dbus, gi, dbusmock' 2>/dev/null || die "python3-dbus, python3-gi or python3-dbusmock is missing (run scripts/setup)"
t0=$(date +%s.%N)
mkdir -p "$DIR/run" "$DIR/log"
cat > "$DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$DIR/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
ADDRESS="unix:path=$DIR/run/bus"
setsid dbus-daemon --nofork --config-file="$DIR/bus.conf" >"$DIR/log/bus.log" 2>&1 </dev/null &
echo $! >"$DIR/run/bus.pid"

# Waits (up to 30 s) until CHECK succeeds; the daemons report nothing else when they are ready.
wait_for() {
  local what=$1; shift
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  stop_all "$DIR"; die "$what did not come up; see $DIR/log"
}
has_owner() {
  gdbus call --address "$ADDRESS" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
}
wait_for "the bus" gdbus call --address "$ADDRESS" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetId

export DBUS_SESSION_BUS_ADDRESS=$ADDRESS
if [ "${SESSION_BUS_WATCHER:-1}" != 0 ]; then
  host=(); [ "${SESSION_BUS_HOST:-1}" = 0 ] && host=(--no-host)
  setsid $PY "$HERE/sni-watcher.py" --folder "$DIR/" "${host[@]}" >"$DIR/log/watcher.log" 2>&1 </dev/null &
  echo $! >"$DIR/run/watcher.pid"
  wait_for "the StatusNotifierWatcher" has_owner org.kde.StatusNotifierWatcher
fi
setsid $PY -m dbusmock --template notification_daemon --logfile "$DIR/notify.log" >"$DIR/log/notify.log" 2>&1 </dev/null &
echo $! >"$DIR/run/notify.pid"
wait_for "the notification daemon" has_owner org.freedesktop.Notifications

if [ $# -eq 3 ]; then
  owner=$3
  [[ $owner =~ ^[0-9]+$ ]] || die "OWNER_PID must be a process id"
  setsid bash -c '. "$1/common.sh"; while kill -0 "$2" 2>/dev/null; do sleep 1; done
    for f in notify watcher bus; do kill_pidfile "$3run/$f.pid" "${3%/}"; done' guard "$HERE" "$owner" "$DIR/" \
    >/dev/null 2>&1 </dev/null &
  echo $! >"$DIR/run/guard.pid"
fi
echo "DBUS_SESSION_BUS_ADDRESS=$ADDRESS" >"$DIR/env"
echo "$ME: session bus with its doubles ready at $DIR in $(since "$t0") s" >&2
