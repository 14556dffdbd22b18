#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet: the test programs of
# the Windows build (CMAKE_CROSSCOMPILING_EMULATOR) and the Windows stage of
# the tests. $WINEPREFIX names the Wine prefix (scripts/test-windows.sh sets
# one inside the build folder).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export DISPLAY=
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine
exec "$wine" "$@"
