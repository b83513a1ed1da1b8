#!/usr/bin/env bash
# Runs a Windows program under Wine: ctest's emulator for the windows
# preset. The Wine prefix is WINEPREFIX when set (scripts/test-windows.sh
# makes one per test run), else a new one for this program alone, made with
# mktemp (never a path another user could make first) and removed after.
# Wine's own messages stay off, so output is the program's alone.
set -euo pipefail
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
if [ -n "${WINEPREFIX:-}" ]; then
  exec "$wine" "$@"
fi

wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/telvane-wine.XXXXXX")
export WINEPREFIX
# Ends this prefix's Wine server and whatever still runs in it, then the prefix.
trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
# No Mono or Gecko to offer, so that no installer prompt stalls a headless
# first boot.
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine" wineboot -i >/dev/null 2>&1
status=0
"$wine" "$@" || status=$?
exit "$status"
