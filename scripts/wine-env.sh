# Sourced by scripts/wine-run.sh and ./dev: the project's private Wine prefixes and the display
# sessions their Windows programs run in.
#
# The prefix lives in ${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/wine and is made once (wineboot -i).
# A session is one Xvfb display and one persistent wineserver, shared by every run that needs it
# at the same time (the Wine phase of ./dev test, or wine-run.sh without a DISPLAY): each run
# joins with its process id, and the last one to leave stops both. Their output goes to
# ${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/wine.log, never to the caller's output.
# Everything that changes a prefix or a session happens under that session's lock (fd 8).
#
# ./dev test runs several sessions side by side (TNDL_WINE_SESSIONS): session 0 is the one
# above, session N its own prefix wine-N (a copy of the first, made again when the first is
# made anew), display and wineserver, in a network namespace of its own where one can be made.
# Tests that use the desktop or the fixed ports of the test instances take a session's desktop
# for themselves (tndl_wine_desktop_take); the others run beside them in the least used one.
#
# wine-run.sh runs these for every test program, a dozen at once: what they do per run is
# done with the shell's own means (parameter expansion, read, globs, redirections) where one
# can, since every program started costs a process, and on a busy machine that was a third of
# the Wine tests' processor time.

tndl_wine_dir=${XDG_CACHE_HOME:-$HOME/.cache}/tandrel
tndl_wine_scripts=${BASH_SOURCE[0]%/*}
[ "$tndl_wine_scripts" != "${BASH_SOURCE[0]}" ] || tndl_wine_scripts=.
[[ $tndl_wine_scripts == /* ]] || tndl_wine_scripts=$PWD/$tndl_wine_scripts
tndl_wine_log=$tndl_wine_dir/wine.log
tndl_wine_base=$tndl_wine_dir/wine
export WINEARCH=win64
export WINEDEBUG=-all
# Wine maps Windows file names to Unix ones through the locale's character set; without a
# UTF-8 locale (a bare CI shell has none) names beyond ASCII cannot be created at all.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8* | *UTF8* | *utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# No Mono or Gecko install prompts; no debugger that waits when a program crashes; no menu
# builder, which Wine starts with each desktop and for each shortcut a test makes, to copy
# menus and file types into this machine's own desktop (it wrote them into the user's home).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
# Mesa's software renderer draws the windows' OpenGL frames on the virtual display. It starts a
# thread per core for each context, and for the small frames of the tests' windows those
# threads cost more than they draw: the main window's preview tests took 46 s of processor
# time, 19 s with one thread, in about the same time.
export LP_NUM_THREADS=${LP_NUM_THREADS:-1}

# Chooses session N (0 when none is given): its prefix, folder and lock.
tndl_wine_use() {
  tndl_wine_index=${1:-0}
  if [ "$tndl_wine_index" = 0 ]; then
    export WINEPREFIX=$tndl_wine_base
    tndl_wine_session=$tndl_wine_dir/wine-session
    tndl_wine_lock_file=$tndl_wine_dir/wine.lock
  else
    export WINEPREFIX=$tndl_wine_dir/wine-$tndl_wine_index
    tndl_wine_session=$tndl_wine_dir/wine-session-$tndl_wine_index
    tndl_wine_lock_file=$tndl_wine_dir/wine-$tndl_wine_index.lock
  fi
}
tndl_wine_use 0

# The text of file $2 (its first line, without blanks at either end) in the variable $1, or
# nothing when it cannot be read.
tndl_wine_read() {
  local -n tndl_wine_read_to=$1
  tndl_wine_read_to=""
  { read -r tndl_wine_read_to || :; } 2>/dev/null <"$2" || tndl_wine_read_to=""
}

# Whether folder $1 holds anything, and how many entries it holds in tndl_wine_count.
tndl_wine_count_in() {
  local entries entry
  entries=("$1"/* "$1"/.[!.]* "$1"/..?*)  # a pattern that matches nothing stays as it is
  tndl_wine_count=0
  for entry in "${entries[@]}"; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then tndl_wine_count=$((tndl_wine_count + 1)); fi
  done
  [ "$tndl_wine_count" -gt 0 ]
}

tndl_wine_lock() {
  [ -d "$tndl_wine_dir" ] || mkdir -p "$tndl_wine_dir"
  exec 8>"$tndl_wine_lock_file"
  flock 8
}

tndl_wine_unlock() {
  exec 8>&-
}

# Runs a Wine or X command in the background of the session: no terminal input, output to
# the log, and without the locks' descriptors (a process that kept one would hold its lock).
tndl_wine_quiet() {
  "$@" </dev/null >>"$tndl_wine_log" 2>&1 7>&- 8>&- 9>&-
}

# Makes the prefix if it is not complete. Call with the lock held and a DISPLAY.
tndl_wine_prepare_locked() {
  if [ "$tndl_wine_index" != 0 ]; then
    tndl_wine_copy_locked
    return
  fi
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
  # What the copies of the other sessions compare with theirs, to be made again when this
  # prefix is.
  date +%s.%N >"$WINEPREFIX/.tandrel-ready"
}

# Makes the prefix of session N (N > 0) a copy of the first prefix (made first if it is not
# there), unless it is a copy of the first as it is now. Copying takes seconds where making a
# prefix takes a minute. The first prefix's server may run meanwhile: the server writes the
# registry's files whole (a new file put in the old one's place), and nothing else of the
# prefix changes while a session only starts. Call with the lock held and a DISPLAY.
tndl_wine_copy_locked() {
  local own=$WINEPREFIX stamp rc=0
  exec 9>"$tndl_wine_dir/wine.lock"
  flock 9
  if [ ! -f "$tndl_wine_base/.tandrel-ready" ]; then
    ( tndl_wine_use 0 && tndl_wine_prepare_locked ) || rc=1
  fi
  if [ "$rc" = 0 ]; then
    stamp=$(cat "$tndl_wine_base/.tandrel-ready")
    if [ ! -f "$own/.tandrel-ready" ] || [ "$(cat "$own/.tandrel-ready")" != "$stamp" ]; then
      echo "wine: copying the prefix to $own" >>"$tndl_wine_log"
      rm -rf "$own" "$own.new"
      # Made beside and put in place whole: a copy cut short is never taken for a prefix.
      if cp -a "$tndl_wine_base" "$own.new" && mv "$own.new" "$own"; then
        :
      else
        echo "wine: the prefix could not be copied to $own" >&2
        rm -rf "$own.new"
        rc=1
      fi
    fi
  fi
  exec 9>&-
  return "$rc"
}

tndl_wine_alive() {  # pid name
  local comm
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  tndl_wine_read comm "/proc/$1/comm"
  [ "$comm" = "$2" ]
}

# Removes the processes of the session's folder $1 (users, or running: one file per process
# id) that no longer run.
tndl_wine_prune() {
  local f
  for f in "$tndl_wine_session/$1"/*; do
    [ -e "$f" ] || continue
    kill -0 "${f##*/}" 2>/dev/null || rm -f "$f"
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
  tndl_wine_read xpid "$tndl_wine_session/xvfb.pid"
  if tndl_wine_alive "$xpid" Xvfb; then
    kill "$xpid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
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
  : >>"$tndl_wine_session/desktop-tried"  # once per session, whether it takes it or not
  marks="Z:${tndl_wine_session//\//\\}"
  TNDL_RUN_MARKS=$marks setsid wine "$program" --tndl-hold-desktop </dev/null >>"$tndl_wine_log" 2>&1 7>&- 8>&- &
  hpid=$!
  for ((i = 0; i < 600; i++)); do
    [ -e "$tndl_wine_session/desktop-held" ] && return 0
    kill -0 "$hpid" 2>/dev/null || break
    sleep 0.1
  done
  echo "wine: ${program##*/} did not take the session's desktop (see $tndl_wine_log);" \
    "the test programs start it themselves" >>"$tndl_wine_log"
  kill "$hpid" 2>/dev/null || true
}

