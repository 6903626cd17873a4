#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang in build-fuzz (libFuzzer,
# ASan + UBSan) and runs each for a while on a copy of its seed corpus, then
# over the inputs that once failed (tests/fuzz/regressions/NAME). The seed
# corpus in the tree is left as it is unless --merge is given.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: scripts/fuzz.sh [--seconds N] [--merge] [NAME...]
Builds the fuzz targets with clang in build-fuzz and runs each NAME (default:
every tests/fuzz/NAME_fuzz.cpp) for N seconds (default 30) on a copy of
tests/fuzz/corpus/NAME, then over tests/fuzz/regressions/NAME.
  --seconds N   how long each target runs
  --merge       add the inputs that reach new code to tests/fuzz/corpus/NAME
An input that fails is kept in build-fuzz/failures/NAME/, with the command
that replays it. Exit status: 0 when no target failed, 1 when one did, 64 for
a usage error.
EOF
}

seconds=30
merge=0
names=()
while (($#)); do
  case $1 in
    --seconds)
      seconds=${2:-}
      shift $(($# >= 2 ? 2 : 1))
      ;;
    --seconds=*)
      seconds=${1#--seconds=}
      shift
      ;;
    --merge) merge=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1 (see --help)" >&2; exit 64 ;;
    *) names+=("$1"); shift ;;
  esac
done

if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: --seconds needs a whole number of seconds above 0, not '$seconds'" >&2
  exit 64
fi

known=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=${source##*/}
  known+=("${name%_fuzz.cpp}")
done
if ((${#names[@]} == 0)); then
  names=("${known[@]}")
fi
for name in "${names[@]}"; do
  if [[ ! -f tests/fuzz/${name}_fuzz.cpp ]]; then
    echo "fuzz.sh: no fuzz target '$name' (targets: ${known[*]})" >&2
    exit 64
  fi
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is not installed (scripts/install-deps.sh installs it with libclang-rt-14-dev)" >&2
  exit 1
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "=== build-fuzz"
# Only the libraries the targets link are built: no window, tests or benchmarks.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DFLASHWRIGHT_FUZZ=ON -DFLASHWRIGHT_WERROR=ON -DFLASHWRIGHT_TESTS=OFF -DFLASHWRIGHT_BENCH=OFF \
  -DFLASHWRIGHT_WINDOW=OFF -DFLASHWRIGHT_MAN_PAGES=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${names[@]/%/_fuzz}"

# The targets write their scratch files in a folder of their own, in memory
# where the machine has it (the tree the sysfs target lays out is rewritten
# for every input).
scratch_parent=build-fuzz
[[ -d /dev/shm && -w /dev/shm ]] && scratch_parent=/dev/shm
scratch=$(mktemp -d "$scratch_parent/flashwright-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
summary=()
for name in "${names[@]}"; do
  binary=build-fuzz/fuzz/${name}_fuzz
  seeds=tests/fuzz/corpus/$name
  regressions=tests/fuzz/regressions/$name
  work=build-fuzz/corpus/$name
  failures=build-fuzz/failures/$name
  log=build-fuzz/logs/$name.log
  rm -rf "$work"
  mkdir -p "$work" "$failures" "${log%/*}"
  [[ -d $seeds ]] && cp -r "$seeds/." "$work/"
  seed_count=$(find "$work" -type f | wc -l)
  echo "=== $name: $seconds s on $seed_count seed inputs"
  mkdir -p "$scratch/$name"
  status=0
  TMPDIR=$scratch/$name "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$failures/" "$work" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$work" -type f | wc -l)
  if ((status != 0)); then
    input=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
    tail -n 40 "$log"
    echo "$name: FAILED after ${executions:-?} executions; the input is ${input:-in $failures}"
    echo "  replay it: $binary ${input:-$failures/<file>}"
    echo "  keep it:   cp ${input:-$failures/<file>} $regressions/ (and fix what it shows)"
    failed+=("$name")
    summary+=("$name: FAILED after ${executions:-?} executions")
    continue
  fi
  if ((merge)); then
    mkdir -p "$seeds"
    TMPDIR=$scratch/$name "$binary" -merge=1 "$seeds" "$work" >>"$log" 2>&1
  fi
  replayed=0
  if [[ -d $regressions ]] && compgen -G "$regressions/*" >/dev/null; then
    replayed=$(find "$regressions" -type f | wc -l)
    if ! TMPDIR=$scratch/$name "$binary" "$regressions"/* >>"$log" 2>&1; then
      tail -n 40 "$log"
      echo "$name: a regression input fails again; replay them: $binary $regressions/*"
      failed+=("$name")
      summary+=("$name: a regression input fails again")
      continue
    fi
  fi
  line="$name: $executions executions in $seconds s, corpus $seed_count -> $found inputs,"
  line+=" $replayed regression inputs passed"
  summary+=("$line")
  echo "$line"
done

echo "=== fuzz summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
