#!/usr/bin/env bash
# Checks that source files compile for Windows (syntax and types only), without the
# cross-built libraries: useful before the Windows build is set up.
# Usage: scripts/win-syntax.sh FILE.cpp...   (run from the repository root after a native configure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hdr=$(mktemp -d)
trap 'rm -rf "$hdr"' EXIT
ln -s /usr/include/fmt "$hdr/fmt"
ln -s /usr/include/nlohmann "$hdr/nlohmann"
inc=(-I "$root/src")
for f in "$@"; do
  x86_64-w64-mingw32-g++-posix -std=c++23 -fsyntax-only -Wall -Wextra -DFMT_HEADER_ONLY \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 \
    "${inc[@]}" -I "$hdr" "$f"
done
