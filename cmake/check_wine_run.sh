#!/usr/bin/env bash
# The check that scripts/wine-run.sh says why a program ended when the program could not say
# it itself, run as the test tree/wine_run. A stand-in for wine plays each kind of end: a
# program that could not start, one that crashed or was ended by another program in the
# middle of its tests, one killed by a signal, and ends that need no word.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# Nothing a check started outlives it, also when one fails.
trap 'pkill -f -- "$work/" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cache/tandrel/wine"
touch "$work/cache/tandrel/wine/.tandrel-ready"
cat >"$work/bin/wine" <<'WINE'
#!/usr/bin/env bash
# Plays FAKE_WINE: marks to leave (started, ended) and how to end (exit N, or kill). With
# FAKE_FIRST_END, the first try (counted in FAKE_TRIES) prints FAKE_FIRST_SAYS and ends so
# before leaving any mark, as a program that Wine could not start.
marks=${TNDL_RUN_MARKS#Z:}
marks=${marks//\\//}
echo try >>"$FAKE_TRIES"
if [ -n "${FAKE_FIRST_END:-}" ] && [ "$(wc -l <"$FAKE_TRIES")" = 1 ]; then
  echo "$FAKE_FIRST_SAYS" >&2
  exit "$FAKE_FIRST_END"
fi
for mark in ${FAKE_MARKS:-}; do touch "$marks/$mark"; done
case $FAKE_END in
  kill) kill -KILL $$ ;;
  *) exit "$FAKE_END" ;;
esac
WINE
chmod +x "$work/bin/wine"

failed=0
# program, marks, end, exit code, what standard error must hold ("" for nothing), and the
# number of tries (1 when not given); FIRST_END and FIRST_SAYS, when set, play a first try
# that Wine could not start
check() {
  local program=$1 marks=$2 end=$3 want_rc=$4 want=$5 want_tries=${6:-1} err rc tries
  : >"$work/tries"
  err=$(PATH="$work/bin:$PATH" XDG_CACHE_HOME="$work/cache" DISPLAY=:99 FAKE_MARKS="$marks" FAKE_END="$end" \
    FAKE_TRIES="$work/tries" FAKE_FIRST_END="${FIRST_END:-}" FAKE_FIRST_SAYS="${FIRST_SAYS:-}" \
    "$root/scripts/wine-run.sh" "$program" 2>&1 >/dev/null)
  rc=$?
  tries=$(wc -l <"$work/tries")
  if [ "$tries" != "$want_tries" ]; then
    echo "FAIL: $program ($marks, $end): started $tries times, not $want_tries"
    failed=1
  fi
  if [ "$rc" != "$want_rc" ]; then
    echo "FAIL: $program ($marks, $end): exit code $rc, not $want_rc"
    failed=1
  fi
  if [ -z "$want" ] && [ -n "$err" ]; then
    echo "FAIL: $program ($marks, $end): said \"$err\", expected nothing"
    failed=1
  elif [ -n "$want" ] && [[ "$err" != *"$want"* ]]; then
    echo "FAIL: $program ($marks, $end): said \"$err\", expected \"$want\""
    failed=1
  fi
}

check bin/x-test.exe "" 53 53 "wine-run: x-test.exe ended with exit code 53 before its main() ran: it could not be started" 2
check bin/x-test.exe "started" 5 5 "wine-run: x-test.exe ended with exit code 5 before its tests were done: it crashed or another program ended it"
check bin/x-test.exe "started" 99 99 "before its tests were done"
check bin/x-test.exe "" kill 137 "wine-run: x-test.exe ended with exit code 137 before its main() ran: it was killed by the signal KILL, from outside"
check bin/x-test.exe "started ended" 1 1 ""
check bin/x-test.exe "started ended" 0 0 ""
check bin/tandrel.exe "" 2 2 ""
check bin/tandrel.exe "" kill 137 "wine-run: tandrel.exe ended with exit code 137: it was killed by the signal KILL"

# A test program that Wine could not start is started once more, and the output tells the
# first try's exit code and what Wine printed; one that started is never run again.
retry="wine-run: x-test.exe ended with exit code 3 before its main() ran (Wine could not start it); starting it once more. Wine printed: wine: could not load kernel32.dll"
FIRST_END=3 FIRST_SAYS="wine: could not load kernel32.dll" check bin/x-test.exe "started ended" 0 0 "$retry" 2
FIRST_END=3 FIRST_SAYS="wine: could not load kernel32.dll" check bin/x-test.exe "started" 7 7 "$retry" 2
FIRST_END=3 FIRST_SAYS="wine: could not load kernel32.dll" check bin/x-test.exe "" 4 4 "$retry" 2
FIRST_END=1 FIRST_SAYS="" check bin/x-test.exe "started ended" 0 0 \
  "wine-run: x-test.exe ended with exit code 1 before its main() ran (Wine could not start it); starting it once more. Wine printed: (nothing)" 2
