# Sourced by scripts/wine-run.sh and ./dev: the project's private Wine prefix and the display
# session its Windows programs run in.
#
# The prefix lives in ${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/wine and is made once (wineboot -i).
# A session is one Xvfb display and one persistent wineserver, shared by every run that needs it
# at the same time (the Wine phase of ./dev test, or wine-run.sh without a DISPLAY): each run
# joins with its process id, and the last one to leave stops both. Their output goes to
# ${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/wine.log, never to the caller's output.
# Everything that changes the prefix or the session happens under one lock (fd 8).

tndl_wine_dir=${XDG_CACHE_HOME:-$HOME/.cache}/tandrel
tndl_wine_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tndl_wine_log=$tndl_wine_dir/wine.log
tndl_wine_session=$tndl_wine_dir/wine-session
export WINEPREFIX=$tndl_wine_dir/wine
export WINEARCH=win64
export WINEDEBUG=-all
# Wine maps Windows file names to Unix ones through the locale's character set; without a
# UTF-8 locale (a bare CI shell has none) names beyond ASCII cannot be created at all.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No Mono or Gecko install prompts; no debugger that waits when a program crashes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

tndl_wine_lock() {
  mkdir -p "$tndl_wine_dir"
  exec 8>"$tndl_wine_dir/wine.lock"
  flock 8
}

tndl_wine_unlock() {
  exec 8>&-
}

# Runs a Wine or X command in the background of the session: no terminal input, output to
# the log, and without the lock's descriptor (a process that kept it would hold the lock).
tndl_wine_quiet() {
  "$@" </dev/null >>"$tndl_wine_log" 2>&1 8>&-
}

# Makes the prefix if it is not complete. Call with the lock held and a DISPLAY.
tndl_wine_prepare_locked() {
  [ -f "$WINEPREFIX/.tandrel-ready" ] && return 0
  echo "wine: making the prefix $WINEPREFIX (once)" >&2
  rm -rf "$WINEPREFIX"
  if ! tndl_wine_quiet wineboot -i; then
    echo "wine: wineboot -i failed (see $tndl_wine_log)" >&2
    return 1
  fi
  # Let the server write the registry to disk. A persistent server of a running session
  # would not end, so the wait is bounded.
  tndl_wine_quiet timeout 60 wineserver -w || true
  touch "$WINEPREFIX/.tandrel-ready"
}

tndl_wine_alive() {  # pid name
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]
}

