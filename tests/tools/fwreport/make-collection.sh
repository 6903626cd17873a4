#!/usr/bin/env bash
# Writes the collection fwreport's tests read: the "My Documents" files that
# flashwright itself left on simulated terminals (fwsim serve), one folder per
# terminal, each its own serial number, its history beside its record: a
# silent upgrade on every profile, each failure fwreport names, a terminal
# upgraded and then given a package without its driver, a terminal collected
# before and after a failed run, and the damaged inputs a device management
# really collects (cut short, noise, an archive broken, an oversized record,
# the same terminal twice; the tests add a folder with nothing, which git
# does not keep).
#
#   tests/tools/fwreport/make-collection.sh [BUILD_DIR]   (default build)
#
# The tests use the files committed beside this script; run it again after a
# change to what flashwright writes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../../../build}" && pwd)/bin
out=$here/collection
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
serve_pid=
cleanup() {
  [[ -n $serve_pid ]] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# serve PROFILE SERIAL [fwsim serve options...]: a fresh terminal, its sample files written.
serve() {
  export FLASHWRIGHT_ROOT=$work/root-$RANDOM$RANDOM
  mkdir -p "$FLASHWRIGHT_ROOT"
  serve_again "$@"
}

# serve_again PROFILE SERIAL [options...]: the same terminal (device root) served again.
serve_again() {
  local profile=$1 serial=$2
  shift 2
  "$bin/fwsim" serve --profile "$profile" --serial "$serial" "$@" > "$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/serve.log" && break; sleep 0.1; done
  grep -q '^ready' "$work/serve.log" || { cat "$work/serve.log"; exit 1; }
  engine=$(grep -o 'engine [A-Z0-9]*' <("$bin/fwsim" serve --list | grep "^$profile ") | cut -d' ' -f2)
  docs=$FLASHWRIGHT_ROOT/My\ Documents
  [[ -e $docs/$engine.bin ]] || "$bin/fwsample" --driver "$docs/${engine}drv.bin" --image "$docs/$engine.bin" > /dev/null
}

# stop: the serve ends (the terminal is switched off).
stop() {
  kill "$serve_pid"
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=
}

# collect NAME: the terminal's "My Documents" files, as the device management
# takes them, into the collection; the serve ends.
collect() {
  [[ -z $serve_pid ]] || stop
  mkdir -p "$out/$1"
  local f
  for f in KPXResults.xml flwright.log flwright-history.jsonl; do
    [[ -e $docs/$f ]] && cp -p "$docs/$f" "$out/$1/"
  done
  return 0
}

silent() {  # the silent upgrade with the sample files
  "$bin/flashwright" --console "s;b\\My Documents\\$engine.bin;a\\My Documents\\${engine}drv.bin" "$@" \
    > /dev/null 2>&1 || true
}

n=0
for profile in fallback tavo tm7-qa71 tm7-qe86 tm40-ppc tm40-ce tolvane; do
  serve "$profile" "SN-1000$((++n))"
  silent
  collect "silent-$profile"
done

serve tm7-qa71 SN-20001 --fault autodetect:silence@0
silent
collect fail-link

serve tm40-ppc SN-20002
"$bin/fwsample" --driver "$docs/other-drv.bin" --image "$docs/other.bin" --board 0x0B00:0x0101 > /dev/null
"$bin/flashwright" --console 's;b\My Documents\other.bin;a\My Documents\QA71drv.bin' > /dev/null 2>&1 || true
collect fail-board

serve tavo SN-20003
"$bin/flashwright" --console 's;b\My Documents\QA7l.bin;a\My Documents\QA71drv.bin' > /dev/null 2>&1 || true
collect fail-missing-file

# A path holding "<", "&", a control byte and a byte that is not UTF-8: the
# record keeps them as they are.
serve tm7-qa71 SN-20004
"$bin/flashwright" --console "$(printf 's;b/tmp/fw<&\001\351.bin;a\\My Documents\\QA71drv.bin')" > /dev/null 2>&1 || true
collect fail-odd-bytes

serve tm7-qa71 SN-20005
flock -x "$FLASHWRIGHT_ROOT/COM2:" sleep 30 &
holder=$!
sleep 0.3
silent
kill "$holder"
wait "$holder" 2>/dev/null || true
collect fail-port-held

serve tm40-ce SN-20006 --fault command-ack:wrong-byte=0x15@4
silent
collect fail-erase

serve tm7-qe86 SN-20007 --fault write-done:silence@3
silent
collect fail-write

# Interrupted (SIGINT) and killed (SIGKILL) in the middle of the flash.
for how in INT KILL; do
  serve tm7-qa71 "$( [[ $how == INT ]] && echo SN-20008 || echo SN-20009 )" --pace 115200
  "$bin/fwsample" --driver "$docs/QA71drv.bin" --image "$docs/QA71.bin" --image-size 98304 > /dev/null
  "$bin/flashwright" --console 's;b\My Documents\QA71.bin;a\My Documents\QA71drv.bin' > /dev/null 2>&1 &
  run=$!
  for _ in $(seq 100); do grep -q 'write_flash_ex - Opening' "$docs/flwright.log" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  kill -s "$how" "$run"
  wait "$run" 2>/dev/null || true
  collect "$( [[ $how == INT ]] && echo interrupted || echo killed )"
done

# Upgraded, then given a package without its driver: that run stops before
# the engine (its record names the missing file).
serve tm7-qa71 SN-30001
silent
rm "$docs/QA71drv.bin"
silent
collect repush-without-driver

# Upgraded and collected; then a run that fails and collected again. The
# first folder is the old one a device management may copy in again later.
serve tm40-ppc SN-30002
silent
collect twice-upgraded-first
serve_again tm40-ppc SN-30002 --fault autodetect:silence@0
sleep 1
silent
collect twice-failed-later

# Damaged inputs, made from the runs above.
mkdir -p "$out/damaged-cut-short"
head -c 60 "$out/silent-tm7-qa71/KPXResults.xml" > "$out/damaged-cut-short/KPXResults.xml"
# The same terminal collected again, a day later, as a zip archive; and once
# as a tar.gz whose second half is lost.
mkdir -p "$work/again"
cp -p "$out/fail-write/"* "$work/again/"
touch -d '@'$(( $(stat -c %Y "$out/fail-write/KPXResults.xml") + 86400 )) "$work/again/"*
(cd "$work/again" && zip -q -X "$out/again-fail-write.zip" ./*)
tar -C "$out/silent-tolvane" -czf "$work/broken.tar.gz" .
head -c $(( $(stat -c %s "$work/broken.tar.gz") / 2 )) "$work/broken.tar.gz" > "$out/damaged-archive.tar.gz"
tar -C "$out/silent-tm40-ce" -czf "$out/silent-tm40-ce-archived.tar.gz" .
# A results record of random bytes: no start tag, no serial number.
mkdir -p "$out/damaged-noise"
head -c 512 /dev/urandom > "$out/damaged-noise/KPXResults.xml"
# An archive of 20 KiB whose record's ErrStr runs for 16 MiB.
mkdir -p "$work/oversized/terminal"
{
  printf '<KPX_Results>\r\n\t<Hw_Cfg>TM7-QA71</Hw_Cfg>\r\n\t<Serial_Num>SN-40001</Serial_Num>\r\n\t<ErrStr>'
  head -c $((16 * 1024 * 1024)) /dev/zero | tr '\0' 'E'
  printf '</ErrStr>\r\n</KPX_Results>\r\n'
} > "$work/oversized/terminal/KPXResults.xml"
tar -C "$work/oversized" -czf "$out/damaged-oversized.tar.gz" terminal
echo "Wrote $out"
