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

# A test program leaves marks in this folder when its main() runs and when it ends on its own
# (see src/tndl/proto/testing/run_tests.cpp): an end without them is told below, since a
# program that could not start or was killed says nothing itself.
marks=$(mktemp -d "${TMPDIR:-/tmp}/tndl-run.XXXXXX") || exit 1
export TNDL_RUN_MARKS="Z:${marks//\//\\}"
session=0
finish() {
  rm -rf "$marks"
  if [ "$session" = 1 ]; then tndl_wine_session_stop $$; fi
}
trap finish EXIT

# Says why the program ended when it did not end well and did not say so itself: killed by a
# signal, or a test program that ended before its main() ran or before it was done.
tell_end() {  # rc program
  local rc=$1 name why=""
  name=$(basename "$2")
  [ "$rc" = 0 ] && return 0
  if [ "$rc" -gt 128 ]; then
    why="it was killed by the signal $(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
    [ "$rc" = 137 ] && why="$why, from outside (wineserver -k, the kernel's OOM killer)"
  fi
  case "$name" in
    *-test.exe)
      [ -e "$marks/ended" ] && return 0
      if [ -z "$why" ]; then
        if [ -e "$marks/started" ]; then
          why="it crashed or another program ended it (TerminateProcess)"
        else
          why="it could not be started (the loader, a DLL it needs, memory) or it ended while loading"
        fi
      fi
      if [ -e "$marks/started" ]; then
        why=" before its tests were done: $why"
      else
        why=" before its main() ran: $why"
      fi
      ;;
    *)
      [ -n "$why" ] || return 0
      why=": $why"
      ;;
  esac
  echo "wine-run: $name ended with exit code $rc$why" >&2
}

if [ -n "${DISPLAY:-}" ]; then
  tndl_wine_prepare || exit 1
else
  tndl_wine_session_start $$ || exit 1
  session=1
fi
case "$(basename "$1")" in
  *-test.exe) tndl_wine_hold_desktop "$1" ;;
esac
# In the background, so that a TERM (a timeout) reaches the program at once.
wine "$@" <&0 &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' INT TERM
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break  # else a signal interrupted the wait
done
tell_end "$rc" "$1"
exit $rc
