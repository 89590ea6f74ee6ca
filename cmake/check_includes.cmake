# The include rules of the source tree, run as the test tree/includes:
#   cmake -DROOT=<checkout> -P cmake/check_includes.cmake
#
# - Every quoted include names a file by its path below src/ ("tndl/core/net/links.hpp" is
#   src/tndl/core/net/links.hpp); nothing is found through a folder of its own.
# - The layers stay in order, proto <- core <- win <- app: a file of one layer includes the
#   headers of its own layer and of those below it, never of a higher one.
# - The portable/ folders of win and app (built natively too) include nothing of Windows: no
#   Windows header and, of their own layer, only other portable/ folders.
# - Only tests (*_test.cpp) and test support (testing/) include test support.
# - Inside core and inside win the folders are in order as well, each including only its own
#   headers and those of lower folders; folders of one level include none of each other:
#     core: contracts <- settings <- net <- transfer, remote <- stream, update <- serve <- engine
#     win:  base <- input <- link <- inject <- clipboard, viewer <- windows <- capture
#           <- agent, setup, install, tray <- platform
#   Tests and the layer's test support (testing/) may include any of their layer. A new folder
#   of core or win takes its place in its order (core_order, win_order below) before anything
#   may include it.
# Fails with one line per broken rule.

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_includes.cmake")
endif()
set(src "${ROOT}/src")
set(rank_proto 0)
set(rank_core 1)
set(rank_win 2)
set(rank_app 3)
# The levels of the folders of core and of win, lowest first (see above).
set(core_order "contracts" "settings" "net" "transfer,remote" "stream,update" "serve" "engine")
set(win_order "base" "input" "link" "inject" "clipboard,viewer" "windows" "capture"
    "agent,setup,install,tray" "platform")
foreach(ordered core win)
  set(level 0)
  set(${ordered}_order_text "")
  foreach(names ${${ordered}_order})
    string(REPLACE "," ";" names "${names}")
    foreach(name ${names})
      set(${ordered}_level_${name} ${level})
    endforeach()
    string(REPLACE ";" ", " names "${names}")
    if(level GREATER 0)
      string(APPEND ${ordered}_order_text " <- ")
    endif()
    string(APPEND ${ordered}_order_text "${names}")
    math(EXPR level "${level} + 1")
  endforeach()
endforeach()
# Windows headers that portable code must not name (lower case; compared case-blind).
set(windows_headers "windows|winsock2|ws2tcpip|iphlpapi|shlobj|shlwapi|shellapi|shobjidl|objbase|ole2|oleidl|combaseapi|d3d11|d3d11_4|dxgi|dxgi1_2|dxgi1_6|mfapi|mfidl|mftransform|mferror|codecapi|wtsapi32|powrprof|dwmapi|tlhelp32|sddl|wincrypt|bcrypt|commctrl|winternl|userenv|taskschd|netfw|netlistmgr|winuser|wingdi|winbase|winreg|dbghelp|psapi|propvarutil|knownfolders|initguid|roapi|winstring|inspectable|wrl|wrl/client")

set(failures "")
set(core_order_broken OFF)
set(win_order_broken OFF)
file(GLOB_RECURSE files LIST_DIRECTORIES false "${src}/*.cpp" "${src}/*.hpp" "${src}/*.h")
foreach(f ${files})
  file(RELATIVE_PATH rel "${src}" "${f}")
  set(layer "")
  if(rel MATCHES "^tndl/(proto|core|win|app)/")
    set(layer "${CMAKE_MATCH_1}")
  endif()
  set(portable OFF)
  if(rel MATCHES "^tndl/(win|app)/(.*/)?portable/")
    set(portable ON)
  endif()
  set(may_use_testing OFF)
  if(rel MATCHES "(_test\\.cpp|/testing/[^/]*)$" OR NOT rel MATCHES "^tndl/")
    set(may_use_testing ON)
  endif()
  # The folder of core or win whose order this file keeps: none for tests and test support.
  set(folder "")
  if(NOT may_use_testing AND rel MATCHES "^tndl/(core|win)/([^/]+)/")
    set(folder "${CMAKE_MATCH_2}")
  endif()
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      if(NOT EXISTS "${src}/${inc}" OR IS_DIRECTORY "${src}/${inc}")
        list(APPEND failures "src/${rel}: \"${inc}\" is not a file below src/")
        continue()
      endif()
      if(inc MATCHES "^tndl/(proto|core|win|app)/")
        set(to "${CMAKE_MATCH_1}")
        if(layer AND rank_${to} GREATER rank_${layer})
          list(APPEND failures "src/${rel}: the ${layer} layer includes \"${inc}\" of the higher ${to} layer")
        endif()
        if(portable AND (to STREQUAL "win" OR to STREQUAL "app") AND NOT inc MATCHES "/portable/")
          list(APPEND failures "src/${rel}: portable code includes \"${inc}\", which is not portable")
        endif()
        if(inc MATCHES "/testing/" AND NOT may_use_testing)
          list(APPEND failures "src/${rel}: library code includes the test support \"${inc}\"")
        endif()
        set(to_folder "")
        if(folder AND inc MATCHES "^tndl/${layer}/([^/]+)/")
          set(to_folder "${CMAKE_MATCH_1}")
        endif()
        if(to_folder AND NOT to_folder STREQUAL folder)
          if(NOT DEFINED ${layer}_level_${folder})
            list(APPEND failures "src/${rel}: ${layer}/${folder} has no place in the order of ${layer}'s folders")
            set(${layer}_order_broken ON)
          elseif(NOT DEFINED ${layer}_level_${to_folder}
                 OR NOT ${layer}_level_${to_folder} LESS ${layer}_level_${folder})
            list(APPEND failures "src/${rel}: ${layer}/${folder} includes \"${inc}\" of ${layer}/${to_folder}, which is not below it")
            set(${layer}_order_broken ON)
          endif()
        endif()
      endif()
    elseif(portable AND line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      string(TOLOWER "${header}" sys)
      if(sys MATCHES "^(${windows_headers})(\\.h)?$")
        list(APPEND failures "src/${rel}: portable code includes the Windows header <${header}>")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(LENGTH failures n)
  string(REPLACE ";" "\n  " text "${failures}")
  foreach(ordered core win)
    if(${ordered}_order_broken)
      string(APPEND text "\n(the order of ${ordered}'s folders: ${${ordered}_order_text})")
    endif()
  endforeach()
  message(FATAL_ERROR "${n} include rule(s) broken:\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "includes of ${n} files follow the rules")
