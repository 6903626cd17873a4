#!/usr/bin/env bash
# Takes a screenshot of the Flashwright dialog in mid-upgrade: `fwsim serve`
# plays a TM7 terminal whose engine takes its bytes at the line rate (115200
# baud), `flashwright` upgrades it in its window (silent mode: the upgrade
# starts by itself), on a small virtual X server with a window manager for
# the caption, by default of 240 x 320, the handheld's portrait screen. The
# screen is captured when the flash is about 45 % written.
#   scripts/screenshot.sh [--screen WIDTHxHEIGHT] [OUTPUT.png]
# OUTPUT defaults to docs/dialog-240x320.png (named after the screen).
set -euo pipefail
cd "$(dirname "$0")/.."
screen=240x320
if [[ ${1:-} == --screen ]]; then
  screen=${2:?--screen needs WIDTHxHEIGHT}
  shift 2
fi
[[ $screen =~ ^[0-9]+x[0-9]+$ ]] || { echo "screenshot.sh: --screen takes WIDTHxHEIGHT, not $screen" >&2; exit 64; }
out=${1:-docs/dialog-$screen.png}
scripts/install-deps.sh --screenshot
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WINDOW=ON >/dev/null
cmake --build build -j"$(nproc)" --target flashwright fwsim fwsample sim_libraries
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$(dirname "$out")"

capture() {
  # Runs inside the virtual X server.
  local image_bytes=98304 baud=115200
  FLASHWRIGHT_ROOT="$root" build/bin/fwsim serve --profile tm7-qa71 --pace "$baud" >"$root/serve.out" 2>&1 &
  local serve=$!
  for _ in $(seq 1 100); do
    grep -qx ready "$root/serve.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx ready "$root/serve.out" || { echo "screenshot.sh: the simulated terminal did not start" >&2; cat "$root/serve.out" >&2; kill "$serve"; exit 1; }
  FLASHWRIGHT_ROOT="$root" build/bin/fwsample --driver "$root/My Documents/QA71drv.bin" \
    --image "$root/My Documents/QA71.bin" --image-size "$image_bytes" >/dev/null
  FLASHWRIGHT_ROOT="$root" build/bin/flashwright 's;b\My Documents\QA71.bin;a\My Documents\QA71drv.bin' \
    >"$root/flashwright.out" 2>&1 &
  local program=$!
  local log="$root/My Documents/flwright.log"
  for _ in $(seq 1 300); do
    grep -q "Start writing" "$log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Start writing" "$log" || { echo "screenshot.sh: the flash was never written" >&2; cat "$root/flashwright.out" >&2; kill "$program" "$serve"; exit 1; }
  # Each 256-byte block crosses the line as 10 bits a byte, with a few
  # bytes of frame around it: 45 % of the blocks take about this long.
  sleep "$(awk -v n="$image_bytes" -v b="$baud" 'BEGIN { printf "%.1f", 0.45 * n / 256 * 264 * 10 / b }')"
  xwd -root -silent >"$root/screen.xwd"
  local status=0
  wait "$program" || status=$?
  kill -TERM "$serve"
  wait "$serve" || true
  ((status == 0)) || { echo "screenshot.sh: flashwright ended with status $status" >&2; cat "$root/flashwright.out" >&2; exit 1; }
  convert "xwd:$root/screen.xwd" "png:$out"
}
export -f capture
export root out
scripts/with-xvfb.sh --screen "${screen}x24" --wm bash -c capture
echo "Wrote $out"
