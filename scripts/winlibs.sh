#!/usr/bin/env bash
# Cross-builds the Windows (x86-64, mingw-w64 posix) static libraries of the third-party code
# from Debian's source packages, with Debian's patches applied, into a cache folder keyed by
# the package versions, the compiler and this recipe. Prints the prefix on stdout (pass it to
# CMake as -DTNDL_WINLIBS=<prefix>); progress goes to stderr. When the prefix is complete
# (its marker exists) nothing else happens: no deb-src entry, no apt-get update, no build.
#
# Prefix layout: <prefix>/include (imgui under include/imgui) and
# <prefix>/lib/lib{sodium,b2,zstd,lz4,openh264,yuv,imgui,fmt,gtest,gtest_main,gmock}.a
#
# Environment: XDG_CACHE_HOME (the cache lives in ${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/winlibs);
# TNDL_JOBS, the compilers each package's build runs at once (./dev passes its own; by default
# one per core).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
host=x86_64-w64-mingw32
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tandrel/winlibs
jobs=${TNDL_JOBS:-$(nproc)}

say() { echo "winlibs: $*" >&2; }
die() { echo "winlibs: error: $*" >&2; exit 1; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# Source package, and the binary package whose candidate version says which source version to take.
sources=(libsodium:libsodium-dev libb2:libb2-dev libzstd:libzstd-dev lz4:liblz4-dev
         openh264:libopenh264-dev libyuv:libyuv-dev imgui:libimgui-dev fmtlib:libfmt-dev
         googletest:googletest)

# "binary-package source-version" for the candidates of the given binary packages, from the
# local package lists.
source_versions() {
  apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
    /^Package:/ { p = $2; sv = ""; v = "" }
    /^Source:/ { if (match($0, /\(([^)]+)\)/)) sv = substr($0, RSTART + 1, RLENGTH - 2) }
    /^Version:/ { v = $2 }
    /^$/ { if (p != "" && !(p in done)) { print p, (sv != "" ? sv : v); done[p] = 1 }; p = "" }
    END { if (p != "" && !(p in done)) print p, (sv != "" ? sv : v) }'
}

bins=()
for pair in "${sources[@]}"; do bins+=("${pair#*:}"); done
candidates=$(source_versions "${bins[@]}")
versions=""
for pair in "${sources[@]}"; do
  src=${pair%%:*} bin=${pair#*:}
  v=$(awk -v b="$bin" '$1 == b { print $2 }' <<<"$candidates")
  [ -n "$v" ] || die "apt knows no candidate of $bin (run apt-get update, or scripts/packages.sh)"
  versions+="$src $v"$'\n'
done
for p in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) || die "$p is not installed (run scripts/packages.sh)"
  versions+="$p $v"$'\n'
done
versions+="recipe $(cat "$root/scripts/winlibs.sh" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)"$'\n'
key=$(printf '%s' "$versions" | sha256sum | cut -c1-16)
prefix=$cache/$key
marker=$prefix/.complete

if [ -f "$marker" ]; then
  say "cached in $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/$key.lock"
flock 9
if [ -f "$marker" ]; then  # built by another run while this one waited
  echo "$prefix"
  exit 0
fi

# --- deb-src entries for the Debian archives already configured -------------------------------

