#!/usr/bin/env bash
# A private sound server for tests and benchmarks: a null sink, its own
# XDG_RUNTIME_DIR and HOME under DIR, no D-Bus, no display, no sound card.
#
#   sound_server.sh start pulse|pipewire DIR   starts it; waits until it answers
#   sound_server.sh stop DIR                   stops what `start` started, by PID
#   sound_server.sh env DIR                    prints the variables a client needs
#
# Clients reach it with the variables `env` prints (XDG_RUNTIME_DIR, HOME,
# PULSE_SERVER ...); the sink's monitor is "$LUMETTA_SINK.monitor".
# Only PIDs recorded in DIR/pids are ever signalled, so a server this script
# did not start is never touched. A failed start stops whatever it had begun.
set -euo pipefail

usage() { sed -n '2,12p' "$0" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
if [ "$command" = start ]; then
  [ $# = 3 ] || usage
  kind=$2 dir=$3
else
  [ $# = 2 ] || usage
  dir=$2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

xdg=$dir/xdg home=$dir/home pids=$dir/pids
# Long enough for a loaded machine; a healthy server answers in well under a second.
start_timeout_s=${SOUND_SERVER_START_TIMEOUT_S:-20}
stop_timeout_s=10

client_env() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u PULSE_SINK \
    XDG_RUNTIME_DIR="$xdg" HOME="$home" XDG_CONFIG_HOME="$home/.config" "$@"
}

# A recorded PID is ours only while it still runs one of the servers' programs:
# a PID reused by something else after a crash is never signalled.
alive() {
  kill -0 "$1" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ] &&
    case $(cat "/proc/$1/comm" 2>/dev/null) in pulseaudio | pipewire | wireplumber | pipewire-pulse) true ;; *) false ;; esac
}

stop_all() {
  [ -f "$pids" ] || return 0
  local pid
  # Newest first: the PulseAudio front end and WirePlumber before PipeWire itself.
  for pid in $(tac "$pids"); do alive "$pid" && kill -TERM "$pid" 2>/dev/null || true; done
  local deadline=$((SECONDS + stop_timeout_s))
  for pid in $(tac "$pids"); do
    while alive "$pid" && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      while alive "$pid"; do sleep 0.05; done
    fi
  done
  rm -f "$pids"
}

wait_for() {  # what command...: polls until the command succeeds
  local what=$1; shift
  local deadline=$((SECONDS + start_timeout_s))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "sound_server: $what did not come up within $start_timeout_s s (logs in $dir)" >&2
      return 1
    fi
    sleep 0.05
  done
}

started() {  # pid: records a process of ours
  echo "$1" >>"$pids"
}

spawn() {  # program: runs it in the background with its own log, and records its PID
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER -u PULSE_SINK \
    XDG_RUNTIME_DIR="$xdg" HOME="$home" XDG_CONFIG_HOME="$home/.config" "$1" >"$dir/$1.log" 2>&1 &
  started $!
}

start_pulse() {
  rm -f "$xdg/pulse/pid"  # a stale one from a server stopped earlier
  # -D daemonises: the daemon's own PID is read from its pid file afterwards.
  client_env pulseaudio -D --system=false --exit-idle-time=-1 -n --use-pid-file=yes \
    --log-target=file:"$dir/pulseaudio.log" \
    --load="module-null-sink sink_name=$sink" --load="module-native-protocol-unix" \
    || { echo "sound_server: pulseaudio failed to start (see $dir/pulseaudio.log)" >&2; return 1; }
  wait_for "pulseaudio's pid file" test -s "$xdg/pulse/pid"
  started "$(cat "$xdg/pulse/pid")"
  wait_for "pulseaudio" client_env pactl info
}

start_pipewire() {
  mkdir -p "$home/.config/pipewire/pipewire.conf.d" "$home/.config/wireplumber/main.lua.d" \
    "$home/.config/wireplumber/bluetooth.lua.d"
  cat >"$home/.config/pipewire/pipewire.conf.d/10-null-sink.conf" <<CONF
context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = "$sink" media.class = "Audio/Sink"
             audio.position = "FL,FR" monitor.channel-volumes = true monitor.passthrough = true } }
]
CONF
  # WirePlumber needs D-Bus for these monitors and the portal; none exist here.
  cat >"$home/.config/wireplumber/main.lua.d/60-headless.lua" <<'CONF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
CONF
  echo 'bluez_monitor.enabled = false' >"$home/.config/wireplumber/bluetooth.lua.d/60-headless.lua"
  spawn pipewire
  wait_for "pipewire's socket" test -S "$xdg/pipewire-0"
  wait_for "pipewire" client_env pw-cli info 0
  spawn wireplumber
  # pipewire-pulse makes XDG_RUNTIME_DIR/pulse only after finding it missing,
  # and fails for good if a client (the pactl polled below, a player already
  # running) makes it in between: there from the start, it is only used.
  mkdir -p -m 700 "$xdg/pulse"
  spawn pipewire-pulse
  # Clients hang until WirePlumber links them: wait for the sink to be the default.
  wait_for "pipewire-pulse with its null sink" \
    bash -c "$(declare -f client_env); xdg='$xdg' home='$home'; client_env pactl info | grep -q 'Default Sink: $sink\$'"
}

case $command in
  start)
    case $kind in
      pulse) sink=out ;;
      pipewire) sink=headless_sink ;;
      *) usage ;;
    esac
    if [ -s "$pids" ]; then
      echo "sound_server: $dir already has a server; stop it first" >&2
      exit 1
    fi
    # Kept across restarts: a client started earlier keeps these paths, and
    # PulseAudio's cookie in HOME stays the one it read.
    mkdir -p "$xdg" "$home"
    chmod 700 "$xdg"
    echo "$kind" >"$dir/kind"
    echo "$sink" >"$dir/sink"
    : >"$pids"
    trap 'stop_all' ERR INT TERM
    "start_$kind"
    trap - ERR INT TERM
    ;;
  stop)
    stop_all
    ;;
  env)
    [ -f "$dir/sink" ] || { echo "sound_server: no server in $dir" >&2; exit 1; }
    printf 'XDG_RUNTIME_DIR=%s\nHOME=%s\nXDG_CONFIG_HOME=%s\nLUMETTA_SINK=%s\n' \
      "$xdg" "$home" "$home/.config" "$(cat "$dir/sink")"
    ;;
  *) usage ;;
esac
