#!/usr/bin/env bash
# Writes one run's files into a terminal's folder of a collection, as
# flashwright leaves them in "My Documents": the results record
# KPXResults.xml of the run (written anew) and a line appended to the history
# flwright-history.jsonl, with the SHA-256 of the image the run wrote. For
# collections of many terminals and runs (docs/report.md's fleet); the
# tests write the same files through the history's own writer.
#
#   write-run.sh FOLDER SERIAL HW_CFG ADAPTER TIME IMAGE VERSION ok|failed|interrupted [REASON]
#
# TIME is UTC ("2026-12-01T09:00:00Z"), IMAGE the image file the run wrote,
# VERSION the firmware it holds (read back after an "ok" run), REASON the
# run's closing line of a run that did not succeed.
set -euo pipefail
if (($# < 8)); then
  sed -n '9,14p' "$0" >&2
  exit 64
fi
folder=$1 serial=$2 hw_cfg=$3 adapter=$4 time=$5 image=$6 version=$7 result=$8 reason=${9:-}
sha=$(sha256sum "$image" | cut -d' ' -f1)
size=$(stat -c %s "$image")
after= status=0
case $result in
  ok) after=$version reason="Upgrade successful" ;;
  failed) status=5 ;;
  interrupted) status=130 ;;
  *) echo "write-run.sh: result $result is none of ok, failed, interrupted" >&2; exit 64 ;;
esac
json_reason=${reason//\\/\\\\}
json_reason=${json_reason//\"/\\\"}
mkdir -p "$folder"
{
  printf '<KPX_Results>\r\n\t<Hw_Cfg>%s</Hw_Cfg>\r\n\t<Serial_Num>%s</Serial_Num>\r\n' "$hw_cfg" "$serial"
  printf '\t<Flash_Ver>SIMDRV 1.00</Flash_Ver>\r\n'
  if [[ $result == ok ]]; then
    printf '\t<Firmware_Ver>%s</Firmware_Ver>\r\n' "$after"
  else
    printf '\t<ErrStr>%s</ErrStr>\r\n' "$reason"
  fi
  printf '</KPX_Results>\r\n'
} > "$folder/KPXResults.xml"
printf '{"schema":"flashwright.history/1","time":"%s","program":"flashwright","terminal":{"serial":"%s","hw_cfg":"%s","adapter":"%s"},"engine":{"name":"QA71","firmware_before":"SIM FW 1.00","firmware_after":"%s"},"files":{"image":{"path":"\\\\My Documents\\\\QA71.bin","size":%s,"sha256":"%s"}},"result":"%s","exit_status":%d,"reason":"%s","attempt":1}\n' \
  "$time" "$serial" "$hw_cfg" "$adapter" "$after" "$size" "$sha" "$result" "$status" "$json_reason" \
  >> "$folder/flwright-history.jsonl"
