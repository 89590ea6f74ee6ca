#!/usr/bin/env bash
# The check that scripts/wine-run.sh says why a program ended when the program could not say
# it itself, run as the test tree/wine_run. A stand-in for wine plays each kind of end: a
# program that could not start, one that crashed or was ended by another program in the
# middle of its tests, one killed by a signal, and ends that need no word.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The runner's settings come from the check's cases alone: a developer who set one for the Wine
# tests of ./dev test (TNDL_WINE_SESSIONS, say) runs this check with it too.
unset TNDL_WINE_SESSIONS TNDL_WINE_DESKTOP TNDL_WINE_NET_DIR TNDL_WINE_LEAK_LOOKS WINEPREFIX \
  CTEST_RESOURCE_GROUP_COUNT CTEST_RESOURCE_GROUP_0 CTEST_RESOURCE_GROUP_0_WINE_DESKTOP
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
printf '#!/bin/sh\nexit 0\n' >"$session_work/bin/wineboot"
# The stand-in server notes each start of a persistent one when SERVER_STARTS is set.
cat >"$session_work/bin/wineserver" <<'SERVER'
#!/bin/sh
if [ "$1" = -p ] && [ -n "${SERVER_STARTS:-}" ]; then echo start >>"$SERVER_STARTS"; fi
exit 0
SERVER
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
if [ "$1" = reg ]; then
  echo "reg $2 $5 $7" >>"$EVENTS"  # the value set: add Managed N
  exit 0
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

# A session's windows are Wine's own (no window manager runs there): set before any program.
started="reg add Managed N;"
check_session take "x-test.exe y-test.exe" "${started}holder x-test.exe;x-test.exe desktop held;y-test.exe desktop held;" \
  "the holder speaks"
check_session take "tandrel.exe x-test.exe" "${started}tandrel.exe desktop free;holder x-test.exe;x-test.exe desktop held;" ""
check_session fail "x-test.exe y-test.exe" "${started}holder x-test.exe;x-test.exe desktop free;y-test.exe desktop free;" \
  "x-test.exe did not take the session's desktop"
# The ports of the test instances that the session's server holds, read from a stand-in for
# its /proc/PID/net: bound UDP sockets and listening TCP ones there, nothing else. file (udp
# or tcp), a row of its table, and the ports expected.
check_held() {
  local file=$1 row=$2 want=$3 got
  rm -rf "$work/net"
  mkdir -p "$work/net"
  printf '  sl  local_address rem_address   st tx_queue rx_queue\n%s\n' "$row" >"$work/net/$file"
  got=$(TNDL_WINE_NET_DIR="$work/net" XDG_CACHE_HOME="$work/cache" bash -c '. "$1/scripts/wine-env.sh"; tndl_wine_held_ports' sh "$root" | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAIL: held ports ($file: $row): \"$got\", not \"$want\""
    failed=1
  fi
}
check_held udp "   3: 0100007F:B8ED 00000000:0000 07 00000000:00000000" "47341/udp "
check_held udp "   3: 0100007F:B8ED 0100007F:9C40 01 00000000:00000000" "47341/udp "  # connected
check_held tcp "   0: 00000000:B8E2 00000000:0000 0A 00000000:00000000" "47330/tcp "
check_held tcp "   0: 0100007F:B8E2 0100007F:9C40 06 00000000:00000000" ""  # a closed connection's wait
check_held tcp "   0: 0100007F:B8E2 0100007F:9C40 01 00000000:00000000" ""  # a connection, not a listener
check_held udp "   3: 00000000:14E9 00000000:0000 07 00000000:00000000" ""  # not a port of the instances
check_held udp "   3: 00000000:B8C0 00000000:0000 07 00000000:00000000" ""  # 47296, below them
check_held udp6 "   5: 00000000000000000000000001000000:B8EC 00000000000000000000000000000000:0000 07 00000000:00000000" \
  "47340/udp "
# A table of many rows: only the listener among the closed connections' waits, once.
check_held tcp "$(for i in 1 2 3; do echo "   $i: 0100007F:B8E5 0100007F:9C4$i 06 00000000:00000000"; done
  echo "   4: 00000000:B8E5 00000000:0000 0A 00000000:00000000"
  echo "   5: 00000000:B8E5 00000000:0000 0A 00000000:00000000")" "47333/tcp "