# Prints "uri suite components signed-by" for each deb entry of a Debian archive, and
# "src uri suite" for each deb-src entry that exists already.
list_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      /^[ \t]*(#|$)/ { next }
      {
        type = $1; i = 2; signed = "-"
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            o = $i; gsub(/[\[\]]/, "", o)
            if (o ~ /^signed-by=/) { sub(/^signed-by=/, "", o); signed = o }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : ",") $j
        if (type == "deb") print "deb", uri, suite, comps, signed
        else if (type == "deb-src") print "src", uri, suite
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$(basename "$f")" = tandrel-deb-src.sources ] && continue
    awk '
      function flush(   n, u, s, nu, ns, a, b, signed) {
        if (types != "" && enabled != "no") {
          nu = split(uris, u, " "); ns = split(suites, s, " ")
          signed = (signedby ~ /^\// ? signedby : "-")
          gsub(/ /, ",", comps)
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) {
            if ((" " types " ") ~ / deb /) print "deb", u[a], s[b], comps, signed
            if ((" " types " ") ~ / deb-src /) print "src", u[a], s[b]
          }
        }
        types = uris = suites = comps = signedby = enabled = ""; field = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { next }  # continuation line (an embedded key): not needed
      {
        name = tolower($1); sub(/:$/, "", name); $1 = ""; sub(/^ +/, ""); value = $0
        if (name == "types") types = value
        else if (name == "uris") uris = value
        else if (name == "suites") suites = value
        else if (name == "components") comps = value
        else if (name == "signed-by") signedby = value
        else if (name == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
}

add_deb_src() {
  local entries want file=/etc/apt/sources.list.d/tandrel-deb-src.sources
  entries=$(list_entries)
  want=$(awk '
    $1 == "src" { have[$2 " " $3] = 1; next }
    $1 == "deb" {
      host = $2; sub(/^[a-z+]+:\/\//, "", host); sub(/\/.*/, "", host)
      if (host !~ /(^|\.)debian\.org$/) next
      key = $2 " " $3
      if (key in seen) next
      seen[key] = 1; order[++n] = key; line[key] = $0
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (k in have) continue
        split(line[k], f, " ")
        comps = f[4]; gsub(/,/, " ", comps)
        print "Types: deb-src"
        print "URIs: " f[2]
        print "Suites: " f[3]
        print "Components: " comps
        if (f[5] != "-") print "Signed-By: " f[5]
        print ""
      }
    }' <<<"$entries")
  if [ -z "$want" ]; then
    if grep -q '^src ' <<<"$entries"; then return 0; fi
    die "no Debian archive is configured for apt; add a deb-src entry for Debian's archive by hand"
  fi
  want="# Written by the Tandrel project's scripts/winlibs.sh: Debian source packages for the
# Windows builds of the third-party libraries.
$want"
  if [ ! -f "$file" ] || [ "$(cat "$file")" != "$want" ]; then
    say "adding $file"
    printf '%s\n' "$want" | $sudo tee "$file" >/dev/null
  fi
}

# --- fetching the sources ---------------------------------------------------------------------

# Fetches and unpacks source package $1 at version $2 into $3. If that version cannot be
# downloaded (a mirror may lack it), takes the newest one that can, and says so.
fetch_source() {
  local src=$1 ver=$2 dir=$3 v
  mkdir -p "$dir"
  if (cd "$dir" && apt-get source -q "$src=$ver") >"$dir.log" 2>&1; then
    echo "$src $ver" >"$dir.version"
    return 0
  fi
  for v in $(apt-cache showsrc --only-source "$src" | awk '/^Version:/ { print $2 }' | sort -rV | uniq); do
    [ "$v" = "$ver" ] && continue
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get source -q "$src=$v") >>"$dir.log" 2>&1; then
      echo "WARNING: $src $ver could not be downloaded; built $v instead" >>"$dir.log"
      echo "$src $v (the candidate $ver could not be downloaded)" >"$dir.version"
      return 0
    fi
  done
  return 1
}

# The one unpacked source folder under $1.
srcdir() {
  local d
  for d in "$1"/*/; do echo "${d%/}"; return 0; done
  return 1
}

# --- the builds -------------------------------------------------------------------------------

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib

build_libsodium() {  # autotools, stack protector as upstream (the link adds libssp)
  cd "$1"
  autoreconf -fi
  ./configure --host=$host --prefix="$prefix.tmp" --disable-shared --enable-static
  make -j"$jobs"
  make install
}

build_libb2() {  # autotools, portable code: no -march=native, no fat build, no OpenMP
  cd "$1"
  autoreconf -fi
  ./configure --host=$host --prefix="$prefix.tmp" --disable-shared --enable-static \
    --enable-native=no --enable-fat=no --disable-openmp
  make -j"$jobs"
  make install
}

build_libzstd() {  # the library only, multi-threaded like Debian's own, without the dictionary builder
  cd "$1/lib"
  make -j"$jobs" libzstd.a-mt CC="$CC" AR="$AR" ZSTD_LIB_DICTBUILDER=0
  install -m 644 libzstd.a "$prefix.tmp/lib/"
  install -m 644 zstd.h zstd_errors.h "$prefix.tmp/include/"
}

build_lz4() {
  cd "$1/lib"
  make -j"$jobs" liblz4.a CC="$CC" AR="$AR"
  install -m 644 liblz4.a "$prefix.tmp/lib/"
  install -m 644 lz4.h lz4hc.h lz4frame.h lz4frame_static.h "$prefix.tmp/include/"
}

build_openh264() {  # its own Makefile, with its nasm assembly
  cd "$1"
  make -j"$jobs" OS=mingw_nt ARCH=x86_64 CC="$CC" CXX="$CXX" AR="$AR" PREFIX="$prefix.tmp" \
    install-static-lib
}

build_libyuv() {  # CMake with the project's toolchain file; the static library alone, without JPEG
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTEST=OFF -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON
  cmake --build "$1/build" -j "$jobs" --target yuv
  install -m 644 "$1/build/libyuv.a" "$prefix.tmp/lib/"
  install -m 644 "$1/include/libyuv.h" "$prefix.tmp/include/"
  mkdir -p "$prefix.tmp/include/libyuv"
  install -m 644 "$1"/include/libyuv/*.h "$prefix.tmp/include/libyuv/"
}

build_imgui() {  # core files plus the Win32 and OpenGL3 backends, one static library
  cd "$1"
  local files=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
               backends/imgui_impl_win32.cpp backends/imgui_impl_opengl3.cpp)
  mkdir -p obj
  printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c \
    '"$0" -O2 -I. -c "$1" -o "obj/$(basename "$1" .cpp).o"' "$CXX" {}
  rm -f libimgui.a
  $AR rcs libimgui.a obj/*.o
  install -m 644 libimgui.a "$prefix.tmp/lib/"
  mkdir -p "$prefix.tmp/include/imgui"
  install -m 644 imgui.h imconfig.h imgui_internal.h imstb_rectpack.h imstb_textedit.h \
    imstb_truetype.h backends/imgui_impl_win32.h backends/imgui_impl_opengl3.h \
    backends/imgui_impl_opengl3_loader.h "$prefix.tmp/include/imgui/"
}

build_fmtlib() {  # CMake with the project's toolchain file; the library alone
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix.tmp" -DCMAKE_INSTALL_LIBDIR=lib
  cmake --build "$1/build" -j "$jobs"
  cmake --install "$1/build"
}

build_googletest() {  # CMake with the project's toolchain file; the libraries the tests link
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=OFF
  cmake --build "$1/build" -j "$jobs" --target gtest gtest_main gmock
  install -m 644 "$1"/build/lib/libgtest.a "$1"/build/lib/libgtest_main.a "$1"/build/lib/libgmock.a \
    "$prefix.tmp/lib/"
  cp -R "$1/googletest/include/gtest" "$1/googlemock/include/gmock" "$prefix.tmp/include/"
}

# --- main -------------------------------------------------------------------------------------

say "building into $prefix (a first build takes a few minutes)"
add_deb_src
say "apt-get update (for the source lists)"
$sudo apt-get update -q >"$cache/$key.apt-update.log" 2>&1 || {
  tail -n 20 "$cache/$key.apt-update.log" >&2
  die "apt-get update failed"
}

work=$cache/$key.work
rm -rf "$work" "$prefix.tmp" "$prefix"
mkdir -p "$work" "$prefix.tmp/lib" "$prefix.tmp/include"

say "downloading the source packages"
declare -A pid
for pair in "${sources[@]}"; do
  src=${pair%%:*}
  ver=$(awk -v s="$src" '$1 == s { print $2 }' <<<"$versions")
  fetch_source "$src" "$ver" "$work/$src" &
  pid[$src]=$!
done
failed=()
for pair in "${sources[@]}"; do
  src=${pair%%:*}
  wait "${pid[$src]}" || failed+=("$src")
done
for src in "${failed[@]}"; do
  tail -n 15 "$work/$src.log" >&2
done
[ ${#failed[@]} -eq 0 ] || die "could not download the source packages ${failed[*]} (logs in $work)"
grep -h WARNING "$work"/*.log >&2 || true

say "building with $CXX, $jobs jobs each"
for pair in "${sources[@]}"; do
  src=${pair%%:*}
  d=$(srcdir "$work/$src") || die "no unpacked source in $work/$src"
  start=$SECONDS
  ( set -euo pipefail; "build_$src" "$d"; echo "done in $((SECONDS - start)) s" ) \
    >"$work/$src.build.log" 2>&1 &
  pid[$src]=$!
done
failed=()
for pair in "${sources[@]}"; do
  src=${pair%%:*}
  if wait "${pid[$src]}"; then
    say "$src $(tail -n 1 "$work/$src.build.log")"
  else
    failed+=("$src")
  fi
done
for src in "${failed[@]}"; do
  echo "--- $src (last lines of $work/$src.build.log)" >&2
  tail -n 25 "$work/$src.build.log" >&2
done
[ ${#failed[@]} -eq 0 ] || die "building ${failed[*]} failed"

for lib in sodium b2 zstd lz4 openh264 yuv imgui fmt gtest gtest_main gmock; do
  [ -f "$prefix.tmp/lib/lib$lib.a" ] || die "lib$lib.a was not built"
done

{
  printf '%s' "$versions"
  echo "# source versions built:"
  cat "$work"/*.version
} >"$prefix.tmp/versions.txt"
mv "$prefix.tmp" "$prefix"
rm -rf "$work"
touch "$marker"
say "done: $prefix"
echo "$prefix"
