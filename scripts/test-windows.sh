#!/usr/bin/env bash
# The Windows stage of the tests (scripts/test.sh runs it after the Linux
# suites): builds the Windows service with mingw-w64 (scripts/build-windows.sh,
# into $WIN_BUILD_DIR, default build-windows/), then, in a fresh Wine prefix
# with one wineserver kept running for the whole stage, runs its unit tests
# under Wine, then the integration test of tests/wine/ (built with the Linux
# tests into $BUILD_DIR, default build/), which installs the service with its
# installer, drives it and uninstalls it (COURIO_WINE_INTEGRATION=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-windows}
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$WIN_BUILD_DIR scripts/build-windows.sh

export WINEPREFIX=$(cd "$WIN_BUILD_DIR" && pwd)/wineprefix
export WINEDEBUG=-all WINEARCH=win64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# One server for every Wine process of the stage: each would otherwise start
# (and wait out) its own.
"$wineserver" -p
# Wine shuts its services down (a system shutdown) whenever no other Windows
# process runs, and starting them again races with the next command: a
# console waiting for a line keeps the session up from the first moment to
# the last. Its input is a FIFO held open here; closing it ends the console.
keeper_fifo="$WINEPREFIX.keeper"
rm -f "$keeper_fifo"
mkfifo "$keeper_fifo"
scripts/wine-run.sh cmd /c "set /p line=" <"$keeper_fifo" >/dev/null 2>&1 &
exec 9>"$keeper_fifo"
cleanup() {
  exec 9>&-
  "$wineserver" -k 2>/dev/null || true
  rm -f "$keeper_fifo"
}
trap cleanup EXIT
scripts/wine-run.sh cmd /c exit  # waits until the new prefix is set up

win_dir=$(cd "$WIN_BUILD_DIR" && pwd)
(cd "$WIN_BUILD_DIR" && ctest --output-on-failure -j2 --timeout 300)
# The installed service under Wine (tests/wine/); its output has the time the
# stop took.
if [ "${COURIO_WINE_INTEGRATION:-1}" != 0 ]; then
  if [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
    echo "No Linux build in $BUILD_DIR for tests/wine/: run scripts/build.sh first, or COURIO_WINE_INTEGRATION=0" >&2
    exit 1
  fi
  (cd "$BUILD_DIR" && COURIO_WINDOWS_BUILD_DIR="$win_dir" ctest -V --timeout 900 -L wine)
fi
