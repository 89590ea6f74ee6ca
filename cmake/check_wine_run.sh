#!/usr/bin/env bash
# The check that scripts/wine-run.sh says why a program ended when the program could not say
# it itself, run as the test tree/wine_run. A stand-in for wine plays each kind of end: a
# program that could not start, one that crashed or was ended by another program in the
# middle of its tests, one killed by a signal, and ends that need no word.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cache/tandrel/wine"
touch "$work/cache/tandrel/wine/.tandrel-ready"
cat >"$work/bin/wine" <<'WINE'
#!/usr/bin/env bash
# Plays FAKE_WINE: marks to leave (started, ended) and how to end (exit N, or kill).
marks=${TNDL_RUN_MARKS#Z:}
marks=${marks//\\//}
for mark in ${FAKE_MARKS:-}; do touch "$marks/$mark"; done
case $FAKE_END in
  kill) kill -KILL $$ ;;
  *) exit "$FAKE_END" ;;
esac
WINE
chmod +x "$work/bin/wine"

failed=0
# program, marks, end, exit code, what standard error must hold ("" for nothing)
check() {
  local program=$1 marks=$2 end=$3 want_rc=$4 want=$5 err rc
  err=$(PATH="$work/bin:$PATH" XDG_CACHE_HOME="$work/cache" DISPLAY=:99 FAKE_MARKS="$marks" FAKE_END="$end" \
    "$root/scripts/wine-run.sh" "$program" 2>&1 >/dev/null)
  rc=$?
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

check bin/x-test.exe "" 53 53 "wine-run: x-test.exe ended with exit code 53 before its main() ran: it could not be started"
check bin/x-test.exe "started" 5 5 "wine-run: x-test.exe ended with exit code 5 before its tests were done: it crashed or another program ended it"
check bin/x-test.exe "started" 99 99 "before its tests were done"
check bin/x-test.exe "" kill 137 "wine-run: x-test.exe ended with exit code 137 before its main() ran: it was killed by the signal KILL, from outside"
check bin/x-test.exe "started ended" 1 1 ""
check bin/x-test.exe "started ended" 0 0 ""
check bin/tandrel.exe "" 2 2 ""
check bin/tandrel.exe "" kill 137 "wine-run: tandrel.exe ended with exit code 137: it was killed by the signal KILL"
exit $failed
