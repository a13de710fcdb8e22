#!/bin/sh
# Starts or stops the wine session that the tests under wine share.
#   wine_session.sh start WINE PREFIX EXE   creates the prefix if needed, starts
#                                           a wineserver that outlives each test
#                                           program, then prints EXE's version
#   wine_session.sh stop WINE PREFIX        ends that wineserver
# Without a running wineserver every wine process starts one, together with
# helper processes that inherit the process's standard streams and keep them
# open for seconds after it ended: a test reading to the end of the output
# would wait for them each time.
set -eu
action="$1"
wine="$2"
export WINEPREFIX="$3" WINEDEBUG=-all
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
case "$action" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left from an earlier prefix at the same path would serve this
    # one with that prefix's state.
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -p900 </dev/null >/dev/null 2>&1
    # The helpers start here, on streams that nobody waits on.
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
    exec "$wine" "$4" -version </dev/null
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