# Removes the users of the session that no longer run.
tndl_wine_prune_users() {
  local f
  for f in "$tndl_wine_session"/users/*; do
    [ -e "$f" ] || continue
    kill -0 "$(basename "$f")" 2>/dev/null || rm -f "$f"
  done
}

# Stops the session's wineserver (with every Wine process of the prefix) and its Xvfb.
# Call with the lock held.
tndl_wine_stop_locked() {
  local xpid i
  if [ -d "$WINEPREFIX" ]; then
    tndl_wine_quiet wineserver -k || true
    tndl_wine_quiet timeout 30 wineserver -w || true
  fi
  xpid=$(cat "$tndl_wine_session/xvfb.pid" 2>/dev/null || true)
  if tndl_wine_alive "$xpid" Xvfb; then
    kill "$xpid" 2>/dev/null || true
    for i in $(seq 50); do
      tndl_wine_alive "$xpid" Xvfb || break
      sleep 0.1
    done
    tndl_wine_alive "$xpid" Xvfb && kill -9 "$xpid" 2>/dev/null
  fi
  rm -rf "$tndl_wine_session"
}

# Starts the session's desktop holder: the test program $1 run with --tndl-hold-desktop (see
# src/tndl/proto/testing/run_tests.hpp), its output in the log, in a session of its own. Wine
# starts the desktop's process for the first program that uses the desktop, gives it that
# program's standard error and job, and keeps it while any program uses the desktop: started
# by a test program, ctest would wait for that program's output to close as long as any
# other test used the desktop, and the job that ends what a test program started would end
# the desktop under the others. Waits until the holder has the desktop, so that no test
# program starts first. Call with the lock held and the session's DISPLAY.
tndl_wine_hold_desktop_locked() {
  local program=$1 marks hpid i
  touch "$tndl_wine_session/desktop-tried"  # once per session, whether it takes it or not
  marks="Z:${tndl_wine_session//\//\\}"
  TNDL_RUN_MARKS=$marks setsid wine "$program" --tndl-hold-desktop </dev/null >>"$tndl_wine_log" 2>&1 8>&- &
  hpid=$!
  for i in $(seq 600); do
    [ -e "$tndl_wine_session/desktop-held" ] && return 0
    kill -0 "$hpid" 2>/dev/null || break
    sleep 0.1
  done
  echo "wine: $(basename "$program") did not take the session's desktop (see $tndl_wine_log);" \
    "the test programs start it themselves" >>"$tndl_wine_log"
  kill "$hpid" 2>/dev/null || true
}

# Joins the session as process $1 (starting it when none runs) and exports its DISPLAY.
tndl_wine_session_start() {
  local user=$1 xpid dfile i
  tndl_wine_lock
  tndl_wine_prune_users
  xpid=$(cat "$tndl_wine_session/xvfb.pid" 2>/dev/null || true)
  if ! tndl_wine_alive "$xpid" Xvfb; then
    tndl_wine_stop_locked  # leftovers of a run that was killed
    mkdir -p "$tndl_wine_session/users"
    dfile=$tndl_wine_session/display
    : >"$dfile"
    echo "--- session start $(date -Is)" >>"$tndl_wine_log"
    # In a session of its own, so that a signal to the caller's process group (a timeout)
    # does not end the display of the other users.
    setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$dfile" </dev/null \
      >>"$tndl_wine_log" 2>&1 8>&- &
    xpid=$!
    for i in $(seq 100); do
      [ -s "$dfile" ] && break
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.1
    done
    if [ ! -s "$dfile" ]; then
      kill "$xpid" 2>/dev/null || true
      tndl_wine_unlock
      echo "wine: Xvfb did not start (see $tndl_wine_log)" >&2
      return 1
    fi
    echo "$xpid" >"$tndl_wine_session/xvfb.pid"
    export DISPLAY=:$(tr -d '[:space:]' <"$dfile")
    if ! tndl_wine_prepare_locked; then
      tndl_wine_stop_locked
      tndl_wine_unlock
      return 1
    fi
    # Every socket of a Windows program is made by the wineserver, so the session's server
    # runs in a network namespace of its own where one can be made: the fixed ports of the
    # test instances are then free whatever else runs on the machine. A server still running
    # (the one that made the prefix, when its wait above ran out) would be taken in its place,
    # outside the namespace, and end soon after: it is stopped first.
    tndl_wine_quiet wineserver -k || true
    tndl_wine_quiet timeout 30 wineserver -w || true
    tndl_wine_quiet "$tndl_wine_scripts/netns-run.sh" wineserver -p
    tndl_wine_quiet wineboot  # starts the prefix's services now, with their output in the log
  fi
  export DISPLAY=:$(tr -d '[:space:]' <"$tndl_wine_session/display")
  touch "$tndl_wine_session/users/$user"
  tndl_wine_unlock
}

# Has the test program $1 hold the desktop of the session whose DISPLAY this is, when nothing
# has tried yet (once per session).
tndl_wine_hold_desktop() {
  local display
  tndl_wine_lock
  display=$( { tr -d '[:space:]' <"$tndl_wine_session/display"; } 2>/dev/null || true)
  if [ -n "$display" ] && [ "${DISPLAY:-}" = ":$display" ] && [ ! -e "$tndl_wine_session/desktop-tried" ]; then
    tndl_wine_hold_desktop_locked "$1"
  fi
  tndl_wine_unlock
}

# Leaves the session as process $1; the last user stops it.
tndl_wine_session_stop() {
  local user=$1
  tndl_wine_lock
  rm -f "$tndl_wine_session/users/$user"
  tndl_wine_prune_users
  if [ -z "$(ls -A "$tndl_wine_session/users" 2>/dev/null)" ]; then
    tndl_wine_stop_locked
    echo "--- session stop $(date -Is)" >>"$tndl_wine_log"
  fi
  tndl_wine_unlock
}

# Makes the prefix when a DISPLAY is given from outside (no session of ours).
tndl_wine_prepare() {
  tndl_wine_lock
  tndl_wine_prepare_locked || { tndl_wine_unlock; return 1; }
  tndl_wine_unlock
}
