#!/usr/bin/env bash
# Installs the Debian packages that both builds need, only those that are missing.
set -euo pipefail

packages=(
  # native toolchain and build
  build-essential g++ cmake ninja-build pkg-config git ca-certificates make ccache lld
  # network namespaces for the tests on fixed ports
  util-linux iproute2
  # libraries of the native build
  libsodium-dev libb2-dev libzstd-dev liblz4-dev libopenh264-dev libyuv-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the reference Argon2 of the native tests
  libargon2-dev
  # the native sanitizer build and the fuzz targets; llvm-16 has the symbolizer that clang's
  # sanitizers run to name the file and line of each frame of a report (llvm-symbolizer-16: they
  # look for no other, and without it a report gives bare addresses)
  clang-16 libclang-rt-16-dev llvm-16
  # Windows cross build and its tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 xvfb xauth
  # OpenGL on the virtual display, for the main window's renderer under Wine
  libgl1-mesa-dri libglx-mesa0
  # cross builds of the third-party libraries from Debian's source packages
  dpkg-dev autoconf automake libtool nasm xz-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "packages: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null
# dpkg without a sync after every file it unpacks (Wine, the compilers and clang are tens of
# thousands of files), as in container builds: the price is that a machine that crashes in the
# middle of the install may need its packages reinstalled (apt-get install --reinstall).
$sudo apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io \
  "${missing[@]}" >/tmp/tndl-apt.log 2>&1 || {
  tail -n 40 /tmp/tndl-apt.log >&2
  exit 1
}
