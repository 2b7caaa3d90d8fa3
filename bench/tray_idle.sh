#!/usr/bin/env bash
# CPU seconds over one idle minute of tessaline-app under a private X server
# and session bus, beside tessaline-core run with the same options over the
# same minute in the same run: both and their difference, which is what the
# tray's 200 ms pass, its 2 s status poll and its toolkit cost.
# Run after scripts/build: bench/tray_idle.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TESSALINE_BUILD_DIR:-build}
core=$build/tessaline-core/tessaline-core
app=$build/tessaline-app/tessaline-app
[ -x "$core" ] && [ -x "$app" ] || { echo "build first: scripts/build"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed (scripts/setup installs xvfb)"; exit 1; }

. bench/work_folder.sh

# A private display and session bus.
exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 2>/dev/null &
pids+=("$!")
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
cat > "$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file "$work/session.conf" --nofork 2>/dev/null &
pids+=("$!")
for _ in $(seq 200); do [ -S "$work/bus" ] && break; sleep 0.05; done

update_url="https://127.0.0.1:$(free_port)"
mkdir -p "$work/app/run" "$work/core" && chmod 700 "$work/app/run"
app_port=$(free_port)
env -u WAYLAND_DISPLAY DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" \
  HOME="$work/app" PROGRAMDATA="$work/app" XDG_RUNTIME_DIR="$work/app/run" XDG_CONFIG_HOME="$work/app/config" \
  TESSALINE_UPDATE_URL="$update_url" "$app" --no-discovery --host 127.0.0.1 --port "$app_port" >/dev/null 2>&1 &
app_pid=$!
pids+=("$app_pid")
core_port=$(free_port)
HOME="$work/core" TESSALINE_UPDATE_URL="$update_url" "$core" run --config "$work/core/.cncrc" --no-discovery \
  --host 127.0.0.1 --port "$core_port" 2>"$work/core.log" &
core_pid=$!
pids+=("$core_pid")
for _ in $(seq 200); do
  grep -q "listening at" "$work/core.log" && grep -q "listening at" "$work/app/Tessaline/logs/server.log" 2>/dev/null && break
  sleep 0.05
done
sleep 2  # past the start's own work

ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
app_before=$(cpu "$app_pid"); core_before=$(cpu "$core_pid")
sleep "$seconds"
app_after=$(cpu "$app_pid"); core_after=$(cpu "$core_pid")
awk -v s="$seconds" -v a0="$app_before" -v a1="$app_after" -v c0="$core_before" -v c1="$core_after" 'BEGIN {
  a = a1 - a0; c = c1 - c0
  printf "idle for %d s (CPU seconds, user + system)\n", s
  printf "  tessaline-app (tray, in-process server)  %.2f\n", a
  printf "  tessaline-core run                       %.2f\n", c
  printf "  difference (the tray pass and status poll) %.2f  (%.3f%% of one core)\n", a - c, 100 * (a - c) / s
}'
