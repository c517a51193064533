# The private desktop session of the desktop tests and the bench, sourced by them: an Xvfb
# display and a session bus of their own, dunst as the notification server, and a panel
# (xfce4-panel with its status tray, or tint2 with an XEmbed system tray). Everything started is
# stopped when the sourcing script exits; every wait has a deadline.
#
#   session_needs sni|xembed|none      exits 77 (skipped) when a needed program is missing, 1
#                                      where peers are required (CI=true, ORVO_REQUIRE_PEERS=1)
#   session_start [--no-activation]    DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME... of the session
#   session_notifications [--no-expiry]  dunst, owning org.freedesktop.Notifications; with
#                                      --no-expiry a notification stays until clicked or closed
#   session_panel sni|xembed           the panel ($panel_pid); for sni until its watcher has a host
# A script may define on_failure, called by fail before it exits.

session_needs() {
  local needed=(Xvfb dbus-daemon dbus-send dunst xdotool xprop xwininfo import convert)
  case "$1" in
    sni) needed+=(xfce4-panel) ;;
    xembed) needed+=(tint2) ;;
  esac
  local program
  for program in "${needed[@]}"; do
    command -v "$program" >/dev/null || missing_peer "$program (not found in PATH; scripts/install-deps)"
  done
}
# As tests/support/missing_peer.h: a missing peer skips, or fails where peers are required.
peers_required() {
  if [ -n "${ORVO_REQUIRE_PEERS:-}" ]; then
    [ "$ORVO_REQUIRE_PEERS" != 0 ]
  else
    local ci=${CI:-}
    [ "$ci" = 1 ] || [ "${ci,,}" = true ]
  fi
}
missing_peer() {
  if peers_required; then
    echo "FAIL: missing peer: $1 (peers are required here: CI=true or ORVO_REQUIRE_PEERS=1)" >&2
    exit 1
  fi
  echo "SKIP: missing peer: $1"
  exit 77
}

session_pids=()
session_cleanup() {
  local i
  for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do kill "${session_pids[i]}" 2>/dev/null || true; done
  for pid in "${session_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

fail() {
  trap - ERR
  echo "FAIL: $*" >&2
  declare -F on_failure >/dev/null && on_failure
  exit 1
}
# wait_for SECONDS WHAT COMMAND...: polls every 0.1 s until COMMAND succeeds. COMMAND runs anew
# each time: a condition on something that changes is a function (or a command that looks
# itself), never a value expanded once by the caller ("$(...)" in its arguments).
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "no $what within ${seconds}s"
    sleep 0.1
  done
}

session_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-desktop-XXXXXX")
  trap session_cleanup EXIT
  # -noreset: the root window's properties below must outlive the clients that set them.
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>"$work/xvfb.err" &
  session_pids+=($!)
  wait_for 60 "X display" test -s "$work/display"
  export DISPLAY=":$(cat "$work/display")"
  mkdir -p "$work/home" "$work/config" "$work/runtime"
  chmod 700 "$work/runtime"
  export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
  # Services the bus starts (xfconfd for the panel) inherit HOME and XDG_CONFIG_HOME from it.
  # With --no-activation the bus starts none (no notification server comes up on demand).
  local config=(--session)
  if [ "${1:-}" = --no-activation ]; then
    cat >"$work/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
    config=(--config-file="$work/bus.conf")
  fi
  dbus-daemon "${config[@]}" --nofork --print-address=4 4>"$work/bus" 2>/dev/null &
  session_pids+=($!)
  wait_for 60 "session bus" test -s "$work/bus"
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  # Without a window manager tint2 waits for these before it draws.
  xprop -root -f _NET_NUMBER_OF_DESKTOPS 32c -set _NET_NUMBER_OF_DESKTOPS 1
  xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP 0
}

bus_call() {  # DEST PATH METHOD ARGS...
  local dest=$1 path=$2 method=$3
  shift 3
  dbus-send --session --print-reply --dest="$dest" "$path" "$method" "$@"
}
name_owned() { bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'; }
watcher_get() { bus_call org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "string:$1"; }
watcher_has_host() { watcher_get IsStatusNotifierHostRegistered | grep -q 'boolean true'; }

session_notifications() {
  cat >"$work/dunstrc" <<'EOF'
[global]
    font = DejaVu Sans 9
    mouse_left_click = do_action, close_current
    show_indicators = no
EOF
  if [ "${1:-}" = --no-expiry ]; then
    printf '[no_expiry]\n    summary = "*"\n    override_dbus_timeout = 0\n' >>"$work/dunstrc"
  fi
  dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
  session_pids+=($!)
  wait_for 60 "notification server" name_owned org.freedesktop.Notifications
}

session_panel() {
  if [ "$1" = sni ]; then
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=400;y=584"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
EOF
  xfce4-panel --disable-wm-check >>"$work/panel.log" 2>&1 &
  panel_pid=$!
  session_pids+=($!)
  wait_for 60 "StatusNotifierWatcher with a host" watcher_has_host
  else
  cat >"$work/tint2rc" <<'EOF'
panel_items = S
panel_position = bottom center horizontal
panel_size = 100% 32
systray_padding = 4 4 4
systray_icon_size = 24
EOF
  tint2 -c "$work/tint2rc" >>"$work/panel.log" 2>&1 &
  panel_pid=$!
  session_pids+=($!)
  wait_for 60 "tint2 on the screen" sh -c 'xdotool search --onlyvisible --classname tint2 | grep -q .'
  fi
}
