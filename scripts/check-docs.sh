#!/usr/bin/env bash
# Runs every command of README.md and docs/*.md as written, page by page,
# and says which one failed. A page's commands run in order in one fresh
# shell, as a reader pastes them into a new terminal (so a page can export
# FLASHWRIGHT_ROOT, start `fwsim serve --detach` and `fwsim stop` it later),
# from the repository's root, with nothing added between them:
#   ```sh        every line is run (a line ending in "\" continues);
#   ```console   the lines after "$ " are run, the others are output;
#   ```sh-long   run like ```sh, but only with --long (a run of minutes:
#                the benchmarks, the mutation check);
#   ```text      not run (output, a synopsis, a command that needs hardware,
#                and the two commands of the README, which run on their own).
# The pages' temporary folders (mktemp) are made in a scratch folder removed
# at the end. A page that leaves a serve, an engine or a job running fails.
# Needs the programs built (scripts/demo.sh, or the README's build command).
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

scratch=$(mktemp -d)
# What a page left running: the serve or engines of the device roots under
# the scratch folder (stopped, and named).
stop_leftovers() {
  local lock root com what found=0
  while IFS= read -r -d '' lock; do
    root=$(dirname "$lock")
    case $(basename "$lock") in
      .fwsim-serve-lock) com= what=serve ;;
      *) com=$(basename "$lock"); com=${com#.fwsim-engine-}; com=${com%-lock}: what="engine on $com" ;;
    esac
    if build/bin/fwsim stop --root "$root" ${com:+--com "$com"} >/dev/null 2>&1; then
      echo "check-docs: $1 left a fwsim $what running in $root" >&2
      found=1
    fi
  done < <(find "$scratch" -maxdepth 3 -name '.fwsim-*lock' -print0 2>/dev/null)
  return $found
}
trap 'stop_leftovers "the check" >/dev/null 2>&1; rm -rf "$scratch"' EXIT

failed=0
for page in "${pages[@]}"; do
  script=$(extract "$page")
  if [[ -z $script ]]; then
    echo "=== $page: no commands"
    continue
  fi
  echo "=== $page"
  # Each page in a fresh shell of its own, with none of this shell's device
  # root; a job it left running fails it.
  if ! env -u FLASHWRIGHT_ROOT TMPDIR="$scratch" bash --norc --noprofile -c \
    "$script"$'\nif [[ -n $(jobs -p) ]]; then jobs >&2; echo "check-docs: jobs left running" >&2; kill $(jobs -p); exit 1; fi\n' 2>&1; then
    failed=1
  fi
  stop_leftovers "$page" || failed=1
done
if ((failed)); then
  echo "check-docs: some commands failed (see above)" >&2
  exit 1
fi
echo "check-docs: every command ran"
