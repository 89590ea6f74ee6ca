#!/usr/bin/env bash
# The check of how `./dev test` chooses the tests it starts before a build ends, run as the test
# tree/early: a stand-in build (C, with the layers' target names, its sources found by a glob
# as the project's are) is built, then one source at a time is changed, and ready_layers and
# early_tests, taken from ./dev as they are, must name the layers the build leaves as they are
# and their tests, but not a test labelled `shared`.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The functions under check, from ./dev as it is (each from its first line to its closing brace).
functions() {
  local name
  sed -n '/^layers=/p' "$root/dev"
  for name in build_steps ready_layers early_tests; do
    sed -n "/^$name() {/,/^}/p" "$root/dev"
  done
}
eval "$(functions)"
for name in build_steps ready_layers early_tests; do
  if ! declare -F "$name" >/dev/null; then
    echo "FAIL: ./dev defines no $name"
    exit 1
  fi
done

src=$work/src
mkdir -p "$src/proto" "$src/core" "$src/fuzz" "$src/tool"
echo 'int proto(void) { return 1; }' >"$src/proto/proto.c"
echo 'int proto(void); int core(void) { return proto() + 1; }' >"$src/core/core.c"
for layer in proto core; do
  echo "int $layer(void); int main(void) { return $layer() == 0; }" >"$src/$layer/a_test.c"
done
echo 'int core(void); int main(void) { return core() == 0; }' >"$src/fuzz/x.c"
echo 'int main(void) { return 0; }' >"$src/tool/tool.c"
cat >"$work/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(early_check C)
enable_testing()
file(GLOB proto_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/proto/proto.c")
file(GLOB core_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/core/core.c")
add_library(tndl-proto SHARED ${proto_sources})
add_library(tndl-core SHARED ${core_sources})
target_link_libraries(tndl-core PRIVATE tndl-proto)
add_executable(proto-a-test src/proto/a_test.c)
target_link_libraries(proto-a-test PRIVATE tndl-proto)
add_executable(core-a-test src/core/a_test.c)
target_link_libraries(core-a-test PRIVATE tndl-core)
add_executable(x-fuzz src/fuzz/x.c)
target_link_libraries(x-fuzz PRIVATE tndl-core)
add_executable(helper src/tool/tool.c)
add_test(NAME proto/a COMMAND proto-a-test)
add_test(NAME proto/b COMMAND proto-a-test)
set_tests_properties(proto/b PROPERTIES LABELS shared)
add_test(NAME core/a COMMAND core-a-test)
add_test(NAME tree/x COMMAND true)
EOF
build=$work/build
if ! cmake -S "$work" -B "$build" -G Ninja >"$work/cmake.log" 2>&1 || ! ninja -C "$build" >>"$work/cmake.log" 2>&1; then
  cat "$work/cmake.log"
  exit 1
fi

failed=0
# After `change` (a source touched a second later, or nothing), the layers and the tests that
# may start early; the build is then made again.
check() {  # check WHAT SOURCE LAYERS TESTS
  # (not named `layers`: the functions see the caller's variables)
  local what=$1 source=$2 want_layers=$3 want_tests=$4 ready tests=""
  if [ -n "$source" ]; then
    sleep 1.1  # a newer time than the build's own, on any file system
    touch "$src/$source"
  fi
  ready=$(ready_layers "$build")
  [ -z "$ready" ] || tests=$(early_tests "$build" "$ready")
  if [ "$ready" != "$want_layers" ]; then
    echo "FAIL: $what: the layers that may start early are \"$ready\", not \"$want_layers\""
    failed=1
  fi
  if [ "$tests" != "$want_tests" ]; then
    echo "FAIL: $what: the tests that may start early are \"$tests\", not \"$want_tests\""
    failed=1
  fi
  ninja -C "$build" >/dev/null 2>&1 || { echo "FAIL: $what: the stand-in build failed"; failed=1; }
}

check "nothing changed" "" "" ""
# The build checks its globbed folders first: a dry run of the build as it is stops there.
check "a core source changed" core/core.c "proto" '^(proto/a)$'
check "a core test changed" core/a_test.c "proto" '^(proto/a)$'
check "a proto source changed" proto/proto.c "" ""
check "only a fuzz target changed" fuzz/x.c "proto|core|win|app" '^(proto/a|core/a)$'
check "a program of no layer changed" tool/tool.c "" ""

if [ "$failed" = 0 ]; then
  echo "the tests that start early are those of the layers a build leaves as they are, but a shared one"
fi
exit "$failed"
