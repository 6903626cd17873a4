#!/usr/bin/env bash
# Installs the Debian packages Flashwright needs to build and test, if missing.
set -euo pipefail
# The dialog window: the toolkit, a virtual X server for its tests, a window
# manager and the image tools for the screenshot script. The package: the
# manual pages' generator, what cpack needs to find the package's
# dependencies (file, dpkg-dev), lintian, and man to read the pages. The
# fleet report: archives and its database (libarchive, SQLite, found through
# pkg-config), sqlite3 to query it, and Chromium, in which its tests open the
# report's web page.
packages=(g++ cmake make git pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libwxgtk3.2-dev xvfb x11-apps matchbox-window-manager imagemagick fonts-urw-base35
  help2man file dpkg-dev lintian man-db
  libarchive-dev libsqlite3-dev sqlite3 chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
