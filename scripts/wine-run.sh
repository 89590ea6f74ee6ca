#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix and exits with its exit
# code. It is the emulator of the Windows build (CMAKE_CROSSCOMPILING_EMULATOR), so ctest runs
# each Windows test through it.
#
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
#
# The prefix is made once (wineboot -i, under a lock, as ctest runs tests in parallel). When
# DISPLAY is not set, the program runs in the project's Xvfb session (started when none runs,
# stopped by the last program that leaves it); see scripts/wine-env.sh.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
  exit 2
fi

. "$(dirname "$0")/wine-env.sh"

if [ -n "${DISPLAY:-}" ]; then
  tndl_wine_prepare || exit 1
  exec wine "$@"  # a timeout of ctest then ends the program itself
fi

tndl_wine_session_start $$ || exit 1
trap 'tndl_wine_session_stop $$' EXIT
# In the background, so that a TERM (a timeout) reaches the program at once.
wine "$@" <&0 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break  # else a signal interrupted the wait
done
exit $rc
