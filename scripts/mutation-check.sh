#!/usr/bin/env bash
# The mutation check of the terminal side: applies, one at a time, each
# plausible hardware mistake of scripts/mutations.txt to the adapters and the
# front (terminal/), rebuilds what the tests need, runs the tests that should
# notice, and reports each mistake as caught or survived.
#
# It works on a scratch copy of the tree (build-mutation/, its build folder
# build-mutation/build), so the working tree is never changed; the scratch
# file is restored after each mistake, also when the check is interrupted.
# Exit status: 0 when every mistake was caught; 1 when one survived, was
# stale (its text not found exactly once) or did not build; 64 usage; 130
# when interrupted.
#
#   scripts/mutation-check.sh              # the whole list
#   scripts/mutation-check.sh tm9se front  # only the ids containing one of the words
#   scripts/mutation-check.sh --list       # the list, nothing built
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list_file="$root/scripts/mutations.txt"
scratch="${MUTATION_DIR:-$root/build-mutation}"
jobs="${MUTATION_JOBS:-2}"
test_timeout=300  # seconds for one test run: a hang counts as caught

usage() {
  cat <<EOF
Usage: scripts/mutation-check.sh [--list | --show] [--jobs N] [WORD...]

Applies each mistake of scripts/mutations.txt to a scratch copy of the tree
(build-mutation/), rebuilds, runs the terminal tests and the flashwright
end-to-end test, and reports each mistake as caught or survived.

  WORD...    only the mistakes whose id contains one of the words
  --list     print the mistakes (marking stale ones) and stop
  --show     print the mistakes with their old and new text and stop
  --jobs N   build jobs (default 2, or MUTATION_JOBS)
  --help     this text

Exit status: 0 every mistake caught; 1 a mistake survived, was stale or did
not build; 64 usage error; 130 interrupted.
EOF
}

list_only=0
words=()
while (($#)); do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --list) list_only=1 ;;
    --show) list_only=2 ;;
    --jobs)
      [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || { echo "mutation-check: --jobs needs a positive number" >&2; exit 64; }
      jobs=$2
      shift
      ;;
    -*) echo "mutation-check: unknown option $1 (see --help)" >&2; exit 64 ;;
    *) words+=("$1") ;;
  esac
  shift
done

# --- the list ----------------------------------------------------------------
# Records start with "@@ ID"; then "file:", "tests:" (a filter name or a gtest
# filter), "what:", and the exact old text after "--- old", the new text after
# "+++ new" (both up to the next marker, without the blank lines and "# "
# comment lines before it).
# "filter NAME PATTERN" lines name gtest filters for test_terminal; a
# "tests:" of "test_NAME:FILTER" runs another test program (tests/NAME).
declare -A filters=()
ids=() files=() tests=() whats=() olds=() news=()

# A block's text without the blank lines and list comments ("# ...") that
# separate it from the next record.
trim_block() {
  local text=$1 last
  while [[ -n "$text" ]]; do
    text=${text%$'\n'}
    last=${text##*$'\n'}
    [[ -z "$last" || "$last" == "#" || "$last" == "# "* ]] || break
    if [[ "$text" == *$'\n'* ]]; then text=${text%$'\n'*}$'\n'; else text=""; fi
  done
  printf '%s' "$text"
}

parse_list() {
  local line section="" id="" file="" testspec="" what="" old="" new="" n=0
  flush() {
    [[ -z "$id" ]] && return
    ids+=("$id"); files+=("$file"); tests+=("$testspec"); whats+=("$what")
    olds+=("$(trim_block "$old")"); news+=("$(trim_block "$new")")
  }
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    if [[ "$line" == "@@ "* ]]; then
      flush
      id=${line#@@ }; file=""; testspec=""; what=""; old=""; new=""; section=head
      continue
    fi
    case "$section" in
      old) if [[ "$line" == "+++ new" ]]; then section=new; else old+="$line"$'\n'; fi; continue ;;
      new) new+="$line"$'\n'; continue ;;
    esac
    case "$line" in
      "" | "#"*) ;;
      "filter "*)
        read -r _ name pattern <<<"$line"
        filters[$name]=$pattern
        ;;
      "file: "*) file=${line#file: } ;;
      "tests: "*) testspec=${line#tests: } ;;
      "what: "*) what=${line#what: } ;;
      "--- old") section=old ;;
      *) echo "mutation-check: $list_file:$n: cannot read: $line" >&2; exit 64 ;;
    esac
  done <"$list_file"
  flush
}

[[ -r "$list_file" ]] || { echo "mutation-check: cannot read $list_file" >&2; exit 64; }
parse_list

