# One component = one static library from src/*.cpp and one test executable per tests/*_test.cpp.
#
# Headers are included as "tndl/<short>/<file>.hpp": the build tree gets a folder of links
# per component, and a component sees only its own folder and those of the components it
# depends on, so an include that goes the wrong way across the layers does not compile.

set(TNDL_INCLUDE_ROOT "${CMAKE_BINARY_DIR}/include")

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

function(tndl_unity target)
  if(TNDL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TNDL_UNITY_BATCH})
  endif()
endfunction()

function(tndl_apply_flags target)
  target_compile_options(${target} PRIVATE ${TNDL_WARNINGS})
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  endif()
endfunction()

# tndl_component(<dir> <short> [WINDOWS_ONLY] DEPS <targets...> LIBS <third-party targets...>)
#
# A WINDOWS_ONLY component (the Windows layer, the program) keeps the parts that call no
# Windows function in src/portable/. In the Windows build everything is built; in the other
# builds only src/portable/ becomes the library, and only the tests that say
# TNDL_TEST_PORTABLE (they use nothing but the portable parts) are built and run, so that
# this code is checked by the sanitizers too.
function(tndl_component dir short)
  cmake_parse_arguments(ARG "WINDOWS_ONLY" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(portable_only OFF)
  if(ARG_WINDOWS_ONLY AND NOT WIN32)
    set(portable_only ON)
  endif()
  set(target ${dir})
  set(src_dir "${CMAKE_CURRENT_SOURCE_DIR}/src")
  set(inc "${TNDL_INCLUDE_ROOT}/${short}")
  file(MAKE_DIRECTORY "${inc}/tndl")
  if(NOT EXISTS "${inc}/tndl/${short}")
    file(CREATE_LINK "${src_dir}" "${inc}/tndl/${short}" SYMBOLIC)
  endif()

  if(portable_only)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src_dir}/portable/*.cpp")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src_dir}/*.cpp")
  endif()
  if(WIN32)
    file(GLOB_RECURSE rc_sources CONFIGURE_DEPENDS "${src_dir}/*.rc")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources} ${rc_sources})
    target_include_directories(${target} PUBLIC "${inc}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
    tndl_apply_flags(${target})
    tndl_unity(${target})
  else()
    # A component whose code comes later: headers and dependencies only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${inc}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_LIBS})
  endif()

  if(TNDL_TESTS AND NOT TNDL_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    file(GLOB test_support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    if(portable_only)
      set(portable_tests "")
      foreach(test_src ${tests})
        file(STRINGS "${test_src}" portable REGEX "TNDL_TEST_PORTABLE" LIMIT_COUNT 1)
        if(portable)
          list(APPEND portable_tests "${test_src}")
        endif()
      endforeach()
      set(tests ${portable_tests})
      set(test_support "")  # the support code of these components drives Windows
    endif()
    if(test_support)
      add_library(${target}-test-support STATIC ${test_support})
      target_link_libraries(${target}-test-support PUBLIC ${target} ${ARG_TEST_LIBS} tndl::gtest)
      target_include_directories(${target}-test-support PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/tests/support")
      tndl_apply_flags(${target}-test-support)
      tndl_unity(${target}-test-support)
      set(support ${target}-test-support)
    else()
      set(support "")
    endif()
    foreach(test_src ${tests})
      get_filename_component(name "${test_src}" NAME_WE)
      string(REGEX REPLACE "_test$" "" module "${name}")
      set(exe "${short}-${module}-test")
      add_executable(${exe} "${test_src}")
      target_link_libraries(${exe} PRIVATE ${target} ${support} ${ARG_TEST_LIBS} tndl::gtest_main)
      target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
      target_compile_definitions(${exe} PRIVATE
        TNDL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      tndl_apply_flags(${exe})
      # Tests that bind the fixed ports of the test instances are marked so in their source.
      file(STRINGS "${test_src}" uses_ports REGEX "TNDL_TEST_USES_INSTANCE_PORTS" LIMIT_COUNT 1)
      if(uses_ports AND NOT WIN32)
        # Natively each runs in a network namespace of its own, where another program's hold
        # on those ports cannot reach it and its datagrams stay on loopback. (Under Wine the
        # sockets belong to the shared wineserver, whose network a test's process cannot
        # change.)
        add_test(NAME "${short}/${module}"
                 COMMAND "${PROJECT_SOURCE_DIR}/scripts/netns-run.sh" $<TARGET_FILE:${exe}>)
      else()
        add_test(NAME "${short}/${module}" COMMAND ${exe})
      endif()
      # A guard against a hung test (under Wine too), not a speed goal.
      set_tests_properties("${short}/${module}" PROPERTIES TIMEOUT 300)
      # Tests that use the shared desktop (move the real cursor, press keys, hook the input, or
      # make windows that other tests' programs look for) never run at the same time either.
      file(STRINGS "${test_src}" uses_desktop REGEX "TNDL_TEST_USES_DESKTOP" LIMIT_COUNT 1)
      set(locks "")
      if(uses_ports)
        # Where no namespace can be made, and under Wine, they share the machine's ports:
        # never two of them at the same time.
        list(APPEND locks instance_ports)
      endif()
      if(uses_desktop AND WIN32)
        list(APPEND locks desktop)
      endif()
      if(locks)
        set_tests_properties("${short}/${module}" PROPERTIES RESOURCE_LOCK "${locks}")
      endif()
    endforeach()
  endif()
endfunction()
