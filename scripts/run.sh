#!/bin/sh
# Starts the programs from a build folder, as an installed copy would run:
#  - korvald, copied with the sing-box engine beside it into the run's own
#    install folder (the stand-in engine only when the real one was not
#    built), in a console in the background;
#  - unless BACKEND names a real account backend: a local stand-in of the
#    account backend on loopback with a demo account, and one VPN server run
#    by the real sing-box in a network namespace of the run's own
#    (quillon-run-PID), joined to this machine by a veth pair (198.18.255.1
#    here, 198.18.255.2 there), both as an account without rights
#    (RUN_HELPER_USER, nobody unless set);
#  - a session bus and a Secret Service (gnome-keyring, unlocked with a
#    password made once for the run folder and kept there, owner-only) of
#    the run's own, so that the saved sign-in is kept in the run's home
#    folder across restarts;
#  - without a display: a virtual one (Xvfb) with a small tray host
#    (trayer) on it, where the tray icon shows;
#  - quillon-desktop in the foreground, its pages built for that backend.
# Everything is stopped, and the namespace with its veth pair removed, when
# quillon-desktop ends (quit from its tray menu) or on Ctrl+C; a namespace
# left by a run that was killed goes at the next start. Extra arguments go
# to korvald.
#
# Before it changes anything the run checks that nothing of it is taken: the
# run folder by a run still going on, the local backend's port, korvald's
# port. Otherwise it says in one line what is taken and by whom, and ends.
# With --check it does only that (`make run` asks before it builds).
#
#   scripts/run.sh [--check] [BUILD_DIR] [KORVALD_ARGS...]
#   BACKEND=https://host[:port]   use that backend, start no local servers
#   DEMO_PORT=18889               port of the local backend
#   QUILLON_DESKTOP=PATH          another desktop program (the tests' host)
#   RUN_DIR=PATH                  the run's data and logs (default BUILD_DIR/run)
#
# korvald needs administrator rights (root here). Windows tools resolve only
# in the stand-ins folder and the registry is a file store of the run
# folder, so nothing changes this machine's routes, DNS or proxy; what the
# run adds to this machine's network is the demo namespace with its veth
# pair and korvald's own nftables table for its engine. Without a display
# quillon-desktop runs on a virtual one (Xvfb).
set -eu
CHECK_ONLY=""
if [ "${1:-}" = --check ]; then
  CHECK_ONLY=1
  shift
fi
BUILD_DIR=${1:-build}
[ "$#" -gt 0 ] && shift
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD_DIR in
  /*) BUILD=$BUILD_DIR ;;
  *) BUILD=$PWD/$BUILD_DIR ;;
esac
RUN_DIR=${RUN_DIR:-$BUILD/run}
LOG_DIR=$RUN_DIR/logs
BACKEND=${BACKEND:-}
DEMO_PORT=${DEMO_PORT:-18889}

# korvald's listening address: its -socket argument when it names a host
# and port, else its default.
KORVALD_ADDRESS=127.0.0.1:50051
previous=""
for arg in "$@"; do
  case $previous in -socket | --socket) KORVALD_ADDRESS=$arg ;; esac
  case $arg in -socket=* | --socket=*) KORVALD_ADDRESS=${arg#*=} ;; esac
  previous=$arg
done

# The program listening on a TCP port of this machine, as "NAME (PID N)";
# "another program" when the port is taken by one this account cannot see;
# empty when the port is free.
listener_of() {
  found=$(ss -ltnpH "sport = :$1" 2>/dev/null) || return 0
  [ -n "$found" ] || return 0
  who=$(printf '%s\n' "$found" | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\),.*/\1 (PID \2)/p' | head -n 1)
  printf '%s' "${who:-another program}"
}
refuse() {
  echo "make run: $*" >&2
  exit 1
}
# The run folder is held for the run's whole life by a lock on RUN_DIR/run.lock
# (fd 9, which no program the run starts inherits), whose text is the
# holder's process id.
LOCK_FILE=$RUN_DIR/run.lock
mkdir -p "$RUN_DIR"
exec 9>>"$LOCK_FILE"
if ! flock -n 9; then
  holder=$(cat "$LOCK_FILE" 2>/dev/null || true)
  refuse "$RUN_DIR is in use by the run of PID ${holder:-?} (scripts/run.sh); quit that one from its tray menu or with Ctrl+C first"
