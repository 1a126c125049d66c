#!/usr/bin/env bash
# Runs the Windows host test of Mivra.dll under wine and exits with its
# status.  Usage: run_wine_tests.sh [BUILD_DIR]  (default: build/windows,
# built with `cmake --preset windows && cmake --build --preset windows`).
#
# The wine prefix lives in the build folder and is made afresh for every run
# (wineboot, a few seconds), so that the relay program's self-installation
# starts on a machine that never saw it; no display is needed and the Mono
# and Gecko installers are kept from asking.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/windows}" && pwd)"
exe="$build/tests/mivra_windows_host_test.exe"
for f in "$exe" "$build/tests/Mivra.dll" "$build/tests/QZSCSI.EXE"; do
  if [ ! -f "$f" ]; then
    echo "missing $f: build the windows preset first" >&2
    exit 2
  fi
done

export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ -d "$WINEPREFIX" ]; then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
echo "creating the wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wineboot did not create $WINEPREFIX" >&2
  exit 2
fi

status=0
wine "$exe" || status=$?
# The test leaves no service running; should one be left after a failure,
# the prefix's processes are ended rather than waited for without end.
if ! timeout 60 wineserver -w; then
  echo "wine processes still running after the test: ended" >&2
  wineserver -k || true
  status=1
fi
exit "$status"