selected=()
for i in "${!ids[@]}"; do
  if ((${#words[@]} == 0)); then selected+=("$i"); continue; fi
  for w in "${words[@]}"; do
    if [[ "${ids[$i]}" == *"$w"* ]]; then selected+=("$i"); break; fi
  done
done
if ((${#selected[@]} == 0)); then
  echo "mutation-check: no mistake's id contains: ${words[*]}" >&2
  exit 64
fi

# Replaces the old text of mistake $1 in file $2, which must hold it exactly
# once; with $3 = check, only looks. 0 done, 3 not exactly once, 4 unreadable.
replace_text() {
  local i=$1 file=$2 mode=${3:-apply}
  OLD_TEXT=${olds[$i]} NEW_TEXT=${news[$i]} MODE=$mode perl -e '
    local $/;
    open(my $f, "<", $ARGV[0]) or exit 4; my $s = <$f>; close $f;
    my ($old, $new) = ($ENV{OLD_TEXT}, $ENV{NEW_TEXT});
    exit 3 if $old eq "";
    my ($count, $at) = (0, -1);
    for (my $p = index($s, $old); $p >= 0; $p = index($s, $old, $p + 1)) { $count++; $at = $p; }
    exit 3 if $count != 1;
    exit 0 if $ENV{MODE} eq "check";
    substr($s, $at, length($old)) = $new;
    open(my $w, ">", $ARGV[0]) or exit 4; print $w $s; close $w or exit 4;
  ' "$file"
}

if ((list_only)); then
  stale_count=0
  for i in "${selected[@]}"; do
    mark=""
    if ! replace_text "$i" "$root/${files[$i]}" check; then mark="  [STALE]"; stale_count=$((stale_count + 1)); fi
    printf '%-38s %-32s %s%s\n' "${ids[$i]}" "${files[$i]}" "${whats[$i]}" "$mark"
    if ((list_only == 2)); then
      printf -- '--- old\n%s\n+++ new\n%s\n\n' "${olds[$i]}" "${news[$i]}"
    fi
  done
  echo "${#selected[@]} mistakes, $stale_count stale"
  ((stale_count == 0))
  exit
fi

# --- the scratch tree and its build --------------------------------------------

current_file=""  # the scratch file a mistake is applied to, restored on exit
restore_current() {
  if [[ -n "$current_file" && -f "$current_file.orig" ]]; then
    mv -f "$current_file.orig" "$current_file"
    touch "$current_file"  # newer than the mistaken object: rebuilt next time
  fi
  current_file=""
}
trap 'restore_current' EXIT
trap 'restore_current; echo; echo "mutation-check: interrupted" >&2; exit 130' INT TERM

started=$(date +%s)
mkdir -p "$scratch"
# Copy the tree's files (tracked, and new ones not ignored) where they differ,
# so that unchanged files keep their objects.
echo "Copying the tree to $scratch"
(cd "$root" && git ls-files -co --exclude-standard -z) | while IFS= read -r -d '' f; do
  [[ -f "$root/$f" ]] || continue
  if ! cmp -s "$root/$f" "$scratch/$f" 2>/dev/null; then
    mkdir -p "$(dirname "$scratch/$f")"
    cp "$root/$f" "$scratch/$f"
  fi
done

build="$scratch/build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$scratch" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WINDOW=OFF \
    -DFLASHWRIGHT_WERROR=OFF "${launcher[@]}" >"$scratch/configure.log" 2>&1 ||
    { echo "mutation-check: configuring failed, see $scratch/configure.log" >&2; exit 1; }
fi

build_targets() {  # targets...; output in $scratch/build.log
  cmake --build "$build" -j "$jobs" --target "$@" >"$scratch/build.log" 2>&1
}

test_terminal="$build/tests/terminal/test_terminal"
test_app="$build/tests/app/test_app"
# A "tests:" of "test_NAME:FILTER" runs tests/NAME/test_NAME with FILTER;
# any other is a filter of test_terminal, or a filter's name.
test_program() {  # spec
  if [[ $1 == test_*:* ]]; then local p=${1%%:*}; echo "$build/tests/${p#test_}/$p"; else echo "$test_terminal"; fi
}
test_pattern() {  # spec
  if [[ $1 == test_*:* ]]; then echo "${1#*:}"; else echo "${filters[$1]:-$1}"; fi
}
# The test programs the selected mistakes name beside test_terminal.
other_programs=()
for i in "${selected[@]}"; do
  if [[ ${tests[$i]} == test_*:* ]]; then other_programs+=("${tests[$i]%%:*}"); fi
done
# The end-to-end run: flashwright, silent, against fwsim serving a TM7.
e2e_filter='Runs/FlashwrightSilentTest.EndsWithTheDocumentedStatus/Success'

# Runs one test program; prints what caught the mistake, or nothing.
# Returns 0 when the tests passed. A test that fails but passes in one of
# two runs alone fails by timing, not by the mistake: it is left out and the
# rest run again (noted in $scratch/flaky.log).
run_tests() {  # program filter
  local program=$1 filter=$2 out="$scratch/test.log" status failed attempt
  for attempt in 1 2 3; do
    timeout "$test_timeout" "$program" --gtest_filter="$filter" --gtest_fail_fast --gtest_brief=1 >"$out" 2>&1
    status=$?
    ((status == 0)) && return 0
    if ((status == 124)); then
      echo "$(basename "$program") timed out after ${test_timeout}s"
      return 1
    fi
    failed=$(grep -m1 '^\[  FAILED  \]' "$out" | sed 's/^\[  FAILED  \] //; s/, where .*//; s/ (.*//')
    if [[ -z "$failed" ]]; then
      echo "$(basename "$program") ended with status $status"
      return 1
    fi
    if ! timeout "$test_timeout" "$program" --gtest_filter="$failed" >/dev/null 2>&1 &&
      ! timeout "$test_timeout" "$program" --gtest_filter="$failed" >/dev/null 2>&1; then
      echo "$(basename "$program"): $failed"
      return 1
    fi
    echo "$failed failed once and passed alone: left out" >>"$scratch/flaky.log"
    if [[ "$filter" == *-* ]]; then filter+=":$failed"; else filter+="-$failed"; fi
  done
  echo "$(basename "$program"): tests that fail only now and then ($scratch/flaky.log)"
  return 1
}

echo "Building the unchanged tree"
if ! build_targets test_terminal test_app "${other_programs[@]}"; then
  echo "mutation-check: the unchanged tree does not build, see $scratch/build.log" >&2
  exit 1
fi
# Every filter must pass on the unchanged tree, or a failure proves nothing.
declare -A checked=()
for i in "${selected[@]}"; do
  spec=${tests[$i]}
  pattern=$(test_pattern "$spec")
  [[ -n "${checked[$spec]:-}" ]] && continue
  checked[$spec]=1
  if ! why=$(run_tests "$(test_program "$spec")" "$pattern"); then
    echo "mutation-check: the unchanged tree fails its tests ($why), see $scratch/test.log" >&2
    exit 1
  fi
done
if ! why=$(run_tests "$test_app" "$e2e_filter"); then
  echo "mutation-check: the unchanged tree fails the end-to-end test ($why), see $scratch/test.log" >&2
  exit 1
fi

# --- the mistakes -------------------------------------------------------------

caught=0 survived=0 stale=0 broken=0
survivors=()
total=${#selected[@]}
k=0
for i in "${selected[@]}"; do
  k=$((k + 1))
  id=${ids[$i]}
  target="$scratch/${files[$i]}"
  printf '[%2d/%d] %-38s ' "$k" "$total" "$id"
  if [[ ! -f "$target" ]]; then
    echo "STALE (no file ${files[$i]})"
    stale=$((stale + 1)); survivors+=("$id (stale)")
    continue
  fi
  cp -p "$target" "$target.orig"
  current_file=$target
  replace_text "$i" "$target"
  applied=$?
  if ((applied != 0)); then
    restore_current
    echo "STALE (the old text is not in ${files[$i]} exactly once)"
    stale=$((stale + 1)); survivors+=("$id (stale)")
    continue
  fi
  spec=${tests[$i]}
  program=$(test_program "$spec")
  if ! build_targets test_terminal flashwright "$(basename "$program")"; then
    restore_current
    echo "BUILD FAILED (see $scratch/build.log)"
    broken=$((broken + 1)); survivors+=("$id (build failed)")
    continue
  fi
  pattern=$(test_pattern "$spec")
  if why=$(run_tests "$program" "$pattern") && why=$(run_tests "$test_app" "$e2e_filter"); then
    echo "SURVIVED  ${whats[$i]}"
    survived=$((survived + 1)); survivors+=("$id")
  else
    echo "caught    $why"
    caught=$((caught + 1))
  fi
  restore_current
done

# The scratch tree as it was, so that its objects match its sources.
build_targets test_terminal flashwright || true

elapsed=$(($(date +%s) - started))
echo
echo "Caught $caught of $total mistakes in $((elapsed / 60)) min $((elapsed % 60)) s" \
  "(survived $survived, stale $stale, did not build $broken)."
if ((${#survivors[@]})); then
  printf '  not caught: %s\n' "${survivors[@]}"
  exit 1
fi
exit 0