fi
if [ -z "$BACKEND" ]; then
  who=$(listener_of "$DEMO_PORT")
  [ -z "$who" ] || refuse "port $DEMO_PORT of the local account backend is taken by $who; stop it, or pick another port with DEMO_PORT=..."
fi
case $KORVALD_ADDRESS in
  *:*[!0-9]* | *:) ;;
  *:*)
    who=$(listener_of "${KORVALD_ADDRESS##*:}")
    [ -z "$who" ] || refuse "port ${KORVALD_ADDRESS##*:} of korvald ($KORVALD_ADDRESS) is taken by $who; stop it first"
    ;;
esac
if [ -n "$CHECK_ONLY" ]; then
  exit 0
fi
# Held from here on: the lock's text says by whom.
printf '%s\n' "$$" >"$LOCK_FILE"

mkdir -p "$LOG_DIR"

: "${ProgramData:=$RUN_DIR/ProgramData}"
export ProgramData
mkdir -p "$ProgramData"
: "${WINDOWS_TOOLS_DIR:=$BUILD/stand-ins}"
: "${STAND_IN_LOG:=$LOG_DIR/windows-tools.log}"
: "${WINDOWS_REGISTRY_DIR:=$RUN_DIR/registry}"
export WINDOWS_TOOLS_DIR STAND_IN_LOG WINDOWS_REGISTRY_DIR
# The per-user keys a Windows account has from the start, so that Launch at
# Startup has its Run key to write to.
mkdir -p "$WINDOWS_REGISTRY_DIR"
for key in 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' \
  'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'; do
  "$WINDOWS_TOOLS_DIR/reg" add "$key" /f >/dev/null
done

# The desktop program's per-user data (local storage, saved settings, its
# logs) stays in the run folder too.
: "${XAUTHORITY:=${HOME:-/root}/.Xauthority}"
export XAUTHORITY
export HOME="$RUN_DIR/home" XDG_DATA_HOME="$RUN_DIR/home/.local/share" XDG_CACHE_HOME="$RUN_DIR/home/.cache"
export LOCALAPPDATA="$RUN_DIR/home/AppData/Local"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$LOCALAPPDATA"

# The install folder: the service with its engine beside it, where the
# service itself looks first.
INSTALL_DIR=$RUN_DIR/install
mkdir -p "$INSTALL_DIR"
# Replaced, not written over: an earlier run's copy may still be running.
install_copy() {
  cp -f "$1" "$2.new"
  mv -f "$2.new" "$2"
}
install_copy "$BUILD/bin/korvald" "$INSTALL_DIR/korvald"
ENGINE=$BUILD/engines/bin/sing-box
if [ -x "$ENGINE" ]; then
  install_copy "$ENGINE" "$INSTALL_DIR/sing-box"
  echo "engine: the real sing-box ($("$ENGINE" version | head -n 1))"
else
  install_copy "$BUILD/stand-ins/sing-box" "$INSTALL_DIR/sing-box"
  ENGINE=""
  echo "engine: the STAND-IN sing-box (the real one was not built: scripts/install-singbox.sh needs Go once);"
  echo "  it reports made-up traffic and carries none"
fi

