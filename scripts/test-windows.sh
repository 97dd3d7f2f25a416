#!/bin/sh
# Runs the Windows build's tests (build-windows/, made by scripts/build-windows.sh)
# under Wine, headless, on the host's OpenCL: Wine's opencl.dll hands the calls
# to the Linux ICD loader and so to PoCL. One wineserver is kept alive for the
# whole ctest run: started per test, Wine costs seconds and once in a while
# fails to connect to a server that is just shutting down.
set -eu
cd "$(dirname "$0")/.."
out="$(pwd)/build-windows"
PATH="/usr/lib/wine:$PATH"
WINEPREFIX="$out/wine"
WINEDEBUG=-all
# No window system and no Mono or Gecko installers asked for.
WINEDLLOVERRIDES="mscoree,mshtml="
DISPLAY=
export PATH WINEPREFIX WINEDEBUG WINEDLLOVERRIDES DISPLAY
mkdir -p "$WINEPREFIX"
# A server left by an interrupted run of this prefix would hold its programs.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
trap 'wineserver -k || true' EXIT
wine64 cmd /c exit >/dev/null 2>&1
# A test that fails is run once more: once in a few hundred starts Wine ends a
# program before main with no output at all. A real failure fails twice. A
# test that hangs is ended after ten minutes.
(cd "$out" && ctest --output-on-failure --repeat until-pass:2 --timeout 600 -j"${TOLVAN_TEST_JOBS:-$(nproc)}" "$@")
