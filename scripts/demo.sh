#!/usr/bin/env bash
# Demonstration: upgrades the scan engine of a simulated TM7 terminal with a
# QA71 engine the way an administrator's script does: sample firmware files
# registered in the terminal's registry, flashwright run silently on the
# console, then the trace log's bracket of the upgrade, the results record
# and a check that the simulated flash holds the image. Exits with
# flashwright's status.
#
# Builds in build/ (the test command's build folder and type) and lays out a
# demo device root in demo-root/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

step() { printf '\n=== %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

IMAGE_SIZE=65536      # bytes of firmware image
HEADER_SIZE=20        # board header of a .bin with one board: 16 + 4 bytes
BAUD=115200           # the simulated line is paced at the engine's rate
root="$repo/demo-root"
docs="$root/My Documents"
dump="$root/flash-dump.bin"
serve_log="$root/fwsim-serve.log"
serving=0

cleanup() {
  ((serving)) && "$repo/build/bin/fwsim" stop >/dev/null 2>&1
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Installing what the build needs"
scripts/install-deps.sh --build

step "Configuring and building every program (build/bin/)"
echo "building, a few minutes on a fresh clone; log in build/demo-build.log"
mkdir -p build
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WERROR=ON &&
       cmake --build build -j"$(nproc)" --target programs; } >build/demo-build.log 2>&1; then
  tail -n 30 build/demo-build.log >&2
  fail "the build failed; see build/demo-build.log"
fi
bin="$repo/build"

step "Serving a simulated TM7 terminal with a QA71 engine ($root)"
export FLASHWRIGHT_ROOT="$root"
"$bin/bin/fwsim" stop >/dev/null 2>&1 || true   # a demo left serving by an earlier run
rm -rf "$root"
# In the background, ready when it returns; its lines go to its log.
"$bin/bin/fwsim" serve --detach --profile tm7-qa71 --pace "$BAUD" --dump-flash "$dump" ||
  fail "the simulated terminal did not start"
serving=1
grep -v -x ready "$serve_log"

step "Sample firmware files where the terminal's registry records them"
"$bin/bin/fwsample" --driver "$docs/QA71drv.bin" --image "$docs/QA71.bin" \
  --driver-size 4096 --image-size "$IMAGE_SIZE" --board 0x0A00:0x0400
# The terminal's installation records the firmware files for its engine
# under HKLM\Software\Norlith\ADCDevices\QA71 (the registry is a text
# export an administrator can read and edit):
tr -d '\r' <"$root/registry.reg" | sed -n '/ADCDevices\\QA71\]/,/^$/p'

step "Running flashwright silently on the console"
# The command line an administrator's script passes: silent, with the files
# the registry names (a command line with tokens must name them).
echo "flashwright --console 's;b\\My Documents\\QA71.bin;a\\My Documents\\QA71drv.bin'"
set +e
"$bin/bin/flashwright" --console 's;b\My Documents\QA71.bin;a\My Documents\QA71drv.bin'
status=$?
set -e

step "What the simulated terminal saw"
for _ in $(seq 50); do
  grep -q "warm boot" "$serve_log" && break
  sleep 0.1
done
grep -E "port state|engine mode|warm boot|service:" "$serve_log" || true

step "The trace log's bracket of the upgrade (\\My Documents\\flwright.log)"
grep -a -E "SetupTerminalInterface - |FlashwrightFirmware - |Silent mode|ERROR" "$docs/flwright.log" || true

step "The results record (\\My Documents\\KPXResults.xml)"
cat "$docs/KPXResults.xml"

step "Stopping the simulated terminal"
"$bin/bin/fwsim" stop
serving=0
tail -n1 "$serve_log"
if grep -q "cannot write the flash" "$serve_log"; then fail "the simulated terminal could not dump its flash"; fi

if [[ $status -ne 0 ]]; then
  echo "flashwright exited with status $status" >&2
  exit "$status"
fi
for element in Hw_Cfg Serial_Num Firmware_Ver; do
  grep -q "<$element>" "$docs/KPXResults.xml" || fail "no $element in the results record"
done

step "Checking the simulated flash against the image"
[[ -f $dump ]] || fail "no flash dump at $dump"
if cmp -i "$HEADER_SIZE:0" -n "$IMAGE_SIZE" "$docs/QA71.bin" "$dump"; then
  echo "The flash holds the image: $IMAGE_SIZE bytes match."
else
  fail "the flash differs from the image"
fi

step "Demo complete"
echo "Device root: $root"
exit "$status"
