#!/usr/bin/env bash
# Runs a Windows program under Wine: ctest's emulator for the windows
# preset. The Wine prefix is WINEPREFIX when set (scripts/test-windows.sh
# makes one per test run), else one of this user's kept in the temporary
# folder. Wine's own messages stay off, so output is the program's alone.
set -euo pipefail
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/telvane-wine-$(id -u)}
exec "$wine" "$@"
