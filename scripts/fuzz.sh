#!/usr/bin/env bash
# Runs each fuzz target of the native sanitizer build (build/native/bin; libFuzzer with ASan
# and UBSan) for a few seconds with its seed inputs, JOBS at a time. Used by ./dev test.
#
#   scripts/fuzz.sh JOBS SECONDS
#
# The growing corpus stays in build/fuzz/corpus/<name>, a run's output in build/fuzz/logs/,
# a crashing input in build/fuzz/artifacts/<name>/. Exits non-zero when a target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$1
seconds=$2

names=()
for f in src/fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  f=$(basename "$f" .cpp)
  names+=("${f%_fuzz}")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets (src/fuzz/*_fuzz.cpp)"
  exit 0
fi

# The native sanitizer build (build/native, clang) makes the fuzz targets beside the tests,
# from the same libraries: here they are only run.
bin=build/native/bin
for name in "${names[@]}"; do
  if [ ! -x "$bin/$name-fuzz" ]; then
    echo "fuzz: $bin/$name-fuzz is missing: build build/native first (./dev test does)" >&2
    exit 1
  fi
done

run_one() {
  local name=$1 dirs=()
  mkdir -p "build/fuzz/corpus/$name" "build/fuzz/artifacts/$name" build/fuzz/logs
  dirs=("build/fuzz/corpus/$name")
  [ -d "src/fuzz/corpus/$name" ] && dirs+=("src/fuzz/corpus/$name")
  "$bin/$name-fuzz" -max_total_time="$seconds" -timeout=25 \
    -artifact_prefix="build/fuzz/artifacts/$name/" "${dirs[@]}" \
    </dev/null >"build/fuzz/logs/$name.log" 2>&1
}

echo "running ${#names[@]} fuzz targets for $seconds s each, $jobs at a time"
failed=()
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  pids=()
  for name in "${names[@]:i:jobs}"; do
    run_one "$name" &
    pids+=($!)
  done
  for j in "${!pids[@]}"; do
    name=${names[i + j]}
    if wait "${pids[j]}"; then
      echo "  $name: $(grep -h -o 'Done [0-9]* runs in [0-9]* second(s)' "build/fuzz/logs/$name.log" || echo done)"
    else
      failed+=("$name")
      echo "--- $name FAILED (last lines of build/fuzz/logs/$name.log; inputs in build/fuzz/artifacts/$name/)"
      tail -n 40 "build/fuzz/logs/$name.log"
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