# Starts the session's wineserver (a server still running is stopped first) and the prefix's
# services. Call with the lock held and the session's DISPLAY.
tndl_wine_server_start_locked() {
  # Every socket of a Windows program is made by the wineserver, so the session's server
  # runs in a network namespace of its own where one can be made: the fixed ports of the
  # test instances are then free whatever else runs on the machine. A server still running
  # (the one that made the prefix, when its wait ran out, or the session's own when it starts
  # again) would be taken in its place, outside the namespace: it is stopped first.
  tndl_wine_quiet wineserver -k || true
  tndl_wine_quiet timeout 30 wineserver -w || true
  tndl_wine_quiet "$tndl_wine_scripts/netns-run.sh" wineserver -p
  tndl_wine_quiet wineboot  # starts the prefix's services now, with their output in the log
  # No window manager runs on the session's display. Wine waits up to 2 s, each time it
  # hides or destroys a top-level window it left to a window manager, for that manager to
  # say so, which none does: every window a test closes, and every hide into the
  # notification area, cost those 2 s. The session's windows are Wine's own to place and
  # focus instead (read by each Windows program as it starts).
  tndl_wine_quiet wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
}

# Joins the session as process $1 (starting it when none runs) and exports its DISPLAY.
tndl_wine_session_start() {
  local user=$1 xpid dfile display i
  tndl_wine_lock
  tndl_wine_prune users
  tndl_wine_read xpid "$tndl_wine_session/xvfb.pid"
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
    for ((i = 0; i < 100; i++)); do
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
    tndl_wine_read display "$dfile"
    export DISPLAY=:$display
    if ! tndl_wine_prepare_locked; then
      tndl_wine_stop_locked
      tndl_wine_unlock
      return 1
    fi
    tndl_wine_server_start_locked
  fi
  tndl_wine_read display "$tndl_wine_session/display"
  export DISPLAY=:$display
  : >>"$tndl_wine_session/users/$user"
  tndl_wine_unlock
}

