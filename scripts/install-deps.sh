#!/usr/bin/env bash
# Installs the Debian packages Flashwright needs for a purpose, if missing:
#   scripts/install-deps.sh [--build] [--test] [--package] [--screenshot]
# --build       the programs (the compiler, cmake, the toolkit of the dialog
#               window): what scripts/demo.sh needs
# --package     also the Debian package: the manual pages' generator and what
#               cpack needs to find the package's dependencies (file, dpkg-dev)
# --screenshot  also the picture of the dialog: a virtual X server, a window
#               manager for the caption, the screen grabber and image tools,
#               and the fonts the dialog is drawn with
# --test        everything scripts/test.sh needs: the above, the test and
#               benchmark libraries, lintian and man (the package's check)
# Several purposes add up; none given means --test (every purpose).
set -euo pipefail
# The fleet report reads archives and keeps a database: libarchive and SQLite,
# found through pkg-config; SHA-256 and the manifest's Ed25519 signature come
# from OpenSSL's libcrypto (libssl-dev). fwflash --station watches the serial
# adapters through udev (libudev; without it, the folder of serial devices).
# JSON text is read with simdjson, and with nlohmann's JSON library where it
# must say where a text goes wrong.
build=(g++ cmake make git pkg-config libwxgtk3.2-dev libarchive-dev libsqlite3-dev libssl-dev libudev-dev
  libsimdjson-dev nlohmann-json3-dev)
package=(help2man file dpkg-dev)
screenshot=(xvfb x11-apps matchbox-window-manager imagemagick fonts-urw-base35)
# The window tests run on the virtual X server with the same fonts.
# The fuzz targets: clang and its sanitizer and libFuzzer runtimes.
# The report's tests: sqlite3 to query its database, Chromium, in which
# they open the report's web page, and zlib to read its screenshot. The
# manifest's page makes its keys with the openssl command (the docs check
# runs it).
test=(libgtest-dev libgmock-dev libbenchmark-dev xvfb matchbox-window-manager fonts-urw-base35 lintian man-db
  clang libclang-rt-14-dev sqlite3 chromium zlib1g-dev openssl)

(($#)) || set -- --test
packages=("${build[@]}")
for purpose in "$@"; do
  case $purpose in
    --build) ;;
    --package) packages+=("${package[@]}") ;;
    --screenshot) packages+=("${screenshot[@]}") ;;
    --test) packages+=("${package[@]}" "${screenshot[@]}" "${test[@]}") ;;
    *) echo "install-deps.sh: unknown purpose $purpose (--build, --test, --package or --screenshot)" >&2; exit 64 ;;
  esac
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  # Only what is asked for: no recommended packages, nothing upgraded that
  # is not needed.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}"
fi
