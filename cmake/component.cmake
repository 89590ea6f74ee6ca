# The four components below src/tndl: proto, core, win and app. One source root, src/, is the
# include path of everything: "tndl/core/stream/encoder.hpp" is src/tndl/core/stream/encoder.hpp.
#
# In a component's folder (one subfolder per subsystem):
#   *_test.cpp        GoogleTest tests beside the code they test: one program per folder, one
#                     ctest test per file
#   testing/*.cpp     the component's test-support library
#   testdata/         data files of the tests of that folder (TNDL_TEST_DATA)
#   entry/*.cpp       a program's own entry, not part of the library (the app's executables)
#   everything else   the component's static library, tndl-<short>
# The layering (proto <- core <- win <- app) is checked by the test tree/includes
# (cmake/check_includes.cmake), since one include root no longer keeps a layer from naming the
# headers of a higher one.

set(TNDL_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src")

set(TNDL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)

# The libraries are compiled in unity batches: a batch of .cpp files becomes one translation
# unit, so the headers they share (the wire messages above all, std, fmt) are parsed and their
# templates instantiated once per batch instead of once per file. The price is that the
# file-local names of one library's .cpp files (anonymous namespaces, statics, macros) must
# not collide. TNDL_UNITY=OFF compiles every file on its own, e.g. to check that each includes
# what it uses.
option(TNDL_UNITY "Compile the libraries in unity batches" ON)
set(TNDL_UNITY_BATCH 16 CACHE STRING "Number of .cpp files per unity batch")

# The native test build links the components as shared libraries: every test program of a
# static build carried its own copy of the sanitized, fully debuggable libraries (about 250 MB
# each), so the build took 15 GB and most of its link time. The Windows programs, the fuzz
# targets and the benchmarks stay static.
if(NOT WIN32 AND TNDL_TESTS AND NOT TNDL_FUZZ AND NOT TNDL_BENCH)
  set(TNDL_LIBRARY_KIND SHARED)
else()
  set(TNDL_LIBRARY_KIND STATIC)
endif()

# The test code's common headers (GoogleTest and the standard library's most used ones) are
# compiled once, into one precompiled header that every test program and test-support library
# of a build shares: parsing them was about a third of a test batch's compile time. They are
# third-party headers only, so that a change to the project's own headers does not make it
# again. A test file still includes what it uses (TNDL_UNITY=OFF TNDL_PCH=OFF checks that).
option(TNDL_PCH "Compile the tests' common headers once, into a precompiled header" ON)
set(TNDL_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint>
    <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <set> <span> <string> <string_view> <thread> <variant> <vector> <fmt/format.h>)

# In the Windows build the tests of the Windows layer and the app (not those of portable/
# folders) include <windows.h>, about four fifths of their parsing: theirs has it too.
set(TNDL_TEST_PCH_WINDOWS_HEADERS ${TNDL_TEST_PCH_HEADERS} <windows.h>)

# The first test target of a kind (proto's test support; the Windows layer's) makes the
# precompiled header; the others of that kind use it. tndl_test_pch(<target> plain|windows)
function(tndl_test_pch target kind)
  if(NOT TNDL_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY TNDL_TEST_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  elseif(kind STREQUAL "windows")
    target_precompile_headers(${target} PRIVATE ${TNDL_TEST_PCH_WINDOWS_HEADERS})
    set_property(GLOBAL PROPERTY TNDL_TEST_PCH_OWNER_${kind} ${target})
  else()
    target_precompile_headers(${target} PRIVATE ${TNDL_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TNDL_TEST_PCH_OWNER_${kind} ${target})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -fpch-preprocess: ccache can then keep what is compiled with the header (see ./dev).
    target_compile_options(${target} PRIVATE -Winvalid-pch -fpch-preprocess)
  endif()
endfunction()

# tndl_unity(<target> [<files per batch>]): TNDL_UNITY_BATCH when no number is given.
function(tndl_unity target)
  if(TNDL_UNITY)
    set(batch ${TNDL_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

function(tndl_apply_flags target)
  target_compile_options(${target} PRIVATE ${TNDL_WARNINGS})
  target_include_directories(${target} PRIVATE "${TNDL_SOURCE_ROOT}")
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  endif()
endfunction()

# The tests' own code in the optimized (Windows) build: optimized for debugging instead of
# speed, which compiles it about a third faster. The code under test, the libraries, is
# compiled as it ships.
function(tndl_test_code_flags target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# tndl_component(<short> [WINDOWS_ONLY] DEPS <targets...> LIBS <third-party targets...>
#                TEST_LIBS <test-support targets...> [UNITY_BATCH <files per batch>])
#
# Makes the library tndl-<short> from src/tndl/<short>. A WINDOWS_ONLY component (the Windows
# layer, the app) keeps what calls no Windows function in folders named portable/: in the
# Windows build everything is built; in the other builds only the portable/ folders become
# the library, with the tests that live in them, so that this code is checked by the
# sanitizers too.
# The seconds the test `name` took in the last run of the Wine tests here that ran it (./dev
# test keeps ctest's report of them in wine-test-times.xml, and of those it started before the
# build ended in wine-test-times-early.xml), whole; empty when it did not run there. (ctest's
# own cost file cannot tell: for a test with a set cost it keeps mostly that cost.)
function(tndl_measured_seconds name out)
  get_property(loaded GLOBAL PROPERTY tndl_measured_loaded)
  if(NOT loaded)
    set_property(GLOBAL PROPERTY tndl_measured_loaded TRUE)
    set(reports "${CMAKE_BINARY_DIR}/wine-test-times-early.xml" "${CMAKE_BINARY_DIR}/wine-test-times.xml")
    # The older report first: a test in both took what the newer one says.
    if(EXISTS "${CMAKE_BINARY_DIR}/wine-test-times-early.xml" AND EXISTS "${CMAKE_BINARY_DIR}/wine-test-times.xml"
       AND "${CMAKE_BINARY_DIR}/wine-test-times-early.xml" IS_NEWER_THAN "${CMAKE_BINARY_DIR}/wine-test-times.xml")
      list(REVERSE reports)
    endif()
    foreach(report IN LISTS reports)
      if(EXISTS "${report}")
        file(READ "${report}" text)
        string(REGEX MATCHALL "<testcase name=\"[^\"]+\"[^>]* time=\"[0-9]+" cases "${text}")
        foreach(case IN LISTS cases)
          if(case MATCHES "name=\"([^\"]+)\".* time=\"([0-9]+)$")
            set_property(GLOBAL PROPERTY "tndl_measured:${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
          endif()
        endforeach()
      endif()
    endforeach()
  endif()
  get_property(seconds GLOBAL PROPERTY "tndl_measured:${name}")
  set(${out} "${seconds}" PARENT_SCOPE)
endfunction()

function(tndl_component short)
  cmake_parse_arguments(ARG "WINDOWS_ONLY" "UNITY_BATCH" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(portable_only OFF)
  if(ARG_WINDOWS_ONLY AND NOT WIN32)
    set(portable_only ON)
  endif()
  set(target tndl-${short})
  set(dir "${TNDL_SOURCE_ROOT}/tndl/${short}")

  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(portable_only)
    list(FILTER files INCLUDE REGEX "/portable/[^/]*$")
  endif()
  set(tests ${files})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(test_support ${files})
  list(FILTER test_support INCLUDE REGEX "/testing/[^/]*$")
  list(FILTER test_support EXCLUDE REGEX "_test\\.cpp$")  # the test support's own tests
  set(sources ${files})
  list(FILTER sources EXCLUDE REGEX "(_test\\.cpp|/testing/[^/]*|/entry/[^/]*)$")
  set(rc_sources "")
  if(WIN32)
    file(GLOB_RECURSE rc_sources CONFIGURE_DEPENDS "${dir}/*.rc")
    list(FILTER rc_sources EXCLUDE REGEX "/entry/[^/]*$")  # a program's own, like its entry
  endif()

  if(sources)
    add_library(${target} ${TNDL_LIBRARY_KIND} ${sources} ${rc_sources})
    target_include_directories(${target} PUBLIC "${TNDL_SOURCE_ROOT}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
    tndl_apply_flags(${target})
    if(ARG_UNITY_BATCH AND TNDL_UNITY_BATCH GREATER ARG_UNITY_BATCH)
      tndl_unity(${target} ${ARG_UNITY_BATCH})
    else()
      tndl_unity(${target})
    endif()
    if(TNDL_FUZZ_BESIDE_TESTS)
      # The code the fuzz targets feed: libFuzzer's coverage hooks, in the libraries only (the
      # tests' own code needs none, and they cost a third of a library's compile time), and not
      # in the standard library's functions (cmake/fuzz_coverage_ignore.txt). The libraries are
      # optimized a little (-O1, as the sanitizers advise): unoptimized, a target made half the
      # runs in its time that a separate optimized build made, and the tests then run faster too.
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link -O1
                             -fsanitize-coverage-ignorelist=${TNDL_FUZZ_COVERAGE_IGNORE})
    endif()
  else()
    # A component whose code comes later: headers and dependencies only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${TNDL_SOURCE_ROOT}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_LIBS})
  endif()

  if(NOT TNDL_TESTS OR TNDL_FUZZ)
    return()
  endif()
  set(support "")
  if(test_support)
    add_library(${target}-test-support STATIC ${test_support})
    target_link_libraries(${target}-test-support PUBLIC ${target} ${ARG_TEST_LIBS} tndl::gtest)
    tndl_apply_flags(${target}-test-support)
    tndl_test_code_flags(${target}-test-support)
    tndl_unity(${target}-test-support)
    set(pch_kind plain)
    if(WIN32 AND ARG_WINDOWS_ONLY)
      set(pch_kind windows)
    endif()
    tndl_test_pch(${target}-test-support ${pch_kind})
    # The test programs' main() (proto's testing/test_main.cpp) stays an object of its own in
    # the library, so that the linker takes it only into a program that defines no main().
    set(mains ${test_support})
    list(FILTER mains INCLUDE REGEX "/testing/test_main\\.cpp$")
    if(mains)
      set_source_files_properties(${mains} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set(support ${target}-test-support)
  endif()

  # One test program per folder, of all its *_test.cpp files, compiled in unity batches like
  # the libraries: GoogleTest's and the project's headers are compiled once per batch instead
  # of once per file (most of a test file's compile time), and a folder's files are linked
  # once instead of once each (statically with mingw). Each file stays a ctest test of its own,
  # registered by its path: src/tndl/core/stream/video_test.cpp is core/stream/video, run as
  # `core-stream-test --tndl-module=core/stream/video` (proto/testing/run_tests.hpp), so that
  # it runs only the tests defined in that file.
  set(test_dirs "")
  foreach(test_src ${tests})
    get_filename_component(test_dir "${test_src}" DIRECTORY)
    list(APPEND test_dirs "${test_dir}")
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(test_dir ${test_dirs})
    set(dir_tests "")
    foreach(test_src ${tests})
      get_filename_component(d "${test_src}" DIRECTORY)
      if(d STREQUAL test_dir)
        list(APPEND dir_tests "${test_src}")
      endif()
    endforeach()
    # src/tndl/core/stream: core-stream-test; src/tndl/app itself: app-test.
    file(RELATIVE_PATH rel_dir "${dir}" "${test_dir}")
    if(rel_dir STREQUAL "")
      set(exe "${short}-test")
    else()
      string(REPLACE "/" "-" exe "${short}-${rel_dir}-test")
    endif()
    add_executable(${exe} ${dir_tests})
    target_link_libraries(${exe} PRIVATE ${target} ${support} ${ARG_TEST_LIBS} tndl::gtest)
    if(TARGET tndl-proto-test-support)
      target_link_libraries(${exe} PRIVATE tndl-proto-test-support)  # the main()
    endif()
    target_compile_definitions(${exe} PRIVATE TNDL_TEST_DATA="${test_dir}/testdata")
    tndl_apply_flags(${exe})
    tndl_unity(${exe})
    if(WIN32 AND TNDL_UNITY AND TNDL_UNITY_BATCH GREATER 8)
      # The Windows tests include the large Windows headers (see tndl-win in src/CMakeLists.txt).
      set_target_properties(${exe} PROPERTIES UNITY_BUILD_BATCH_SIZE 8)
    endif()
    tndl_test_code_flags(${exe})
    set(pch_kind plain)
    if(WIN32 AND ARG_WINDOWS_ONLY AND NOT test_dir MATCHES "/portable$")
      set(pch_kind windows)
    endif()
    tndl_test_pch(${exe} ${pch_kind})
    foreach(test_src ${dir_tests})
      file(RELATIVE_PATH rel "${dir}" "${test_src}")
      string(REGEX REPLACE "_test\\.cpp$" "" module "${rel}")
      set(module_name "${short}/${module}")
      # Tests that bind the fixed ports of the test instances are marked so in their source.
      file(STRINGS "${test_src}" uses_ports REGEX "TNDL_TEST_USES_INSTANCE_PORTS" LIMIT_COUNT 1)
      # Tests that use the shared desktop (move the real cursor, press keys, hook the input, or
      # make windows that other tests' programs look for) never run at the same time either.
      file(STRINGS "${test_src}" uses_desktop REGEX "TNDL_TEST_USES_DESKTOP" LIMIT_COUNT 1)
      # A long module is run as parts (`TNDL_TEST_PARTS: N` in its source), each a test of its
      # own named module:I, which run at once, or one after another in separate Wine sessions,
      # where the whole would be one of the longest waits of the run.
      file(STRINGS "${test_src}" parts_line REGEX "TNDL_TEST_PARTS: *[0-9]+" LIMIT_COUNT 1)
      set(parts 1)
      if(parts_line MATCHES "TNDL_TEST_PARTS: *([0-9]+)")
        set(parts ${CMAKE_MATCH_1})
      endif()
      foreach(part RANGE 1 ${parts})
        set(test_name "${module_name}")
        set(part_args "")
        if(parts GREATER 1)
          set(test_name "${module_name}:${part}")
          set(part_args "--tndl-part=${part}/${parts}")
        endif()
        if(uses_ports AND NOT WIN32)
          # Natively each runs in a network namespace of its own, where another program's hold
          # on those ports cannot reach it and its datagrams stay on loopback. (Under Wine the
          # sockets belong to the session's wineserver, whose network a test's process cannot
          # change: scripts/wine-env.sh.)
          add_test(NAME "${test_name}"
                   COMMAND "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh" $<TARGET_FILE:${exe}>
                           "--tndl-module=${module_name}" ${part_args})
        else()
          add_test(NAME "${test_name}" COMMAND ${exe} "--tndl-module=${module_name}" ${part_args})
        endif()
        # A backstop against a hung module (under Wine too), not a speed goal: each test is
        # guarded on its own inside its program, which names a hung test (run_tests.hpp); a
        # module of many tests that start whole programs runs far longer than one test under
        # load without hanging.
        set_tests_properties("${test_name}" PROPERTIES TIMEOUT 1500)
        if(WIN32 AND (uses_desktop OR uses_ports))
          # Under Wine the desktop and the instance ports are a session's (scripts/wine-env.sh):
          # such a test has a session's desktop to itself, given by ctest from the sessions that
          # ./dev test runs (--resource-spec-file: wine_desktop, one slot each), and taken by
          # scripts/wine-run.sh (TNDL_WINE_DESKTOP), which also makes a test run by hand wait
          # for it. Together they take about a third of the Wine tests' time: started first
          # (ctest starts the tests of highest cost first, and keeps a set cost over the times
          # it measured), the parts of long modules before the rest, they keep the sessions'
          # desktops busy from the start while the others share the rest, instead of queueing
          # behind each other at the end.
          # Once they have run here, the longest of them first (the seconds each took added):
          # a short one started last ends soon after the others, where a long one left for the
          # end would hold its session's desktop alone.
          tndl_measured_seconds("${test_name}" measured)
          if(measured)
            math(EXPR cost "1000 + ${measured}")
          elseif(parts GREATER 1)
            set(cost 1500)
          else()
            set(cost 1000)
          endif()
          # Labelled `shared`: ctest keeps such tests apart only within one run, so ./dev test
          # runs none of them among those it starts before a build ends.
          set_tests_properties("${test_name}" PROPERTIES
                               RESOURCE_GROUPS "wine_desktop:1"
                               ENVIRONMENT "TNDL_WINE_DESKTOP=1"
                               COST ${cost}
                               LABELS shared)
        elseif(uses_ports)
          # Where no namespace can be made they share the machine's ports: never two of them
          # at the same time.
          set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK instance_ports LABELS shared)
        elseif(WIN32)
          # The others, once they have run here, longest first too, by the seconds each took:
          # ctest's own costs lag far behind a test that became longer (one of 11 s, which it
          # kept at 3 s, started last and ran alone at the end).
          tndl_measured_seconds("${test_name}" measured)
          if(measured)
            set_tests_properties("${test_name}" PROPERTIES COST ${measured})
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
