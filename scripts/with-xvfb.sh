#!/usr/bin/env bash
# Runs a command on a virtual X server of its own (Xvfb), so the window
# tests run on machines without a display (CI).
#   scripts/with-xvfb.sh [--screen WxHxD] [--wm] COMMAND [ARGS...]
# --screen: the virtual screen (default 640x480x24); --wm: also run a window
# manager (matchbox), so windows get their caption bar. The X server takes the
# first free display number and ends with the command; the command's exit
# status is returned.
set -euo pipefail
screen=640x480x24
wm=
while (($#)); do
  case $1 in
    --screen) screen=$2; shift 2 ;;
    --wm) wm=1; shift ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: with-xvfb.sh [--screen WxHxD] [--wm] COMMAND [ARGS...]" >&2; exit 64; }
command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

fifo_dir=$(mktemp -d)
mkfifo "$fifo_dir/display"
# -displayfd: the server picks a free display and writes its number once it
# accepts clients, so parallel runs never race for a display.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
wm_pid=
cleanup() {
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$fifo_dir"
}
trap cleanup EXIT
if ! read -r -t 30 display <"$fifo_dir/display"; then
  echo "with-xvfb.sh: Xvfb did not start:" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
# No session bus on a CI machine: keep the toolkit from looking for one, and
# keep the file dialog's settings in memory.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
# The handheld's dialog font is Arial. Which installed face stands in for it
# depends on what else the machine has (a browser's fonts take it over), and
# the faces differ in height by a pixel: name the stand-in, URW's metric
# twin, so the window looks the same on every machine.
cat >"$fifo_dir/fonts.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <match target="pattern">
    <test name="family"><string>Arial</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Nimbus Sans</string></edit>
  </match>
</fontconfig>
CONF
export FONTCONFIG_FILE="$fifo_dir/fonts.conf"
if [[ -n $wm ]]; then
  command -v matchbox-window-manager >/dev/null ||
    { echo "with-xvfb.sh: matchbox-window-manager is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  # A handheld's window manager: one window at a time under a title bar.
  matchbox-window-manager -display "$DISPLAY" -use_titlebar yes -use_cursor no >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
fi
status=0
"$@" || status=$?
exit $status
