#!/bin/sh
# Runs a Windows test program under Wine, in the prefix named first, quietly
# and without the engines Wine would offer to install; then waits for Wine's
# server to end, so that the prefix is at rest when the next test mounts a
# copy-on-write view of it. Usage: under_wine.sh PREFIX PROGRAM [ARGUMENT...]
prefix=$1
shift
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# A server that ends as soon as its last program does; one left running
# keeps its own setting.
wineserver -p0 2>/dev/null
wine "$@"
status=$?
wineserver -w
exit $status