# Has the test program $1 hold the desktop of the session whose DISPLAY this is, when nothing
# has tried yet (once per session).
tndl_wine_hold_desktop() {
  local display
  # Tried already, as for every program but the session's first: nothing to lock for.
  [ -e "$tndl_wine_session/desktop-tried" ] && return 0
  tndl_wine_lock
  tndl_wine_read display "$tndl_wine_session/display"
  if [ -n "$display" ] && [ "${DISPLAY:-}" = ":$display" ] && [ ! -e "$tndl_wine_session/desktop-tried" ]; then
    tndl_wine_hold_desktop_locked "$1"
  fi
  tndl_wine_unlock
}

# Whether the session's server is to start again (tndl_wine_session_renew). A mark left by a
# run that was ended before it was done (a timeout) counts for nothing.
tndl_wine_renewing() {
  local pid
  tndl_wine_read pid "$tndl_wine_session/renewing"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# A Windows program of the session begins (as process $1): it waits while the session's
# server is started again, and is counted among the programs that run until
# tndl_wine_program_end.
tndl_wine_program_begin() {
  local user=$1
  tndl_wine_lock
  while tndl_wine_renewing; do
    tndl_wine_unlock
    sleep 0.2
    tndl_wine_lock
  done
  [ -d "$tndl_wine_session/running" ] || mkdir -p "$tndl_wine_session/running"
  : >>"$tndl_wine_session/running/$user"
  tndl_wine_unlock
}

tndl_wine_program_end() {
  rm -f "$tndl_wine_session/running/$1"
}

# The session's wineserver process, found by its prefix.
tndl_wine_server_pid() {
  local p entry
  for p in $(pgrep -x 'wineserver(64)?'); do
    while IFS= read -r -d '' entry; do
      if [ "$entry" = "WINEPREFIX=$WINEPREFIX" ]; then
        echo "$p"
        return 0
      fi
    done 2>/dev/null <"/proc/$p/environ"
  done
  return 1
}

# The fixed ports of the test instances (see netns-run.sh) that a socket of the session's
# server holds, one "PORT/udp" or "PORT/tcp" a line: bound UDP sockets and listening TCP ones,
# read from the server's network namespace (TNDL_WINE_NET_DIR stands in for its /proc/PID/net).
tndl_wine_held_ports() {
  local net=${TNDL_WINE_NET_DIR:-} pid f tables=() held
  if [ -z "$net" ]; then
    pid=$(tndl_wine_server_pid) || return 0
    net=/proc/$pid/net
  fi
  for f in udp udp6 tcp tcp6; do
    [ ! -r "$net/$f" ] || tables+=("$net/$f")
  done
  [ "${#tables[@]}" -gt 0 ] || return 0
  # Read by one awk, in large reads. The shell's read takes a table a line at a time and sets
  # the file back to the line's end after each, and the kernel makes a network table anew from
  # its first row for every read after such a seek: the tests leave a session's namespace a
  # thousand connections in their closing wait, and the shell then took seconds (1.3 s of
  # system time for 1,500 rows) where awk takes milliseconds.
  held=$(awk '
    function hex(s, i, v) {
      v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
      return v
    }
    FNR == 1 { kind = FILENAME; sub(/.*\//, "", kind); sub(/6$/, "", kind); next }  # the heading
    match($2, /:[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$/) {
      port = hex(substr($2, RSTART + 1))
      if (port < 47321 || port > 47352) next
      if (kind == "udp") print port "/udp"
      else if ($4 == "0A") print port "/tcp"
    }' "${tables[@]}")
  # Mostly none: sorted only when there are some.
  [ -z "$held" ] || printf '%s\n' "$held" | sort -u
}

# The ports of the test instances still held once a test that had the session's desktop (and
# so the only right to them) has ended, or nothing. The end of its last program reaches the
# server a moment after the program's: it is given up to 2 s (TNDL_WINE_LEAK_LOOKS looks).
tndl_wine_leaked_ports() {
  local held i
  for ((i = 0; i < ${TNDL_WINE_LEAK_LOOKS:-20}; i++)); do
    held=$(tndl_wine_held_ports)
    [ -z "$held" ] && return 0
    sleep 0.1
  done
  echo $held
}

# Starts the session's wineserver again, in a new network namespace, once no other Windows
# program of the session runs (those that begin meanwhile wait): the only way to free a
# socket the server keeps for a program that is gone. The caller has the session's desktop,
# and takes it again with the test program $1 as its holder. Gives up after 10 minutes.
tndl_wine_session_renew() {
  local program=$1 i others
  tndl_wine_lock
  echo $$ >"$tndl_wine_session/renewing"
  tndl_wine_unlock
  for ((i = 0; i < 3000; i++)); do
    tndl_wine_prune running
    tndl_wine_count_in "$tndl_wine_session/running" || :
    others=$tndl_wine_count
    [ "$others" = 0 ] && break
    sleep 0.2
  done
  tndl_wine_lock
  if [ "$others" = 0 ]; then
    echo "--- session server started again $(date -Is)" >>"$tndl_wine_log"
    rm -f "$tndl_wine_session/desktop-held" "$tndl_wine_session/desktop-tried"
    tndl_wine_server_start_locked
    tndl_wine_hold_desktop_locked "$program"
  fi
  rm -f "$tndl_wine_session/renewing"
  tndl_wine_unlock
  [ "$others" = 0 ]
}

# Leaves the session as process $1; the last user stops it.
tndl_wine_session_stop() {
  local user=$1
  tndl_wine_lock
  rm -f "$tndl_wine_session/users/$user"
  tndl_wine_prune users
  if ! tndl_wine_count_in "$tndl_wine_session/users"; then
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

# Starts sessions 0 to $2 - 1 side by side and joins each as process $1 (./dev test). Their
# displays and prefixes are the sessions' own; the caller's DISPLAY and WINEPREFIX are session
# 0's.
tndl_wine_sessions_start() {
  local user=$1 count=$2 i rc=0 pids=()
  for ((i = 0; i < count; i++)); do
    ( tndl_wine_use "$i" && tndl_wine_session_start "$user" ) &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || rc=1; done
  tndl_wine_use 0
  if [ "$rc" = 0 ]; then
    tndl_wine_session_start "$user" || rc=1  # joined already: exports its DISPLAY
  fi
  if [ "$rc" != 0 ]; then
    tndl_wine_sessions_stop "$user" "$count"
    return 1
  fi
}

# Leaves sessions 0 to $2 - 1 as process $1, stopping those it was the last user of.
tndl_wine_sessions_stop() {
  local user=$1 count=$2 i pids=()
  for ((i = 0; i < count; i++)); do
    ( tndl_wine_use "$i" && tndl_wine_session_stop "$user" ) &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || true; done
  tndl_wine_use 0
}

# The session a program run by a test takes, of the $1 that ./dev test started: the one whose
# desktop ctest gave the test (CTEST_RESOURCE_GROUP_0_WINE_DESKTOP=id:N,slots:1, see
# cmake/component.cmake), else the one with the fewest users now.
tndl_wine_session_pick() {
  local count=$1 given=${CTEST_RESOURCE_GROUP_0_WINE_DESKTOP:-} i users best=0 fewest=-1 was=$tndl_wine_index
  if [ "${CTEST_RESOURCE_GROUP_0:-}" = wine_desktop ] && [[ $given =~ ^id:([0-9]+), ]] &&
    [ "${BASH_REMATCH[1]}" -lt "$count" ]; then
    echo "${BASH_REMATCH[1]}"
    return
  fi
  # Looked at in this shell: tndl_wine_use sets only the session's variables, put back after.
  for ((i = 0; i < count; i++)); do
    tndl_wine_use "$i"
    tndl_wine_count_in "$tndl_wine_session/users" || :
    users=$tndl_wine_count
    # One whose server starts again runs nothing until its other programs have ended.
    if tndl_wine_renewing; then users=$((users + 1000)); fi
    if [ "$fewest" -lt 0 ] || [ "$users" -lt "$fewest" ]; then
      fewest=$users
      best=$i
    fi
  done
  tndl_wine_use "$was"
  echo "$best"
}

# Takes the chosen session's desktop, with the fixed ports of its test instances, for this
# shell until it ends (fd 7), waiting while another program of a test has it: ctest gives each
# session's desktop to one test at a time, and a test run by hand waits here for it. A program
# started after this call must be given 7>&-, or it holds the desktop beyond this shell.
tndl_wine_desktop_take() {
  mkdir -p "$tndl_wine_dir"
  exec 7>"$tndl_wine_dir/desktop-$tndl_wine_index.lock"
  flock 7
}
