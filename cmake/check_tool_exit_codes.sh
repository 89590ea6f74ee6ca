#!/usr/bin/env bash
# The check that every tool role of tandrel.exe ends with its own exit code, every time, run
# under Wine as the test app/tool_exit_codes: a script that pushes updates, or runs any other
# tool, reads that code. Each role goes to an address where nothing answers and fails with 1;
# a tool that ended while a thread it started was still at work crashed now and then
# instead (a signal, which only the process's own exit status shows).
#
#   cmake/check_tool_exit_codes.sh PATH/TO/tandrel.exe
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$1
. "$root/scripts/wine-env.sh"
if [ -n "${DISPLAY:-}" ]; then
  tndl_wine_prepare || exit 1
else
  tndl_wine_session_start $$ || exit 1
  trap 'tndl_wine_session_stop $$' EXIT
fi
work=$(mktemp -d)
echo "a file" >"$work/a.txt"
win() { echo "Z:${1//\//\\}"; }
key=ABCD-EFGH-JKMN-PQRS
# Port 9 of loopback: nothing takes connections there.
roles=(
  "--push-update 127.0.0.1:9"
  "--modes 127.0.0.1:9 0"
  "--send 127.0.0.1:9 $(win "$work/a.txt")"
  "--view 127.0.0.1:9 notes --seconds 1"
  "--probe 127.0.0.1:9"
  "--dnd-helper 1 0123456789abcdef0123456789abcdef 0"
)
failed=0
for round in 1 2 3 4; do
  for role in "${roles[@]}"; do
    # shellcheck disable=SC2086
    wine "$exe" $role --join "$key" --config-dir "$(win "$work/tools")" </dev/null >/dev/null 2>"$work/err"
    rc=$?
    if [ "$rc" != 1 ]; then
      echo "FAIL: tandrel.exe $role (round $round): exit code $rc, not 1; it wrote: $(cat "$work/err")"
      failed=1
    elif grep -q "wine client error" "$work/err"; then
      echo "FAIL: tandrel.exe $role (round $round): a thread was still talking to Wine at the end: $(cat "$work/err")"
      failed=1
    fi
  done
done
rm -rf "$work"
exit $failed
