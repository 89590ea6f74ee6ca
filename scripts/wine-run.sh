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

here=${0%/*}
[ "$here" != "$0" ] || here=.
. "$here/wine-env.sh"
program_name=${1##*/}

# A test program leaves marks in this folder when its main() runs and when it ends on its own
# (see src/tndl/proto/testing/run_tests.cpp): an end without them is told below, since a
# program that could not start or was killed says nothing itself.
marks=$(mktemp -d "${TMPDIR:-/tmp}/tndl-run.XXXXXX") || exit 1
export TNDL_RUN_MARKS="Z:${marks//\//\\}"
session=0
finish() {
  rm -rf "$marks" "$marks.first-err" "$marks.err-pipe"
  if [ "$session" = 1 ]; then
    tndl_wine_program_end $$
    tndl_wine_session_stop $$
  fi
}
trap finish EXIT

# Says why the program ended when it did not end well and did not say so itself: killed by a
# signal, or a test program that ended before its main() ran or before it was done.
tell_end() {  # rc program
  local rc=$1 name=${2##*/} why=""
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

if [[ ${TNDL_WINE_SESSIONS:-} =~ ^[1-9][0-9]*$ ]]; then
  # One of the sessions ./dev test started (joined here, so that it outlives no program).
  tndl_wine_use "$(tndl_wine_session_pick "$TNDL_WINE_SESSIONS")"
  tndl_wine_session_start $$ || exit 1
  session=1
elif [ -n "${DISPLAY:-}" ]; then
  tndl_wine_prepare || exit 1
else
  tndl_wine_session_start $$ || exit 1
  session=1
fi
case "$program_name" in
  *-test.exe) tndl_wine_hold_desktop "$1" ;;
esac
# A test that uses the desktop or the instance ports (marked so by its registration) has the
# session's desktop to itself while it runs.
if [ "${TNDL_WINE_DESKTOP:-}" = 1 ]; then
  tndl_wine_desktop_take
fi
# A test program that Wine could not start (it ended before its main() left the start mark,
# and nothing from outside ended it) says nothing about the code: the same executable runs its
# other modules before and after. It is started once more, and the output says so with the
# first try's exit code and what Wine printed then. A test program that started is never run
# again, whatever its end: its failure is the test's.
stopped=0
first_err=$marks.first-err
tee_pid=""
run_once() {  # tee_to: a file that keeps a copy of what Wine and the program print on stderr
  local tee_to=$1
  shift
  if [ -e "$marks/started" ] || [ -e "$marks/ended" ]; then rm -f "$marks"/started "$marks"/ended; fi
  tee_pid_now=""
  # In the background, so that a TERM (a timeout) reaches the program at once.
  if [ -n "$tee_to" ]; then
    if [ -e "$marks.err-pipe" ]; then rm -f "$marks.err-pipe"; fi
    mkfifo "$marks.err-pipe"
    tee "$tee_to" <"$marks.err-pipe" >&2 7>&- &
    tee_pid_now=$!
    wine "$@" <&0 2>"$marks.err-pipe" 7>&- &
  else
    wine "$@" <&0 7>&- &
  fi
  child=$!
  trap 'stopped=1; kill -TERM "$child" 2>/dev/null' INT TERM
  while :; do
    wait "$child"
    rc=$?
    kill -0 "$child" 2>/dev/null || break  # else a signal interrupted the wait
  done
  trap - INT TERM
  tee_pid=$tee_pid_now
}
# Whether the try that just ended is one that Wine could not start: no start mark, and neither
# this script (a timeout) nor a KILL, TERM or HUP from outside ended it.
not_started() {
  [ "$rc" != 0 ] && [ ! -e "$marks/started" ] && [ "$stopped" = 0 ] || return 1
  case $rc in 129 | 130 | 137 | 143) return 1 ;; esac
  # The copy of what it printed is whole once every writer closed the pipe (bounded: a
  # process left behind may hold it longer).
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 "$tee_pid" 2>/dev/null || break
    sleep 0.1
  done
  return 0
}
is_test=0
case "$program_name" in
  *-test.exe) is_test=1 ;;
esac
# Counted among the session's running programs from here (after the desktop: a program that
# waits for it runs nothing yet).
if [ "$session" = 1 ]; then tndl_wine_program_begin $$; fi
if [ "$is_test" = 1 ]; then
  run_once "$first_err" "$@"
  if not_started; then
    printed=$(head -c 2000 "$first_err" 2>/dev/null | tr -d '\r')
    [ -n "$printed" ] || printed="(nothing)"
    echo "wine-run: $program_name ended with exit code $rc before its main() ran (Wine could not start it);" \
      "starting it once more. Wine printed: $printed" >&2
    run_once "" "$@"
  fi
else
  run_once "" "$@"
fi
tell_end "$rc" "$1"
# A process that Wine ends (a test's copy of the app, killed) just as one of its sockets has
# news may leave that socket held in the session's Wine server until the server ends: the
# port stays taken, and every later test of the session that needs it fails. The test that
# had the session's desktop had the only right to the fixed ports of the test instances, so
# any still held once its programs are gone is such a socket: the server starts again.
if [ "$session" = 1 ] && [ "$is_test" = 1 ] && [ "${TNDL_WINE_DESKTOP:-}" = 1 ]; then
  tndl_wine_program_end $$
  leaked=$(tndl_wine_leaked_ports)
  if [ -n "$leaked" ]; then
    said="wine-run: after $program_name, the session's Wine server still held ports of the test instances ($leaked) for a program that is gone"
    echo "$said: it starts again" | tee -a "$tndl_wine_log" >&2
    tndl_wine_session_renew "$1" ||
      echo "$said: it could not start again, as other programs of the session ran on for 10 minutes" | tee -a "$tndl_wine_log" >&2
  fi
fi
exit $rc