FIRST_END=3 FIRST_SAYS="wine: could not load kernel32.dll" check bin/tandrel.exe "" 0 3 "wine: could not load kernel32.dll" 1

# The session's desktop holder. Stand-ins for Xvfb and the Wine server let a session start
# here; the stand-in for wine plays the holder (--tndl-hold-desktop) and tells whether the
# desktop was held when a program ran.
session_work=$work/session
mkdir -p "$session_work/bin" "$session_work/cache/tandrel/wine"
touch "$session_work/cache/tandrel/wine/.tandrel-ready"
# The stand-in display tells its number and then waits as a process named Xvfb, the name by
# which the session knows that its display still runs and ends it when it stops.
mkdir -p "$session_work/wait"
ln -s "$(command -v sleep)" "$session_work/wait/Xvfb"
cat >"$session_work/bin/Xvfb" <<'XVFB'
#!/usr/bin/env bash
echo 99 >&3
exec 3>&-
exec "$(dirname "$0")/../wait/Xvfb" 600
XVFB
printf '#!/bin/sh\nexit 0\n' >"$session_work/bin/wineserver"
cp "$session_work/bin/wineserver" "$session_work/bin/wineboot"
cat >"$session_work/bin/wine" <<'WINE'
#!/usr/bin/env bash
session=$XDG_CACHE_HOME/tandrel/wine-session
if [ "${2:-}" = --tndl-hold-desktop ]; then
  echo "the holder speaks" >&2
  echo "holder $(basename "$1")" >>"$EVENTS"
  echo $$ >>"$HOLDERS"
  [ "$FAKE_HOLD" = take ] || exit 1
  marks=${TNDL_RUN_MARKS#Z:}
  touch "${marks//\\//}/desktop-held"
  while :; do sleep 1; done
fi
if [ -e "$session/desktop-held" ]; then held=held; else held=free; fi
echo "$(basename "$1") desktop $held" >>"$EVENTS"
marks=${TNDL_RUN_MARKS#Z:}
touch "${marks//\\//}/started" "${marks//\\//}/ended"
exit 0
WINE
chmod +x "$session_work/bin/"*

# hold (take or fail), then the programs run one after another in one session; the events
# expected, and what the log must hold ("" for nothing)
check_session() {
  local hold=$1 programs=$2 want=$3 want_log=$4 events rc err p
  : >"$session_work/events"
  : >"$session_work/holders"
  rm -f "$session_work/cache/tandrel/wine.log"
  err=$(
    export PATH="$session_work/bin:$PATH" XDG_CACHE_HOME="$session_work/cache" FAKE_HOLD=$hold \
      EVENTS="$session_work/events" HOLDERS="$session_work/holders"
    unset DISPLAY
    . "$root/scripts/wine-env.sh"
    tndl_wine_session_start $BASHPID || exit 1
    for p in $programs; do
      # Bounded: a holder that kept the caller's output would hold up this capture.
      timeout 20 "$root/scripts/wine-run.sh" "bin/$p" 2>&1 || echo "$p: exit code $?"
    done
    tndl_wine_session_stop $BASHPID
  )
  rc=$?
  while read -r p; do kill "$p" 2>/dev/null; done <"$session_work/holders"
  events=$(tr '\n' ';' <"$session_work/events")
  if [ "$rc" != 0 ] || [ -n "$err" ]; then
    echo "FAIL: session ($hold: $programs): exit code $rc, said \"$err\""
    failed=1
  fi
  if [ "$events" != "$want" ]; then
    echo "FAIL: session ($hold: $programs): \"$events\", not \"$want\""
    failed=1
  fi
  if pgrep -f -- "$session_work/.*Xvfb" >/dev/null; then
    echo "FAIL: session ($hold: $programs): its display lives on after the session stopped"
    pkill -f -- "$session_work/.*Xvfb"
    failed=1
  fi
  if [ -n "$want_log" ] && ! grep -qF "$want_log" "$session_work/cache/tandrel/wine.log"; then
    echo "FAIL: session ($hold: $programs): the log lacks \"$want_log\""
    failed=1
  fi
}

check_session take "x-test.exe y-test.exe" "holder x-test.exe;x-test.exe desktop held;y-test.exe desktop held;" \
  "the holder speaks"
check_session take "tandrel.exe x-test.exe" "tandrel.exe desktop free;holder x-test.exe;x-test.exe desktop held;" ""
check_session fail "x-test.exe y-test.exe" "holder x-test.exe;x-test.exe desktop free;y-test.exe desktop free;" \
  "x-test.exe did not take the session's desktop"
exit $failed
