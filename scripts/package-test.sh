#!/usr/bin/env bash
# Builds the Debian package in a configured build folder, checks it with
# lintian (any error fails), checks that `cmake --install` installs what the
# package holds, and runs the programs from the package unpacked into a
# scratch folder, with the repository and the build folder out of reach:
# --version, the manual page and a bad option of each program, the bash
# completion, and a silent upgrade of a served simulated terminal (fwsim
# serve, fwsample and flashwright, all from the package).
#   scripts/package-test.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build}" && pwd)

fail() { printf 'package-test: FAILED: %s\n' "$*" >&2; exit 1; }
step() { printf '=== %s\n' "$*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "$build is not a configured build folder"
deb="$build/package/flashwright_${version}_$(dpkg --print-architecture).deb"

step "Building the package"
rm -f "$build"/package/*.deb
cmake --build "$build" --target package >/dev/null
[[ -f $deb ]] || fail "cpack made no $deb"
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Section

step "lintian"
lintian --fail-on error "$deb" ||
  fail "lintian reports errors on the package"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/pkg"

step "cmake --install installs what the package holds"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
diff <(cd "$scratch/pkg/usr" && find . | sort) <(cd "$scratch/prefix" && find . | sort) ||
  fail "cmake --install and the package differ"

step "No path into the repository or the build folder in the package"
if grep -rlaF -e "$repo" -e "$build" "$scratch/pkg"; then
  fail "the files above name $repo or $build"
fi

# The checks that run from the unpacked package, as a user who has only the
# package: their own folder, PATH to the package's bin/, a clean environment.
cat >"$scratch/installed-test.sh" <<'INNER'
set -euo pipefail
scratch=$1
version=$2
usr=$scratch/pkg/usr
cd "$scratch"
fail() { printf 'package-test: FAILED: %s\n' "$*" >&2; exit 1; }
step() { printf '=== %s\n' "$*"; }

step "Each program: --version, its manual page, a bad option"
programs=$(ls "$usr/bin")
for program in $programs; do
  [[ $(command -v "$program") == "$usr/bin/$program" ]] || fail "$program is not the package's"
  line=$("$program" --version)
  [[ $line == "$program $version"* ]] || fail "$program --version says '$line'"
  page=$usr/share/man/man1/$program.1.gz
  [[ -f $page ]] || fail "no manual page for $program"
  MANWIDTH=80 man --warnings -l "$page" >man.txt 2>man.err || fail "man -l $page failed: $(cat man.err)"
  [[ ! -s man.err ]] || fail "man -l $page warns: $(cat man.err)"
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES EXAMPLES "SEE ALSO" FLASHWRIGHT_ROOT \
    flwright.log KPXResults.xml registry.reg; do
    grep -q "$section" man.txt || fail "the manual page of $program has no $section"
  done
  grep -qi "exit status" man.txt || fail "the manual page of $program tells no exit status"
  set +e
  "$program" --no-such-option >/dev/null 2>&1
  status=$?
  set -e
  [[ $status -eq 64 ]] || fail "$program --no-such-option exited with $status, not 64"
  printf '  %-28s man page ok, bad option 64\n' "$line"
done

step "Bash completion"
complete_words() {  # the words bash completion offers for the command line "$*"
  bash -c 'source "$1"/share/bash-completion/completions/"$2"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _flashwright; echo "${COMPREPLY[*]}"' _ "$usr" "$@"
}
expect_completion() {  # expected words, then the command line
  local expected=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$expected" ]] || fail "completing '$*' gives '$got', not '$expected'"
  printf '  %-32s -> %s\n' "$*" "$got"
}
expect_completion "root engine serve stop power install uninstall" fwsim ""
expect_completion "--help --version" fwsim --
expect_completion "--profile" fwsim serve --prof
expect_completion "tm7-qa71 tm7-qe86" fwsim serve --profile tm7-q
expect_completion "QA71 QB32 QC53 QE86 QF27 auto" fwflash --engine ""
expect_completion "qa71" fwflash --engine qa7
expect_completion "" fwflash --repl
expect_completion "--replay" fwsim engine --repl
expect_completion "--detach" fwsim serve --det
expect_completion "QE86" fwsim install --engine QE
expect_completion "--console" flashwright --con
expect_completion "--version" fwstatus --v
expect_completion "--fail-on-failed" fwreport --fail
for engine in QA71 QB32 QC53 QE86 QF27; do
  fwflash --help | grep -q "$engine" || fail "fwflash --help does not list the engine $engine"
done

step "The user's pages, where --help points"
doc=$usr/share/doc/flashwright
for page in program.md bench.md setup.md simulator.md install.md; do
  [[ -f $doc/$page ]] || fail "the package holds no $doc/$page"
done
grep -q '+SECONDS DIR BYTES' "$doc/bench.md" || fail "bench.md in the package does not tell the recording's format"
fwflash --help | grep -q '/usr/share/doc/flashwright/' || fail "fwflash --help does not point at the user's pages"
echo "  $(cd "$doc" && echo *.md)"

step "fwsim root links the device root's program to the package's flashwright"
fwsim root --root "$scratch/plain" >/dev/null
[[ $(readlink "$scratch/plain/Windows/Flashwright.exe") == "$usr/bin/flashwright" ]] ||
  fail "Windows/Flashwright.exe links to $(readlink "$scratch/plain/Windows/Flashwright.exe")"

step "A silent upgrade of a served simulated TM7 terminal"
export FLASHWRIGHT_ROOT=$scratch/device
fwsim serve --profile tm7-qa71 >serve.log 2>&1 &
serve=$!
for _ in $(seq 100); do
  grep -qx ready serve.log && break
  kill -0 "$serve" 2>/dev/null || { cat serve.log; fail "fwsim serve did not start"; }
  sleep 0.1
done
grep -qx ready serve.log || { cat serve.log; fail "fwsim serve did not report ready"; }
fwsample --driver "$FLASHWRIGHT_ROOT/My Documents/QA71drv.bin" --image "$FLASHWRIGHT_ROOT/My Documents/QA71.bin"
set +e
flashwright --console 's;b\My Documents\QA71.bin;a\My Documents\QA71drv.bin' >flashwright.log 2>&1
status=$?
set -e
for _ in $(seq 50); do
  grep -q "warm boot" serve.log && break
  sleep 0.1
done
kill -TERM "$serve"
wait "$serve" || true
[[ $status -eq 0 ]] || { cat flashwright.log serve.log; fail "flashwright exited with $status"; }
grep -q "warm boot" serve.log || { cat serve.log; fail "the terminal was not warm-booted"; }
tail -n 4 flashwright.log
INNER

step "Running from the package"
run_installed=(env -i HOME="$scratch/home" PATH="$scratch/pkg/usr/bin:/usr/bin:/bin" LANG=C.UTF-8
  bash "$scratch/installed-test.sh" "$scratch" "$version")
mkdir -p "$scratch/home" "$scratch/probe"
if unshare --mount mount -t tmpfs -o size=1m none "$scratch/probe" 2>/dev/null; then
  # A mount namespace of its own, in which empty folders cover the
  # repository and the build folder.
  unshare --mount bash -c 'mount -t tmpfs -o size=1m none "$1" && mount -t tmpfs -o size=1m none "$2" && shift 2 &&
    cd / && exec "$@"' _ "$build" "$repo" "${run_installed[@]}"
else
  echo "note: no mount namespace here (it needs root): the repository stays visible," \
    "but no file of the package names it"
  (cd "$scratch" && "${run_installed[@]}")
fi
echo "Package test passed: $deb"