PIDS=""
# The demo VPN server's network namespace and veth pair, once made.
DEMO_NS=""
DEMO_LINK_MADE=""
stop_all() {
  for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
  [ -z "$DEMO_LINK_MADE" ] || ip link delete "$DEMO_LINK" 2>/dev/null || true
  [ -z "$DEMO_NS" ] || ip netns delete "$DEMO_NS" 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits up to 30 s until the command after $1 succeeds; fails when process
# $1 ends first.
wait_until() {
  pid=$1
  shift
  i=0
  until "$@" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 1
    i=$((i + 1))
    [ "$i" -le 300 ] || return 1
    sleep 0.1
  done
}

# The local backend and its VPN server run as an account without rights:
# whatever reaches them (the server forwards what its clients ask for) gets
# nothing of root's. Their own folder, the run's demo/, is that account's.
HELPER_DIR=$RUN_DIR/demo
# AS_HELPER is put before a helper's command, so that the process the run
# starts (and later stops) is the helper itself.
if [ "$(id -u)" = 0 ]; then
  HELPER_USER=${RUN_HELPER_USER:-nobody}
  helper_group=$(id -gn "$HELPER_USER") || refuse "no account $HELPER_USER for the run's helpers (RUN_HELPER_USER=...)"
  AS_HELPER="setpriv --reuid=$HELPER_USER --regid=$helper_group --clear-groups --inh-caps=-all --no-new-privs --"
else
  HELPER_USER=$(id -un)
  AS_HELPER=""
fi

# The demo VPN server's way to this machine: a veth pair from a small range
# of the benchmarking block, this machine's end here, the other in the
# namespace. Nothing else of this machine's network changes: no route
# beyond the pair's own /30, no forwarding, no DNS.
DEMO_LINK=quillon-demo
DEMO_SITE_ADDRESS=198.18.255.1
DEMO_SERVER_ADDRESS=198.18.255.2
# Makes the namespace quillon-run-PID of this run, first removing those of
# runs that are no longer going on, with this machine's end of their veth
# pair (which takes the other end with it, also while a process left over
# still holds the namespace).
make_demo_namespace() {
  for stale in /run/netns/quillon-run-*; do
    [ -e "$stale" ] || continue
    owner=${stale##*/quillon-run-}
    case $(cat "/proc/$owner/cmdline" 2>/dev/null | tr '\0' ' ') in
      *run.sh*) ;;
      *)
        ip netns delete "${stale##*/}" 2>/dev/null || true
        ip link delete "$DEMO_LINK" 2>/dev/null || true
        ;;
    esac
  done
  DEMO_NS=quillon-run-$$
  ip netns add "$DEMO_NS" &&
    ip -n "$DEMO_NS" link set lo up &&
    ip link add "$DEMO_LINK" type veth peer name "$DEMO_LINK" netns "$DEMO_NS" &&
    DEMO_LINK_MADE=1 &&
    ip link set "$DEMO_LINK" addrgenmode none &&
    ip -n "$DEMO_NS" link set "$DEMO_LINK" addrgenmode none &&
    ip addr add "$DEMO_SITE_ADDRESS/30" dev "$DEMO_LINK" &&
    ip -n "$DEMO_NS" addr add "$DEMO_SERVER_ADDRESS/30" dev "$DEMO_LINK" &&
    ip link set "$DEMO_LINK" up &&
    ip -n "$DEMO_NS" link set "$DEMO_LINK" up
}

if [ -z "$BACKEND" ]; then
  [ "$(id -u)" = 0 ] || refuse "the demo VPN server's network namespace needs root, as korvald does"
  make_demo_namespace || refuse "could not make the demo VPN server's network namespace $DEMO_NS with the veth pair $DEMO_LINK ($DEMO_SITE_ADDRESS here, $DEMO_SERVER_ADDRESS there)"
  mkdir -p "$HELPER_DIR"
  # The tokens of an earlier run folder's backend stay valid.
  [ -f "$RUN_DIR/demo-tokens.json" ] && [ ! -f "$HELPER_DIR/demo-tokens.json" ] && mv "$RUN_DIR/demo-tokens.json" "$HELPER_DIR/"
  chown -R "$HELPER_USER:" "$HELPER_DIR"
  chmod 700 "$HELPER_DIR"
  for needed in "$ROOT/stand-ins/account-backend/demo-backend.mjs" "$ROOT/desktop/ui/test/support/fixture-backend.js" "$HELPER_DIR"; do
    $AS_HELPER test -r "$needed" ||
      refuse "the account $HELPER_USER, which runs the local backend, cannot read $needed; put the tree where other accounts can read it, or name another account with RUN_HELPER_USER=..."
  done
  if [ -n "$ENGINE" ] && ! $AS_HELPER test -x "$ENGINE"; then
    refuse "the account $HELPER_USER, which runs the VPN server, cannot run $ENGINE; put the build where other accounts can read it, or name another account with RUN_HELPER_USER=..."
  fi
  $AS_HELPER node "$ROOT/stand-ins/account-backend/demo-backend.mjs" --port "$DEMO_PORT" --dir "$HELPER_DIR" --engine "$ENGINE" \
    --server-address "$DEMO_SERVER_ADDRESS" --site-address "$DEMO_SITE_ADDRESS" \
    >"$LOG_DIR/backend.log" 2>&1 9>&- &
  BACKEND_PID=$!
  PIDS="$PIDS $BACKEND_PID"
  if ! wait_until "$BACKEND_PID" grep -q '^READY ' "$LOG_DIR/backend.log"; then
    echo "the local account backend did not start (is port $DEMO_PORT taken? DEMO_PORT=... picks another):" >&2
    cat "$LOG_DIR/backend.log" >&2
    exit 1
  fi
  ready=$(sed -n 's/^READY //p' "$LOG_DIR/backend.log")
  field() { printf '%s' "$ready" | node -e "process.stdout.write(String(JSON.parse(require('fs').readFileSync(0,'utf8'))['$1']))"; }
  server_config=$(field serverConfig)
  if [ -n "$ENGINE" ] && [ "$server_config" != null ]; then
    nsenter --net="/run/netns/$DEMO_NS" $AS_HELPER "$ENGINE" run -c "$server_config" >"$LOG_DIR/vpn-server.log" 2>&1 9>&- &
    PIDS="$PIDS $!"
  fi
  echo "account backend: $(field apiBase) (local stand-in as $HELPER_USER, log $LOG_DIR/backend.log)"
  echo "  sign in with e-mail $(field email) and password $(field password)"
  echo "  or, as an operator (operator console, support console), with e-mail $(field operatorEmail) and password $(field operatorPassword)"
  if [ -n "$ENGINE" ]; then
    echo "VPN server: VLESS + Reality at $DEMO_SERVER_ADDRESS in the network namespace $DEMO_NS, run by the real sing-box as $HELPER_USER (log $LOG_DIR/vpn-server.log)"
    echo "  joined to this machine by the veth pair $DEMO_LINK ($DEMO_SITE_ADDRESS here, where the demo site listens); both go when the run ends"
    echo "after Connect, send traffic through the tunnel with:"
    echo "  curl -x $(field proxy) $(field download) -o /dev/null"
  else
    echo "VPN server: none (it needs the real sing-box); Connect reaches the stand-in engine only"
  fi
