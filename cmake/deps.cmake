# Third-party libraries. Natively they come from Debian's -dev packages; for Windows from the
# prefix that scripts/winlibs.sh cross-builds from Debian's source packages (TNDL_WINLIBS).

find_package(Threads REQUIRED)
add_library(tndl::threads INTERFACE IMPORTED)
target_link_libraries(tndl::threads INTERFACE Threads::Threads)

# The program runs elevated as setup from a download folder, where a DLL planted beside it
# would be loaded in place of the system's. So it imports directly only Windows' known DLLs
# (which always come from the system folder); every other system DLL is delay-loaded, and the
# program loads it from the system folder on first use (win/setup/dll_loading.hpp). lld makes
# the delay tables itself (--delayload), from an import library in the short form it can
# delay: one made here, with llvm-dlltool, of the names MinGW's import library exports.
if(WIN32)
  find_program(TNDL_DLLTOOL ${TNDL_MINGW}-dlltool REQUIRED)
  find_program(TNDL_LLVM_DLLTOOL NAMES llvm-dlltool-16 llvm-dlltool REQUIRED)
  find_program(TNDL_NM ${TNDL_MINGW}-nm REQUIRED)
  function(tndl_delay_import name)
    find_library(import_lib_${name} NAMES ${name} REQUIRED)
    set(lib "${import_lib_${name}}")
    set(def "${CMAKE_BINARY_DIR}/delay-import/${name}.def")
    set(out "${CMAKE_BINARY_DIR}/delay-import/lib${name}-delayload.a")
    if(NOT EXISTS "${out}" OR "${lib}" IS_NEWER_THAN "${out}")
      file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/delay-import")
      execute_process(COMMAND ${TNDL_DLLTOOL} -I "${lib}" OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE
                      COMMAND_ERROR_IS_FATAL ANY)
      execute_process(COMMAND ${TNDL_NM} -g --defined-only "${lib}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "__imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
      list(REMOVE_DUPLICATES imports)
      list(TRANSFORM imports REPLACE "^__imp_" "")
      list(JOIN imports "\n" exports)
      file(WRITE "${def}" "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${TNDL_LLVM_DLLTOOL} -m i386:x86-64 -d "${def}" -l "${out}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(STRINGS "${def}" library LIMIT_COUNT 1 REGEX "^LIBRARY ")
    string(REGEX REPLACE "^LIBRARY " "" dll "${library}")
    add_library(tndl::delay_${name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(tndl::delay_${name} INTERFACE "${out}")
    target_link_options(tndl::delay_${name} INTERFACE "LINKER:--delayload=${dll}")
  endfunction()
  foreach(dll bcrypt crypt32 iphlpapi powrprof wtsapi32 dwmapi opengl32 wintrust version)
    tndl_delay_import(${dll})
  endforeach()
endif()

add_library(tndl::oslibs INTERFACE IMPORTED)
if(WIN32)
  target_link_libraries(tndl::oslibs INTERFACE ws2_32 tndl::delay_iphlpapi tndl::delay_bcrypt advapi32
                                               tndl::delay_crypt32 ole32 shell32 user32)
endif()

# Natively the programs are linked with lld where it is installed: the test programs carry the
# sanitizers' runtime and full debug information, and lld links them several times faster
# than the default linker.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TNDL_HAVE_LLD)
  if(TNDL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(TNDL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Built with clang, the sanitizer build serves the fuzz targets too: they link the same
  # libraries, whose code carries libFuzzer's coverage hooks (cmake/component.cmake; in the test
  # programs the sanitizers' runtime answers them), so the sources are compiled once for both.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(TNDL_FUZZ_BESIDE_TESTS ON)
    # Unoptimized, every function of the standard library that the code instantiates is a
    # function of its own with hooks of its own: their edges outnumbered the project's five to
    # one, and libFuzzer's scheduler, which weighs every feature a run hits, ran a target up to
    # 25 times slower. They are left out. The compiler does not name this list among an
    # object's dependencies, so it is copied under a name of its contents: an edited list
    # compiles the libraries again, also through ccache.
    set(list "${PROJECT_SOURCE_DIR}/cmake/fuzz_coverage_ignore.txt")
    file(MD5 "${list}" list_md5)
    set(TNDL_FUZZ_COVERAGE_IGNORE "${CMAKE_BINARY_DIR}/fuzz_coverage_ignore-${list_md5}.txt")
    configure_file("${list}" "${TNDL_FUZZ_COVERAGE_IGNORE}" COPYONLY)
  endif()
endif()
if(TNDL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tndl_import name)
  cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES;DEFS" ${ARGN})
  add_library(tndl::${name} INTERFACE IMPORTED GLOBAL)
  if(ARG_LIBS)
    target_link_libraries(tndl::${name} INTERFACE ${ARG_LIBS})
  endif()
  if(ARG_INCLUDES)
    target_include_directories(tndl::${name} SYSTEM INTERFACE ${ARG_INCLUDES})
  endif()
  if(ARG_DEFS)
    target_compile_definitions(tndl::${name} INTERFACE ${ARG_DEFS})
  endif()
endfunction()

if(WIN32)
  if(NOT TNDL_WINLIBS)
    message(FATAL_ERROR "TNDL_WINLIBS is not set: run scripts/winlibs.sh and pass its prefix")
  endif()
  set(W "${TNDL_WINLIBS}")
  function(tndl_win_lib name file)
    if(NOT EXISTS "${W}/lib/${file}")
      message(FATAL_ERROR "missing ${W}/lib/${file}: run scripts/winlibs.sh")
    endif()
    tndl_import(${name} LIBS "${W}/lib/${file}" ${ARGN} INCLUDES "${W}/include")
  endfunction()
  # libsodium is built with the stack protector, as upstream does: its runtime is libssp.
  tndl_win_lib(sodium libsodium.a ssp)
  target_compile_definitions(tndl::sodium INTERFACE SODIUM_STATIC)
  tndl_win_lib(b2 libb2.a)
  tndl_win_lib(zstd libzstd.a)
  tndl_win_lib(lz4 liblz4.a)
  tndl_win_lib(openh264 libopenh264.a)
  tndl_win_lib(yuv libyuv.a)
  tndl_win_lib(imgui libimgui.a gdi32 user32)
  target_include_directories(tndl::imgui SYSTEM INTERFACE "${W}/include/imgui")
  # fmt is a library of its own, as natively: header-only, every file that formats text would
  # compile fmt's formatting code again.
  tndl_win_lib(fmt libfmt.a)
  # nlohmann-json is header-only, from the headers of the Debian package.
  set(hdr "${CMAKE_BINARY_DIR}/header-only")
  file(MAKE_DIRECTORY "${hdr}")
  file(REMOVE "${hdr}/fmt")  # left by builds that took fmt header-only from here
  if(IS_SYMLINK "${hdr}/nlohmann")  # left by builds that linked the folder instead
    file(REMOVE "${hdr}/nlohmann")
  endif()
  # A copy, not the system folder: /usr/include as a whole must stay out of the Windows build.
  file(COPY "/usr/include/nlohmann" DESTINATION "${hdr}")
  tndl_import(json INCLUDES "${hdr}")
  if(TNDL_TESTS)
    tndl_import(gtest LIBS "${W}/lib/libgtest.a" "${W}/lib/libgmock.a" INCLUDES "${W}/include")
    tndl_import(gtest_main LIBS "${W}/lib/libgtest_main.a" tndl::gtest)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(B2 REQUIRED IMPORTED_TARGET libb2)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
  tndl_import(sodium LIBS PkgConfig::SODIUM)
  tndl_import(b2 LIBS PkgConfig::B2)
  tndl_import(zstd LIBS PkgConfig::ZSTD)
  tndl_import(lz4 LIBS PkgConfig::LZ4)
  pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
  tndl_import(openh264 LIBS PkgConfig::OPENH264)
  # Debian's libyuv package has no pkg-config file nor CMake package.
  find_path(TNDL_YUV_INCLUDE libyuv.h REQUIRED)
  find_library(TNDL_YUV_LIBRARY yuv REQUIRED)
  tndl_import(yuv LIBS "${TNDL_YUV_LIBRARY}" INCLUDES "${TNDL_YUV_INCLUDE}")
  find_package(fmt REQUIRED)
  tndl_import(fmt LIBS fmt::fmt)
  find_package(nlohmann_json REQUIRED)
  tndl_import(json LIBS nlohmann_json::nlohmann_json)
  if(TNDL_TESTS AND NOT TNDL_FUZZ)
    find_package(GTest REQUIRED)
    tndl_import(gtest LIBS GTest::gtest GTest::gmock)
    tndl_import(gtest_main LIBS GTest::gtest_main tndl::gtest)
    # Debian's Argon2 library, natively and for tests only: the reference that the program's own
    # Argon2 is checked against. The program cannot use it: the source package's original
    # tarball cannot be fetched from the archive mirror the Windows libraries are built from.
    pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
    tndl_import(argon2_reference LIBS PkgConfig::ARGON2)
  endif()
  if(TNDL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
