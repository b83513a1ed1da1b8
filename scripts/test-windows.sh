#!/usr/bin/env bash
# Builds the Windows targets with Debian's MinGW-w64 cross compiler (the
# windows preset, in build-windows) and runs their tests under Wine, in a
# Wine prefix of this run's own that goes with it. Installs the packages it
# needs when they are missing, as scripts/test.sh does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/lib/packages.sh
. scripts/lib/packages.sh
need_packages test-windows cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest

prefix=$(mktemp -d "${TMPDIR:-/tmp}/telvane-wine.XXXXXX")
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
cleanup() {
  # Ends this prefix's Wine server and whatever still runs in it.
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all

# The prefix is made before the tests, with no Mono or Gecko to offer, so
# that no installer prompt stalls a headless first boot.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine" wineboot -i >/dev/null 2>&1

cmake --preset windows
cmake --build --preset windows
ctest --test-dir build-windows --output-on-failure --timeout 600
