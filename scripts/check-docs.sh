#!/usr/bin/env bash
# Runs every command of README.md and docs/*.md as written, page by page,
# and says which one failed. A page's commands run in order in one shell
# (so a page can export FLASHWRIGHT_ROOT, start `fwsim serve ... &` and
# `kill %1` later), from the repository's root:
#   ```sh        every line is run (a line ending in "\" continues);
#   ```console   the lines after "$ " are run, the others are output;
#   ```sh-long   run like ```sh, but only with --long (a run of minutes:
#                the benchmarks, the mutation check);
#   ```text      not run (output, a synopsis, a command that needs hardware,
#                and the two commands of the README, which run on their own).
# A command sent to the background is given a moment to come up; a job
# stopped with `kill %N` is waited for. Needs the
# programs built (scripts/demo.sh, or the README's build command).
#
#   scripts/check-docs.sh [--long] [PAGE.md ...]
set -uo pipefail
cd "$(dirname "$0")/.."

long=0
if [[ ${1:-} == --long ]]; then
  long=1
  shift
fi
pages=("$@")
((${#pages[@]})) || pages=(README.md docs/*.md)
for p in build/bin/flashwright build/bin/fwflash build/bin/fwinfo build/bin/fwsim build/bin/fwsample build/bin/fwstatus build/bin/fwreport; do
  [[ -x $p ]] || { echo "check-docs: $p is missing: build the programs first (scripts/demo.sh)" >&2; exit 1; }
done

# The commands of one page as a shell script: each command echoed, run, and
# its failure reported with the page's line number.
extract() {  # page
  awk -v page="$1" -v long="$long" '
    function flush() {
      if (cmd == "") return
      printf "echo %s\n", q("+ " cmd)
      printf "%s\n", cmd
      printf "rc=$?; if ((rc)); then echo %s >&2; exit 1; fi\n", q("check-docs: " page ":" line ": exit status ") "$rc" 
      if (cmd ~ /&[[:space:]]*(#.*)?$/) print "sleep 1"
      # A job stopped with kill %N is reaped, so that the next one is %1 again.
      if (match(cmd, /kill %[0-9]+/)) print "wait " substr(cmd, RSTART + 5, RLENGTH - 5) " 2>/dev/null"
      cmd = ""
    }
    function q(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
    /^```/ {
      if (mode == "") {
        mode = ($0 ~ /^```sh-long/) ? (long ? "sh" : "skip") : ($0 ~ /^```sh/) ? "sh" : ($0 ~ /^```console/) ? "console" : "skip"
        next
      }
      flush(); mode = ""; next
    }
    mode == "sh" || mode == "console" {
      text = $0
      if (cont) { cmd = cmd "\n" text; cont = (text ~ /\\$/); if (!cont) flush(); next }
      if (mode == "console") { if (text !~ /^\$ /) next; text = substr(text, 3) }
      if (text ~ /^[[:space:]]*$/ || text ~ /^[[:space:]]*#/) next
      cmd = text; line = NR; cont = (text ~ /\\$/)
      if (!cont) flush()
    }
  ' "$1"
}

failed=0
for page in "${pages[@]}"; do
  script=$(extract "$page")
  if [[ -z $script ]]; then
    echo "=== $page: no commands"
    continue
  fi
  echo "=== $page"
  # Each page in a shell of its own; jobs it left running are stopped after.
  if ! bash -c "$script"$'\njobs -p | xargs -r kill 2>/dev/null; wait\n' 2>&1; then
    failed=1
  fi
done
pkill -f "build/bin/fwsim (serve|engine)" 2>/dev/null || true
if ((failed)); then
  echo "check-docs: some commands failed (see above)" >&2
  exit 1
fi
echo "check-docs: every command ran"
