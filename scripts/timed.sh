#!/usr/bin/env bash
# Runs a command and writes its time, the CPU time of everything it ran (the user and system
# time of the processes it waited for, as the shell's `times` reports them) and its exit code
# to a file: "SECONDS CPU_SECONDS EXIT_CODE". ./dev runs the work that goes on beside its
# phases through it, so that each piece of work has its own line in the phase times.
#
#   scripts/timed.sh FILE COMMAND [ARGS...]
set -uo pipefail
out=$1
shift
start=$SECONDS
"$@"
rc=$?
took=$((SECONDS - start))
times >"$out"  # in this shell: a subshell (a pipe) would report only its own
cpu=$(tail -n 1 "$out" | awk '{ t = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')
echo "$took $cpu $rc" >"$out"
exit "$rc"