# A test that had the desktop, and so the only right to those ports, ended with one of them
# still held in its session's server: the server starts again, and the desktop is held again,
# before any other program runs; with nothing held, nothing starts again. With `beside`,
# another program of the session runs on for a while after the test, and the server starts
# again only once it has ended.
check_renew() {
  local row=$1 want=$2 beside=${3:-} starts err events want_events
  : >"$session_work/events"
  : >"$session_work/holders"
  rm -rf "$session_work/net" "$session_work/cache/tandrel/wine.log"
  mkdir -p "$session_work/net"
  printf '  sl  local_address rem_address   st tx_queue rx_queue\n%s\n' "$row" >"$session_work/net/udp"
  err=$(
    export PATH="$session_work/bin:$PATH" XDG_CACHE_HOME="$session_work/cache" FAKE_HOLD=take \
      EVENTS="$session_work/events" HOLDERS="$session_work/holders" SERVER_STARTS="$session_work/starts" \
      TNDL_WINE_NET_DIR="$session_work/net" TNDL_WINE_LEAK_LOOKS=1 TNDL_WINE_SESSIONS=1 TNDL_WINE_DESKTOP=1
    unset DISPLAY
    . "$root/scripts/wine-env.sh"
    tndl_wine_session_start $BASHPID || exit 1
    : >"$SERVER_STARTS"  # the session's own start is not counted
    if [ -n "$beside" ]; then
      # Ends a moment after the test's program ran, however slowly a loaded machine runs it
      # (a fixed 3 s ended it first there), and after 120 s at the latest.
      (
        for ((i = 0; i < 1200; i++)); do
          grep -qF "x-test.exe desktop held" "$EVENTS" && break
          sleep 0.1
        done
        sleep 1
        echo "beside ended" >>"$EVENTS"
      ) &
      mkdir -p "$tndl_wine_session/running"
      touch "$tndl_wine_session/running/$!"
    fi
    # Bounded, generously: a loaded machine runs these stand-ins slowly.
    timeout 120 "$root/scripts/wine-run.sh" bin/x-test.exe 2>&1 || echo "x-test.exe: exit code $?"
    timeout 120 "$root/scripts/wine-run.sh" bin/tandrel.exe 2>&1 || echo "tandrel.exe: exit code $?"
    tndl_wine_session_stop $BASHPID
  )
  while read -r p; do kill "$p" 2>/dev/null; done <"$session_work/holders"
  starts=$(wc -l <"$session_work/starts")
  events=$(tr '\n' ';' <"$session_work/events")
  want_events="${started}holder x-test.exe;x-test.exe desktop held;"
  local said="wine-run: after x-test.exe, the session's Wine server still held ports of the test instances (47341/udp) for a program that is gone: it starts again"
  if [ "$want" = again ]; then
    [ "$starts" = 1 ] || { echo "FAIL: renew ($row): the server started $starts times after the test, not once"; failed=1; }
    [ -z "$beside" ] || want_events="${want_events}beside ended;"
    want_events="${want_events}${started}holder x-test.exe;"
    if [ "$err" != "$said" ] || ! grep -qF "$said" "$session_work/cache/tandrel/wine.log"; then
      echo "FAIL: renew ($row): said \"$err\", expected \"$said\" there and in the log"
      failed=1
    fi
  else
    [ "$starts" = 0 ] || { echo "FAIL: renew ($row): the server started again"; failed=1; }
    [ -z "$err" ] || { echo "FAIL: renew ($row): said \"$err\", expected nothing"; failed=1; }
  fi
  want_events="${want_events}tandrel.exe desktop held;"
  if [ "$events" != "$want_events" ]; then
    echo "FAIL: renew ($row): \"$events\", not \"$want_events\""
    failed=1
  fi
}
check_renew "   3: 0100007F:B8ED 00000000:0000 07 00000000:00000000" again
check_renew "   3: 0100007F:B8ED 00000000:0000 07 00000000:00000000" again beside
check_renew "   3: 00000000:14E9 00000000:0000 07 00000000:00000000" kept

# Several sessions (./dev test): the session a test's program takes, the desktop that only one
# test of a session has at a time, and the copies of the first prefix.
multi=$work/multi
mkdir -p "$multi/cache/tandrel"
# pick: sessions, users per session (a list), allocation ("" for none); the session expected
check_pick() {
  local count=$1 users=$2 given=$3 want=$4 got i n u
  rm -rf "$multi/cache/tandrel/"wine-session*
  i=0
  for n in $users; do
    (
      export XDG_CACHE_HOME=$multi/cache
      . "$root/scripts/wine-env.sh"
      tndl_wine_use "$i"
      mkdir -p "$tndl_wine_session/users"
      for ((u = 0; u < n; u++)); do touch "$tndl_wine_session/users/$((1000 + u))"; done
    )
    i=$((i + 1))
  done
  got=$(
    export XDG_CACHE_HOME=$multi/cache
    unset CTEST_RESOURCE_GROUP_0 CTEST_RESOURCE_GROUP_0_WINE_DESKTOP
    if [ -n "$given" ]; then
      export CTEST_RESOURCE_GROUP_COUNT=1 CTEST_RESOURCE_GROUP_0=wine_desktop CTEST_RESOURCE_GROUP_0_WINE_DESKTOP=$given
    fi
    . "$root/scripts/wine-env.sh"
    tndl_wine_session_pick "$count"
  )
  if [ "$got" != "$want" ]; then
    echo "FAIL: pick of $count sessions (users $users, given \"$given\"): session $got, not $want"
    failed=1
  fi
}
check_pick 4 "3 1 2 5" "" 1
check_pick 4 "0 0 0 0" "" 0
check_pick 3 "2 2 0" "" 2
check_pick 4 "0 0 0 0" "id:3,slots:1" 3
check_pick 4 "0 9 9 9" "id:2,slots:1" 2
check_pick 2 "4 0" "id:7,slots:1" 1  # an id beyond the sessions: the least used
check_pick 1 "" "" 0
# A session whose server is to start again is taken only when every one is.
renewing_pick() {
  local count=$1 renewing=$2 want=$3 i got sleeper
  rm -rf "$multi/cache/tandrel/"wine-session*
  sleep 600 &
  sleeper=$!
  for i in $renewing; do
    (
      export XDG_CACHE_HOME=$multi/cache
      . "$root/scripts/wine-env.sh"
      tndl_wine_use "$i"
      mkdir -p "$tndl_wine_session"
      echo "$sleeper" >"$tndl_wine_session/renewing"
    )
  done
  got=$(
    export XDG_CACHE_HOME=$multi/cache
    unset CTEST_RESOURCE_GROUP_0 CTEST_RESOURCE_GROUP_0_WINE_DESKTOP
    . "$root/scripts/wine-env.sh"
    tndl_wine_session_pick "$count"
  )
  kill "$sleeper"
  if [ "$got" != "$want" ]; then
    echo "FAIL: pick of $count sessions with sessions $renewing starting their servers again: session $got, not $want"
    failed=1
  fi
}
renewing_pick 3 "0" 1
renewing_pick 3 "0 1" 2
renewing_pick 2 "0 1" 0

