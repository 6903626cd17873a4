#!/usr/bin/env bash
# Takes a screenshot of the Flashwright dialog in mid-upgrade: `fwsim serve`
# plays a TM7 terminal whose engine takes its bytes at the line rate (115200
# baud), `flashwright` upgrades it in its window (silent mode: the upgrade
# starts by itself), on a small virtual X server with a window manager for
# the caption, by default of 240 x 320, the handheld's portrait screen. The
# screen is captured once 45 % of the image's blocks have crossed the line.
#   scripts/screenshot.sh [--screen WIDTHxHEIGHT] [--refresh-docs | OUTPUT.png]
# OUTPUT defaults to build/dialog-WIDTHxHEIGHT.png; --refresh-docs writes
# the picture the docs show, docs/dialog-WIDTHxHEIGHT.png, instead.
set -euo pipefail
cd "$(dirname "$0")/.."
screen=240x320
if [[ ${1:-} == --screen ]]; then
  screen=${2:?--screen needs WIDTHxHEIGHT}
  shift 2
fi
[[ $screen =~ ^[0-9]+x[0-9]+$ ]] || { echo "screenshot.sh: --screen takes WIDTHxHEIGHT, not $screen" >&2; exit 64; }
case ${1:-} in
  --refresh-docs) out=docs/dialog-$screen.png ;;
  -*) echo "screenshot.sh: unknown option $1 (--screen WIDTHxHEIGHT, --refresh-docs)" >&2; exit 64 ;;
  "") out=build/dialog-$screen.png ;;
  *) out=$1 ;;
esac
scripts/install-deps.sh --screenshot
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WINDOW=ON >/dev/null
cmake --build build -j"$(nproc)" --target flashwright fwsim fwsample sim_libraries
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$(dirname "$out")"

capture() {
  # Runs inside the virtual X server.
  local image_bytes=98304 baud=115200
  export FLASHWRIGHT_ROOT=$root
  build/bin/fwsim serve --detach --profile tm7-qa71 --pace "$baud" --transcript "$root/line.txt" >/dev/null
  build/bin/fwsample --driver "$root/My Documents/QA71drv.bin" \
    --image "$root/My Documents/QA71.bin" --image-size "$image_bytes" >/dev/null
  build/bin/flashwright 's;b\My Documents\QA71.bin;a\My Documents\QA71drv.bin' \
    >"$root/flashwright.out" 2>&1 &
  local program=$!
  # The image's blocks on the line: once the flash driver runs, each block
  # is one long run of host bytes in the line's transcript.
  local blocks=$((image_bytes / 256)) written=0
  for _ in $(seq 1 600); do
    written=$(awk '/^-- the flash driver starts/ { driver = 1 } driver && /^H>/ && NF > 200 { n++ } END { print n + 0 }' \
      "$root/line.txt" 2>/dev/null || echo 0)
    ((written * 100 >= blocks * 45)) && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.05
  done
  ((written * 100 >= blocks * 45)) ||
    { echo "screenshot.sh: the flash was not written ($written of $blocks blocks)" >&2; cat "$root/flashwright.out" >&2; kill "$program"; build/bin/fwsim stop; exit 1; }
  xwd -root -silent >"$root/screen.xwd"
  local status=0
  wait "$program" || status=$?
  build/bin/fwsim stop >/dev/null
  ((status == 0)) || { echo "screenshot.sh: flashwright ended with status $status" >&2; cat "$root/flashwright.out" >&2; exit 1; }
  convert "xwd:$root/screen.xwd" "png:$out"
}
export -f capture
export root out
scripts/with-xvfb.sh --screen "${screen}x24" --wm bash -c capture
echo "Wrote $out"
