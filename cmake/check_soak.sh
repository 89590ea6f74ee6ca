#!/usr/bin/env bash
# The check of `./dev soak`, run as the test tree/soak: in a checkout of its own, whose native
# build holds stand-in test modules (a steady one, one that fails one time in three, one of an
# older commit), the soak chooses the modules changed since a commit, runs each 20 times and
# reports the flaky one failing, with the failing test's name and its output.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout=$work/checkout
mkdir -p "$checkout/src/tndl/x" "$checkout/src/tndl/y" "$work/project"
cp "$root/dev" "$checkout/dev"

# The stand-in modules: each prints as a GoogleTest run does. The flaky one counts its runs in
# a file shared by the copies that run at once, and fails every third.
echo 0 >"$work/count"
cat >"$work/flaky.sh" <<'FLAKY'
#!/usr/bin/env bash
n=$(flock "$1" bash -c 'n=$(( $(cat "$1") + 1 )); echo "$n" >"$1"; echo "$n"' _ "$1")
echo "[ RUN      ] FlakyTest.FailsEveryThirdRun"
if [ $((n % 3)) -eq 0 ]; then
  echo "flaky.cpp:7: the third run $n"
  echo "[  FAILED  ] FlakyTest.FailsEveryThirdRun (0 ms)"
  exit 1
fi
echo "[       OK ] FlakyTest.FailsEveryThirdRun (0 ms)"
FLAKY
cat >"$work/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(soak_check NONE)
enable_testing()
add_test(NAME x/steady COMMAND true)
add_test(NAME x/flaky COMMAND bash "$work/flaky.sh" "$work/count")
add_test(NAME y/old COMMAND true)
EOF
if ! cmake -S "$work/project" -B "$checkout/build/native" -G Ninja >"$work/cmake.log" 2>&1; then
  cat "$work/cmake.log"
  exit 1
fi

git() { command git -C "$checkout" -c user.name=check -c user.email=check@localhost "$@"; }
old_date="$(date -d '3 days ago' -R)"
echo "// steady" >"$checkout/src/tndl/x/steady_test.cpp"
echo "// flaky" >"$checkout/src/tndl/x/flaky_test.cpp"
echo "// old" >"$checkout/src/tndl/y/old_test.cpp"
echo "// code" >"$checkout/src/tndl/x/thing.cpp"
printf 'build/\n' >"$checkout/.gitignore"
git init -q
git add .gitignore dev src
GIT_AUTHOR_DATE=$old_date GIT_COMMITTER_DATE=$old_date git commit -qm "three days ago"
echo "// flaky, changed" >"$checkout/src/tndl/x/flaky_test.cpp"
git commit -qam "today"

failed=0
# args, exit code (0 or non-zero), lines the output must hold (extended regexes, | parts)
check() {
  local args=$1 want_rc=$2 out rc line
  shift 2
  out=$(cd "$checkout" && TNDL_JOBS=1 TNDL_SOAK_BUSY=1 ./dev soak $args 2>&1)
  rc=$?
  if { [ "$want_rc" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want_rc" != 0 ] && [ "$rc" = 0 ]; }; then
    echo "FAIL: soak $args: exit code $rc"
    failed=1
  fi
  for line in "$@"; do
    case $line in
      !*)
        if grep -qE -- "${line#!}" <<<"$out"; then
          echo "FAIL: soak $args: the output holds \"${line#!}\""
          failed=1
        fi
        ;;
      *)
        if ! grep -qE -- "$line" <<<"$out"; then
          echo "FAIL: soak $args: the output lacks \"$line\""
          failed=1
        fi
        ;;
    esac
  done
  [ "$failed" = 0 ] || printf '%s\n' "$out" | sed 's/^/    /'
}

# By default the commits of the last day: only the flaky module changed, and it is reported
# failing (each of its rounds of runs ends at its first failure).
check "" 1 \
  "^native +x/flaky +[0-9]+ runs: +[0-9]+ passed, +[1-9][0-9]* failed$" \
  "failing tests: FlakyTest.FailsEveryThirdRun$" \
  "first failure \(Failed\):" "\| flaky.cpp:7: the third run 3$" \
  "!x/steady" "!y/old" "!every run passed"
# Since the first commit, with a change not yet committed to code beside the tests: the
# folder's modules.
echo "// code, changed" >"$checkout/src/tndl/x/thing.cpp"
check "HEAD" 1 "^native +x/steady +20 runs: +20 passed, +0 failed$" "^native +x/flaky " "!y/old"
git checkout -q -- src/tndl/x/thing.cpp
# Every module.
check "all" 1 "^native +y/old +20 runs: +20 passed, +0 failed$" "^native +x/steady +20 runs" "^native +x/flaky "
# Nothing changed since HEAD: nothing to soak, and that is no failure.
check "HEAD" 0 "no test module changed since HEAD"
# The modules that pass are reported passing, with a zero exit code.
git rm -q src/tndl/x/flaky_test.cpp
git commit -qm "without the flaky one"
echo "// steady, changed" >"$checkout/src/tndl/x/steady_test.cpp"
check "HEAD" 0 "^native +x/steady +20 runs: +20 passed, +0 failed$" "every run passed" "!x/flaky"
# A base that is no commit.
check "no-such-commit" 1 "soak: no-such-commit is not a commit"
exit $failed
