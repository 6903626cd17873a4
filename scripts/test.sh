#!/usr/bin/env bash
# Builds Flashwright and runs every test: the mutation list checked against
# the sources, the normal build with the cases a superuser cannot meet run
# again without privileges, every command of README.md and docs/
# (scripts/check-docs.sh), its Debian package (run from the package
# unpacked, scripts/package-test.sh), each fuzz target for 30 s
# (scripts/fuzz.sh, built with clang), the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests
# under ThreadSanitizer. Each build has its own folder. The dialog window's tests start a virtual X
# server of their own (scripts/with-xvfb.sh), so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

# A mistake of the mutation list whose old text the source no longer holds
# would never be tried: the list must match the tree (seconds, nothing built).
echo "=== the mutation list"
if ! mutations=$(scripts/mutation-check.sh --list); then
  grep -F '[STALE]' <<<"$mutations" || printf '%s\n' "$mutations"
  echo "test: the mistakes above no longer match their source; mend scripts/mutations.txt" >&2
  exit 1
fi
tail -n 1 <<<"$mutations"

run_build() {  # folder, ctest filter args, cmake args...
  local dir=$1; shift
  local filter=$1; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DFLASHWRIGHT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # shellcheck disable=SC2086
  $runner ctest --test-dir "$dir" --output-on-failure -j"$jobs" $filter
}

runner=

run_build build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHWRIGHT_WINDOW=ON
scripts/unprivileged-tests.sh build
scripts/check-docs.sh
scripts/package-test.sh build
scripts/fuzz.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan "" -DCMAKE_BUILD_TYPE=Debug -DFLASHWRIGHT_SANITIZE=address -DFLASHWRIGHT_BENCH=OFF \
  -DFLASHWRIGHT_WINDOW=ON
# ThreadSanitizer of this compiler cannot map its shadow memory on kernels
# with wide address-space randomisation: run its tests without randomisation.
# Its tests are listed at test time, so listing runs under the same wrapper.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  runner="setarch $(uname -m) -R"
else
  echo "note: setarch -R is not available here (it needs the personality call);" \
    "the ThreadSanitizer tests run with the kernel's address-space randomisation" \
    "and may fail to map their shadow memory on kernels with wide randomisation"
fi
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  run_build build-tsan "-R Concurrency" -DCMAKE_BUILD_TYPE=Debug -DFLASHWRIGHT_SANITIZE=thread -DFLASHWRIGHT_BENCH=OFF \
  -DFLASHWRIGHT_WINDOW=OFF
echo "All tests passed."