else
  echo "account backend: $BACKEND (no local servers)"
fi

echo "korvald: data and log in $ProgramData/korvald, Windows tools from $WINDOWS_TOOLS_DIR"
# The run's own configuration. The tunnel check asks its address over HTTPS
# only, and the run's site is plain HTTP: the check is off here rather than
# asking a host on the Internet that this machine may not reach.
mkdir -p "$ProgramData/korvald"
chmod 700 "$ProgramData/korvald"
printf 'tunnel_check_url: ""\n' >"$ProgramData/korvald/config.yaml"
chmod 600 "$ProgramData/korvald/config.yaml"
# A fresh log, so the wait below sees this start's line.
[ -f "$ProgramData/korvald/daemon.log" ] && mv -f "$ProgramData/korvald/daemon.log" "$ProgramData/korvald/daemon.log.previous"
"$INSTALL_DIR/korvald" -interactive "$@" >"$LOG_DIR/korvald-console.log" 2>&1 9>&- &
KORVALD_PID=$!
PIDS="$KORVALD_PID $PIDS"
if ! wait_until "$KORVALD_PID" grep -q 'gRPC server listening' "$ProgramData/korvald/daemon.log"; then
  echo "korvald did not start (its console $LOG_DIR/korvald-console.log, its log $ProgramData/korvald/daemon.log):" >&2
  tail -n 20 "$LOG_DIR/korvald-console.log" >&2
  tail -n 5 "$ProgramData/korvald/daemon.log" >&2 2>/dev/null || true
  exit 1
fi

# The run's own session bus with a Secret Service on it: the saved sign-in
# lives in a keyring under the run's home folder (never the user's own),
# unlocked with a password made once for the run folder and kept in it,
# readable by its owner only, so it survives a restart of the program.
PASSWORD_FILE=$RUN_DIR/keyring-password
if [ ! -s "$PASSWORD_FILE" ]; then
  # A keyring of an earlier run was made with another password: it is kept
  # aside, and the new one starts empty.
  if [ -f "$XDG_DATA_HOME/keyrings/login.keyring" ]; then
    mv -f "$XDG_DATA_HOME/keyrings/login.keyring" "$XDG_DATA_HOME/keyrings/login.keyring.before-own-password"
    echo "Secret Service: the keyring of an earlier run is kept aside as login.keyring.before-own-password; sign in once more" >&2
  fi
  (umask 077 && od -An -N 24 -tx1 /dev/urandom | tr -d ' \n' >"$PASSWORD_FILE.new") && mv -f "$PASSWORD_FILE.new" "$PASSWORD_FILE"
