#!/usr/bin/env bash
# The cases a superuser cannot meet (a read-only "My Documents" or device
# root, a port without permission) skip themselves when run as root, as CI
# runs the tests. Run as root, this runs them again without the superuser's
# privileges: in a user namespace of their own (the same user, who keeps
# reading and writing what it owns, but no longer passes by permissions), or
# else as the user nobody. Each must run and pass there; a skip fails.
#   scripts/unprivileged-tests.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# The ctest names of the cases (a pattern).
cases='ReadOnlyMyDocuments|ReadOnlyDeviceRoot|PortWithoutPermissionIsNamedAsSuch'

if [[ $(id -u) -ne 0 ]]; then
  echo "unprivileged-tests: not root, so the normal run has run them"
  exit 0
fi
if unshare --user true 2>/dev/null; then
  without=(unshare --user)
elif setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
  without=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
else
  echo "unprivileged-tests: neither a user namespace (unshare --user) nor setpriv is allowed here" >&2
  exit 1
fi
echo "=== without privileges (${without[*]}): $cases"
out=$("${without[@]}" ctest --test-dir "$build" --output-on-failure --no-tests=error -R "$cases" 2>&1) || {
  printf '%s\n' "$out"
  exit 1
}
printf '%s\n' "$out" | grep -E '^ *[0-9]+/[0-9]+ Test'
if grep -q 'Skipped' <<<"$out"; then
  echo "unprivileged-tests: a case skipped itself without privileges" >&2
  exit 1
fi
