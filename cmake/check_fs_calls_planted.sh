#!/usr/bin/env bash
# The check of cmake/check_fs_calls.cmake, run as the test tree/fs_calls_planted: each case
# plants files in a source tree of its own, with a list of allowed calls, and runs the check on
# it; the check must end as the case says and, when it fails, name what the case planted.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
n=0
# name, exit code (0 or 1), a line the output must hold (an extended regex; empty: none), the
# list of allowed calls, then pairs of a file below src/ and its text.
check() {
  local name=$1 want_rc=$2 want_line=$3 allowed=$4 tree out rc
  shift 4
  n=$((n + 1))
  tree=$work/$n
  mkdir -p "$tree/cmake"
  printf '%s' "$allowed" >"$tree/cmake/fs_calls_allowed.txt"
  while [ $# -gt 0 ]; do
    mkdir -p "$(dirname "$tree/src/$1")"
    printf '%s' "$2" >"$tree/src/$1"
    shift 2
  done
  out=$(cmake -DROOT="$tree" -P "$root/cmake/check_fs_calls.cmake" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want_rc" ]; then
    echo "FAIL: $name: the check ended with $rc, not $want_rc:"
    echo "$out"
    failed=1
  elif [ -n "$want_line" ] && ! grep -Eq -- "$want_line" <<<"$out"; then
    echo "FAIL: $name: the output holds no line matching \"$want_line\":"
    echo "$out"
    failed=1
  else
    echo "ok: $name"
  fi
}

remove=$'#include <filesystem>\nvoid f(const std::filesystem::path& p) {\n  std::filesystem::remove(p);\n}\n'
direct='is a direct file-system call outside the door'
allowed_remove=$'# allowed\ntndl/core/x/a.cpp | std::filesystem::remove | a test of the list\n'

check "a call planted in core fails, naming file, line and call" 1 \
  "src/tndl/core/x/a.cpp:3: std::filesystem::remove $direct" "" \
  tndl/core/x/a.cpp "$remove"
check "the same call in a test passes" 0 "" "" \
  tndl/core/x/a_test.cpp "$remove"
check "the same call in test support passes" 0 "" "" \
  tndl/core/testing/a.cpp "$remove"
check "the same call in the file layer passes" 0 "" "" \
  tndl/proto/os/a.cpp "$remove"
check "a call named in a comment or a text passes" 0 "" "" \
  tndl/core/x/a.cpp $'// std::filesystem::remove(p) is not called here\nvoid f() {\n  log("std::filesystem::remove(p) failed", \'"\');  /* DeleteFileW */\n  g(R"(a" CreateFileW(p) ")");\n}\n'
check "a call after a string that holds // and a quote character fails" 1 \
  "src/tndl/win/x/a.cpp:2: DeleteFileW $direct" "" \
  tndl/win/x/a.cpp $'void f() {\n  g("http://x", \'"\'); DeleteFileW(p); h("y");\n}\n'
check "a call listed with its reason passes" 0 "" "$allowed_remove" \
  tndl/core/x/a.cpp "$remove"
check "a listed call in another file fails" 1 \
  "src/tndl/core/x/b.cpp:3: std::filesystem::remove $direct" "$allowed_remove" \
  tndl/core/x/a.cpp "$remove" tndl/core/x/b.cpp "$remove"
check "an unlisted call beside a listed one on the same line fails" 1 \
  "src/tndl/win/x/a.cpp:1: DeleteFileW $direct" \
  $'tndl/win/x/a.cpp | CreateFileW | a test of the list\n' \
  tndl/win/x/a.cpp $'HANDLE h = CreateFileW(p, 0, 0, nullptr, 0, 0, nullptr); DeleteFileW(q);\n'
check "a listed call without a reason fails" 1 \
  'cmake/fs_calls_allowed.txt:1: .*each allowed call says why it is safe' \
  $'tndl/core/x/a.cpp | std::filesystem::remove |\n' \
  tndl/core/x/a.cpp "$remove"
check "a listed call without the reason's column fails" 1 \
  'cmake/fs_calls_allowed.txt:2: .*each allowed call says why it is safe' \
  $'\ntndl/core/x/a.cpp | std::filesystem::remove\n' \
  tndl/core/x/a.cpp "$remove"
check "a listed call that is made no more fails" 1 \
  'cmake/fs_calls_allowed.txt:2: src/tndl/core/x/a.cpp \| std::filesystem::remove is called no more' \
  "$allowed_remove" \
  tndl/core/x/a.cpp $'void f() {}\n'
check "a call through a namespace alias fails" 1 \
  "src/tndl/app/x/a.cpp:3: stdfs::exists $direct" "" \
  tndl/app/x/a.cpp $'namespace stdfs = std::filesystem;\nbool f(const stdfs::path& p) {\n  return stdfs::exists(p);\n}\n'
check "a file stream fails" 1 \
  "src/tndl/app/x/a.hpp:1: std::ofstream $direct" "" \
  tndl/app/x/a.hpp $'inline void f() { std::ofstream out("x"); }\n'
check "the C runtime's rename fails" 1 \
  "src/tndl/core/x/a.cpp:1: std::rename $direct" "" \
  tndl/core/x/a.cpp $'int f() { return std::rename(a, b); }\n'
check "the algorithm std::remove and a member open pass" 0 "" "" \
  tndl/core/x/a.cpp $'void f() {\n  v.erase(std::remove(v.begin(), v.end(), 0), v.end());\n  auto r = HeldFolder::open(p);\n}\n'
check "a shell file operation fails" 1 \
  "src/tndl/win/x/a.cpp:1: SHFileOperationW $direct" "" \
  tndl/win/x/a.cpp $'int f(SHFILEOPSTRUCTW* op) { return SHFileOperationW(op); }\n'
check "a library loaded by name fails, with or without its search flags" 1 \
  "src/tndl/win/x/a.cpp:2: LoadLibraryExW $direct" "" \
  tndl/win/x/a.cpp $'HMODULE f() {\n  return LoadLibraryExW(L"x.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);\n}\nHMODULE g() { return LoadLibraryW(L"x.dll"); }\n'
check "a bare library load beside an allowed one fails" 1 \
  "src/tndl/win/x/a.cpp:4: LoadLibraryW $direct" \
  $'tndl/win/x/a.cpp | LoadLibraryExW | a test of the list\n' \
  tndl/win/x/a.cpp $'HMODULE f() {\n  return LoadLibraryExW(L"x.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);\n}\nHMODULE g() { return LoadLibraryW(L"x.dll"); }\n'
check "a directory entry through a namespace alias fails" 1 \
  "src/tndl/core/x/a.cpp:2: fsx::directory_entry $direct" "" \
  tndl/core/x/a.cpp $'namespace fsx = std::filesystem;\nbool f(const fsx::path& p) { return fsx::directory_entry(p).is_directory(); }\n'
check "a version read and a signature check by path fail" 1 \
  "src/tndl/win/x/a.cpp:3: GetFileVersionInfoSizeExW $direct" "" \
  tndl/win/x/a.cpp $'void f() {\n  WinVerifyTrust(w, &a, &d);\n  GetFileVersionInfoSizeExW(0, p, &h);\n}\n'
check "the process's own rights outside the file layer fail" 1 \
  'src/tndl/app/x/a.cpp:2: OwnRights ' "" \
  tndl/app/x/a.cpp $'void f() {\n  const OwnRights own("the program folder");\n}\n'
check "the program folder's rights outside the file layer fail" 1 \
  'src/tndl/win/x/a.cpp:2: ProgramFolderRights ' "" \
  tndl/win/x/a.cpp $'void f() {\n  const ProgramFolderRights rights("the agent folder");\n}\n'

exit $failed