fi
chmod 600 "$PASSWORD_FILE"
KEYRING_PASSWORD=$(cat "$PASSWORD_FILE")
RUNTIME_DIR=$RUN_DIR/runtime
mkdir -p "$RUNTIME_DIR"
chmod 700 "$RUNTIME_DIR"
BUS_ADDRESS=unix:path=$RUNTIME_DIR/bus
owned() {
  dbus-send --bus="$BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
if [ -x /usr/bin/dbus-daemon ] && [ -x /usr/bin/dbus-send ] && [ -x /usr/bin/gnome-keyring-daemon ]; then
  rm -f "$RUNTIME_DIR/bus"
  /usr/bin/dbus-daemon --session --nofork --nopidfile --address="$BUS_ADDRESS" >"$LOG_DIR/session-bus.log" 2>&1 9>&- &
  BUS_PID=$!
  PIDS="$PIDS $BUS_PID"
  keyring_up=""
  if wait_until "$BUS_PID" owned org.freedesktop.DBus; then
    # --unlock reads the password from standard input; on the first run it
    # makes the login keyring with it.
    printf '%s' "$KEYRING_PASSWORD" | env XDG_RUNTIME_DIR="$RUNTIME_DIR" DBUS_SESSION_BUS_ADDRESS="$BUS_ADDRESS" \
      /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets >"$LOG_DIR/keyring.log" 2>&1 9>&- &
    KEYRING_PID=$!
    PIDS="$PIDS $KEYRING_PID"
    wait_until "$KEYRING_PID" owned org.freedesktop.secrets && keyring_up=1
  fi
  if [ -n "$keyring_up" ]; then
    export DBUS_SESSION_BUS_ADDRESS="$BUS_ADDRESS"
    echo "Secret Service: the run's own keyring in $XDG_DATA_HOME/keyrings (log $LOG_DIR/keyring.log); the sign-in is kept"
  else
    echo "Secret Service: did not start (logs $LOG_DIR/session-bus.log, $LOG_DIR/keyring.log); the sign-in will not be remembered" >&2
  fi
else
  echo "Secret Service: none (scripts/install-deps.sh installs dbus-daemon and gnome-keyring); the sign-in will not be remembered" >&2
fi

DESKTOP=${QUILLON_DESKTOP:-$BUILD/run/bin/quillon-desktop}
# In the background with this script's standard input, so that a signal
# here stops everything at once rather than after the program ends.
exec 3<&0
run_desktop() {
  "$DESKTOP" <&3 3<&- 9>&- 2>"$LOG_DIR/desktop.log" &
  DESKTOP_PID=$!
  PIDS="$DESKTOP_PID $PIDS"
  wait "$DESKTOP_PID" || true
}
echo "quillon-desktop: console in $LOG_DIR/desktop.log, its log folder (Open Logs) $LOCALAPPDATA/com.quillon.desktop/logs"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "quillon-desktop: on display ${DISPLAY:-$WAYLAND_DISPLAY}; quit from its tray menu"
  run_desktop
elif [ -x /usr/bin/Xvfb ]; then
  n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  /usr/bin/Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$LOG_DIR/xvfb.log" 2>&1 9>&- &
  XVFB_PID=$!
  PIDS="$PIDS $XVFB_PID"
  wait_until "$XVFB_PID" test -e "/tmp/.X11-unix/X$n" || { echo "Xvfb did not start:" >&2; cat "$LOG_DIR/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$n"
  echo "quillon-desktop: no display here, so it runs on a virtual one (Xvfb) at DISPLAY=:$n; to see it:"
  echo "  x11vnc -display :$n -localhost -nopw -forever   (then a VNC viewer on 127.0.0.1:5900)"
  echo "  DISPLAY=:$n import -window root screenshot.png   (a still picture)"
  # A display of the run's own has no tray: a small tray host at its top
  # right holds the program's tray icon (right-click it for the menu).
  if [ -x /usr/bin/trayer ]; then
    /usr/bin/trayer --edge top --align right --widthtype request --height 32 --SetDockType false \
      >"$LOG_DIR/tray-host.log" 2>&1 9>&- &
    PIDS="$PIDS $!"
    echo "  tray: trayer at the top right of the display holds the tray icon; quit from its menu"
  else
    echo "  tray: no tray host (scripts/install-deps.sh installs trayer), so the tray icon does not show" >&2
  fi
  echo "  stop with Ctrl+C"
  run_desktop
else
  echo "quillon-desktop: no display and no Xvfb (scripts/install-deps.sh installs xvfb)" >&2
  exit 1
fi
