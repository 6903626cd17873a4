#!/usr/bin/env bash
# Takes a screenshot of the Flashwright dialog in mid-upgrade into
# docs/dialog.png: the demonstration window flashes a simulated engine on a
# small virtual X server (272 x 320: the handheld's portrait screen, a
# little wider because the dialog's 131 dialog units come to 262 pixels
# with this toolkit's Arial 10) with a window manager for the caption, and
# the screen is captured when the bar has reached 45 %.
#   scripts/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/dialog.png}
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WINDOW=ON >/dev/null
cmake --build build -j"$(nproc)" --target fwwindow-demo
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$(dirname "$out")"

capture() {
  # Runs inside the virtual X server: start the dialog, wait for it to hold
  # at 45 %, capture the whole screen.
  FLASHWRIGHT_ROOT="$root" build/app/fwwindow-demo --auto --hold-at 45 --pace 115200 --image-kib 32 \
    >"$root/demo.out" 2>"$root/demo.err" &
  local demo=$!
  for _ in $(seq 1 300); do
    grep -q holding "$root/demo.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q holding "$root/demo.out" || { echo "screenshot.sh: the dialog never reached 45 %" >&2; cat "$root/demo.err" >&2; kill "$demo"; exit 1; }
  sleep 0.5  # the last repaint
  xwd -root -silent >"$root/screen.xwd"
  wait "$demo" || true
  convert "xwd:$root/screen.xwd" "png:$out"
}
export -f capture
export root out
scripts/with-xvfb.sh --screen 272x320x24 --wm bash -c capture
echo "Wrote $out"