# desktop: two programs that take the desktop of one session run one after the other, of two
# sessions side by side; each writes when it begins and ends, and ends once the other has begun
# (or after 3 s, as the first of one session must). Only the order of begins and ends is
# compared: which of two programs side by side begins or ends first is the machine's to choose,
# and a loaded machine chooses either.
check_desktop() {
  local first=$1 second=$2 want=$3 events
  : >"$multi/events"
  for s in "$first" "$second"; do
    (
      export XDG_CACHE_HOME=$multi/cache
      . "$root/scripts/wine-env.sh"
      tndl_wine_use "$s"
      tndl_wine_desktop_take
      echo "begin $s" >>"$multi/events"
      for ((i = 0; i < 30; i++)); do
        [ "$(grep -c '^begin' "$multi/events")" -lt 2 ] || break
        sleep 0.1
      done
      echo "end $s" >>"$multi/events"
    ) &
    sleep 0.1
  done
  wait
  events=$(sed 's/ .*//' "$multi/events" | tr '\n' ';')
  if [ "$events" != "$want" ]; then
    echo "FAIL: desktops of sessions $first and $second: \"$events\", not \"$want\""
    failed=1
  fi
}
check_desktop 1 1 "begin;end;begin;end;"
check_desktop 0 2 "begin;begin;end;end;"

# copies: session 2's prefix is a copy of the first, made when missing or when the first was
# made anew since, kept otherwise; a copy that fails leaves no prefix behind
copy_session() {
  (
    export XDG_CACHE_HOME=$multi/cache
    . "$root/scripts/wine-env.sh"
    tndl_wine_use 2
    tndl_wine_lock
    tndl_wine_prepare_locked
  )
}
base=$multi/cache/tandrel/wine
copy=$multi/cache/tandrel/wine-2
mkdir -p "$base/drive_c"
# copy_step STAMP KEY WANT WHY: the first prefix made with the ready mark STAMP (when given)
# and the registry KEY (when given), a session's copy then taken; the copy's registry must hold
# WANT, else WHY fails
copy_step() {
  local stamp=$1 key=$2 want=$3 why=$4
  [ -z "$stamp" ] || echo "$stamp" >"$base/.tandrel-ready"
  [ -z "$key" ] || echo "$key" >"$base/system.reg"
  copy_session 2>/dev/null
  if [ "$(cat "$copy/system.reg" 2>/dev/null)" != "$want" ] ||
    [ "$(cat "$copy/.tandrel-ready" 2>/dev/null)" != "$(cat "$base/.tandrel-ready")" ]; then
    echo "FAIL: copies: $why"
    failed=1
  fi
}
copy_step first "a key" "a key" "no copy of the first prefix was made"
echo "a test's key" >"$copy/system.reg"
copy_step "" "" "a test's key" "a copy of the first prefix as it is was made again"
copy_step second "a new key" "a new key" "the copy of a first prefix made anew was kept"
echo third >"$base/.tandrel-ready"
mkdir -p "$multi/badcp"
# A copy cut short: it leaves part of the prefix and fails.
printf '#!/bin/sh\nmkdir -p "$3/drive_c"\nexit 1\n' >"$multi/badcp/cp"
chmod +x "$multi/badcp/cp"
err=$(PATH="$multi/badcp:$PATH" copy_session 2>&1) && { echo "FAIL: copies: a copy that failed was reported made"; failed=1; }
if [ -e "$copy" ] || [ -e "$copy.new" ]; then
  echo "FAIL: copies: a copy that failed left a prefix behind"
  failed=1
fi
[[ $err == *"the prefix could not be copied to $copy"* ]] || { echo "FAIL: copies: said \"$err\""; failed=1; }

exit $failed
