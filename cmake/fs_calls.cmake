# The check that only the file layer (src/tndl/proto/files/) touches the file system, run as the
# test tree/fs_calls of the Windows build after it is built (natively, by Perl; not under Wine):
# it reads what the objects of the libraries and of the programs' entries call
# (cmake/check_fs_calls.pl, its list of allowed calls in cmake/fs_calls_allowed.txt). The
# objects name every call; their line tables tell which file and function of a unity batch
# makes it, inlined or not. So these objects are compiled with line tables and function names
# (-g1, the least debugging information; DWARF 4, which the cross binutils read right), and the
# libraries made of them are stripped of it again: the programs link what they linked before.
# The check keeps what the cross binutils answered about each object in the build
# (fs_calls_cache), under the object's contents: after a small change it reads again only the
# objects that changed.
# The test tree/fs_calls_planted compiles the forms the check must catch, each in a tree of its
# own, with the same compiler and flags.
if(WIN32 AND TNDL_TESTS AND NOT TNDL_FUZZ)
  # -g1 after -gdwarf-4: the version alone would ask for the full information (-g2).
  set(tndl_fs_calls_flags -gdwarf-4 -g1)
  set(objects "")
  foreach(target tndl-proto tndl-core tndl-win tndl-app tandrel-exe latency_target)
    if(NOT TARGET ${target})
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${tndl_fs_calls_flags})
    list(APPEND objects "$<TARGET_OBJECTS:${target}>")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      add_custom_command(TARGET ${target} POST_BUILD
                         COMMAND "${CMAKE_OBJCOPY}" --strip-debug "$<TARGET_FILE:${target}>" VERBATIM)
    endif()
  endforeach()
  # objdump, addr2line and c++filt of the cross binutils.
  string(REGEX REPLACE "objdump$" "" tools "${CMAKE_OBJDUMP}")
  add_test(NAME tree/fs_calls
           COMMAND perl "${PROJECT_SOURCE_DIR}/cmake/check_fs_calls.pl"
                   --src "${PROJECT_SOURCE_DIR}/src" --allowed "${PROJECT_SOURCE_DIR}/cmake/fs_calls_allowed.txt"
                   --tools "${tools}" --cache "${CMAKE_BINARY_DIR}/fs_calls_cache" --prune ${objects})
  set(flags "")
  foreach(flag ${tndl_fs_calls_flags})
    list(APPEND flags --flag ${flag})
  endforeach()
  # Through the build's compiler cache, in one folder of the build whose paths stay the same from
  # run to run: the planted units are compiled again only when they or the compiler change.
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 launcher)
    list(APPEND flags --launcher "${launcher}")
  endif()
  add_test(NAME tree/fs_calls_planted
           COMMAND perl "${PROJECT_SOURCE_DIR}/cmake/check_fs_calls_planted.pl"
                   --cxx "${CMAKE_CXX_COMPILER}" --tools "${tools}" ${flags}
                   --work "${CMAKE_BINARY_DIR}/fs_calls_planted")
  set_tests_properties(tree/fs_calls tree/fs_calls_planted PROPERTIES TIMEOUT 1500)
  # Registered last, and one of the longest of the Wine phase (it compiles every planted form):
  # on a first run, before ctest has measured the tests' times, it starts first among the tests
  # that need no session's desktop, instead of ending the phase alone.
  set_tests_properties(tree/fs_calls_planted PROPERTIES COST 500)
endif()
