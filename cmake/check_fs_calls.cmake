# The check of direct file-system calls, run as the test tree/fs_calls:
#   cmake -DROOT=<checkout> -P cmake/check_fs_calls.cmake
#
# On an administrator's PC the app runs elevated, and the places the signed-in user can change
# are reached only through the door (src/tndl/proto/files/door.hpp) and the file layer behind it
# (fs, file, folder, appendfile of src/tndl/proto/files/): they act there with the user's own
# rights and follow no link planted on the way. So code of core, win and app (every .cpp, .hpp
# and .h below src/tndl/core, src/tndl/win, src/tndl/app; not the tests, *_test.cpp, nor test
# support, testing/, which plant links and files on purpose) calls the file system only through
# them. What counts as a direct call (the regexes of `names` and `functions` below; a new one is
# one more entry there):
#   - the standard library's calls that touch the disk: std::filesystem:: (written so, or as
#     filesystem::, fs:: or another alias the file declares with `namespace X =
#     std::filesystem;`) remove, remove_all, rename, copy, copy_file, copy_symlink,
#     create_directory, create_directories, create_hard_link, create_symlink,
#     create_directory_symlink, exists, status, symlink_status, is_directory, is_regular_file,
#     is_symlink, is_empty, file_size, hard_link_count, last_write_time, permissions,
#     resize_file, space, canonical, weakly_canonical, equivalent, read_symlink,
#     directory_iterator, recursive_directory_iterator, directory_entry, temp_directory_path,
#     current_path;
#     the file streams std::ifstream, std::ofstream, std::fstream (their wide and basic_ forms
#     and the filebufs too); the C runtime's fopen, freopen and their wide and _s forms,
#     std::rename( and ::rename(, ::remove( (std::remove( is left alone: it is also the
#     algorithm), _wremove, _wrename, _wopen, _wsopen, _wunlink, _wmkdir, _wrmdir, _wstat; and the
#     POSIX calls written with the global scope, ::open( ::openat( ::creat( ::unlink(
#     ::unlinkat( ::mkdir( ::rmdir( ::stat( ::lstat( ::opendir(;
#   - the Windows file calls: CreateFile, CreateFile2, DeleteFile, MoveFile, MoveFileEx,
#     MoveFileWithProgress, ReplaceFile, CopyFile, CopyFileEx, CopyFile2, CreateDirectory,
#     CreateDirectoryEx, RemoveDirectory, FindFirstFile, FindFirstFileEx, GetFileAttributes,
#     GetFileAttributesEx, SetFileAttributes, CreateHardLink, CreateSymbolicLink,
#     GetDiskFreeSpaceEx, MoveFileTransacted, CreateFileTransacted, DeleteFileTransacted,
#     GetVolumePathName (each also with W or A), NtCreateFile, NtOpenFile, GetTempPathW,
#     GetTempPath2W, ReOpenFile, OpenFileById;
#   - the calls that load, verify or read the security or the version of a file by its path:
#     LoadLibrary, LoadLibraryEx, GetNamedSecurityInfo, SetNamedSecurityInfo,
#     GetFileVersionInfo, GetFileVersionInfoSize, GetFileVersionInfoEx,
#     GetFileVersionInfoSizeEx (each also with W or A), WinVerifyTrust;
#   - the profile files and the shell's and its helpers' file calls: WritePrivateProfileString,
#     GetPrivateProfileString, PathFileExists, SHCreateStreamOnFile, SHCreateStreamOnFileEx
#     (each also with W or A);
#   - the shell's file operations: SHFileOperation, IFileOperation, CLSID_FileOperation,
#     SHCreateDirectoryEx, IPersistFile, SHCreateItemFromParsingName, ShellExecute,
#     ShellExecuteEx, and LR_LOADFROMFILE (an image loaded from a file);
#   - OwnRights, the door's way to act with the process's full rights in a place only
#     administrators may change, and ProgramFolderRights, which takes them for the program's
#     folder and the agent folder where only administrators may change them (the user's rights
#     elsewhere): each use outside the file layer is named in the list below, with its place.
# Only code counts: `//` comments, `/* */` comments within one line, and string and character
# literals (raw strings with an empty delimiter too) are taken out before matching, so a comment
# or a log text that names a call does not. (A `/* */` comment or a raw string over several lines
# is read as code.)
#
# A call that is safe is named in cmake/fs_calls_allowed.txt, one line per file and call:
#   <path below src/> | <the call as matched> | <why it is safe>
# e.g. `tndl/app/setup/install.cpp | CopyFileW | copies into the program folder, which only
# administrators may change`. One line covers every use of that call in that file. A line with
# no reason fails the check, and so does a line that names a call its file no longer makes.
# Fails with one line per unnamed call, naming file, line and call.

cmake_policy(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_fs_calls.cmake")
endif()
set(allowed_file "${ROOT}/cmake/fs_calls_allowed.txt")
set(allowed_name "cmake/fs_calls_allowed.txt")

# The calls: regexes of names that count wherever they stand, and of functions that count where
# they are called (followed by "("). @FS@ stands for the file's ways to write std::filesystem.
# The call as matched is the text up to its last letter or digit. (CMake's regexes hold at most
# nine groups: no entry but the first has one.)
set(names
  "(@FS@)::(remove|remove_all|rename|copy|copy_file|copy_symlink|create_directory|create_directories|create_hard_link|create_symlink|create_directory_symlink|exists|status|symlink_status|is_directory|is_regular_file|is_symlink|is_empty|file_size|hard_link_count|last_write_time|permissions|resize_file|space|canonical|weakly_canonical|equivalent|read_symlink|directory_iterator|recursive_directory_iterator|directory_entry|temp_directory_path|current_path)"
  "std::w?ifstream" "std::w?ofstream" "std::w?fstream" "std::basic_i?o?fstream" "std::w?filebuf"
  "std::basic_filebuf"
  "CreateFile[WA2]?" "DeleteFile[WA]?" "MoveFile[WA]?" "MoveFileEx[WA]?" "MoveFileWithProgress[WA]?"
  "ReplaceFile[WA]?" "CopyFile[WA2]?" "CopyFileEx[WA]?" "CreateDirectory[WA]?"
  "CreateDirectoryEx[WA]?" "RemoveDirectory[WA]?" "FindFirstFile[WA]?" "FindFirstFileEx[WA]?"
  "GetFileAttributes[WA]?" "GetFileAttributesEx[WA]?" "SetFileAttributes[WA]?"
  "CreateHardLink[WA]?" "CreateSymbolicLink[WA]?" "GetDiskFreeSpaceEx[WA]?" "NtCreateFile"
  "NtOpenFile" "GetTempPath2?W" "ReOpenFile" "OpenFileById"
  "LoadLibrary[WA]?" "LoadLibraryEx[WA]?" "GetNamedSecurityInfo[WA]?" "SetNamedSecurityInfo[WA]?"
  "GetFileVersionInfo[WA]?" "GetFileVersionInfoSize[WA]?" "GetFileVersionInfoEx[WA]?"
  "GetFileVersionInfoSizeEx[WA]?" "WinVerifyTrust" "GetVolumePathName[WA]?"
  "MoveFileTransacted[WA]?" "CreateFileTransacted[WA]?" "DeleteFileTransacted[WA]?"
  "PathFileExists[WA]?" "WritePrivateProfileString[WA]?" "GetPrivateProfileString[WA]?"
  "SHCreateStreamOnFile[WA]?" "SHCreateStreamOnFileEx[WA]?"
  "SHFileOperation[WA]?" "IFileOperation" "CLSID_FileOperation" "SHCreateDirectoryEx[WA]?"
  "IPersistFile" "SHCreateItemFromParsingName" "ShellExecute[WA]?" "ShellExecuteEx[WA]?"
  "LR_LOADFROMFILE"
  "OwnRights" "ProgramFolderRights")
set(functions
  "fopen" "fopen_s" "_wfopen" "_wfopen_s" "_wfsopen" "freopen" "freopen_s" "_wfreopen"
  "_wfreopen_s" "_wremove" "_wrename" "_wopen" "_wsopen" "_wsopen_s" "_wunlink" "_wmkdir"
  "_wrmdir" "_wstat" "_wstat64"
  "std::rename" "::rename" "::remove" "::open" "::openat" "::creat" "::unlink" "::unlinkat"
  "::mkdir" "::rmdir" "::stat" "::lstat" "::opendir")
# A character before or after a name that is not part of it.
set(edge "[^A-Za-z0-9_]")
list(TRANSFORM names APPEND "${edge}")
list(TRANSFORM functions APPEND "[ \t]*\\(")
list(JOIN names "|" names)
list(JOIN functions "|" functions)
# A call, the character before it and what follows it; the call is the first group.
set(any_call "${edge}(${names}|${functions})")

# What is not code: string literals (raw ones with an empty delimiter too), character literals,
# `//` comments and `/* */` comments within one line. None spans a line, so the line numbers
# stay; one regex takes them all, from the left, so that a "//" in a string or a quote in a
# comment is taken for what it is in.
set(not_code "R\"\\(([^)\n]|\\)+[^)\"\n])*\\)+\"|\"([^\"\\\n]|\\\\[^\n])*\"|'([^'\\\n]|\\\\[^\n][^'\n]*)'|//[^\n]*|/\\*([^*\n]|\\*+[^*/\n])*\\*+/")

# Splits `text` into its lines (a list), with the characters that a CMake list would take
# for its own (";", "\", "[", "]") replaced by control characters; decode_line gives them back.
string(ASCII 1 c_semicolon)
string(ASCII 2 c_backslash)
string(ASCII 3 c_open)
string(ASCII 4 c_close)
function(split_lines text out)
  string(REPLACE "\\" "${c_backslash}" text "${text}")
  string(REPLACE ";" "${c_semicolon}" text "${text}")
  string(REPLACE "[" "${c_open}" text "${text}")
  string(REPLACE "]" "${c_close}" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(decode_line line out)
  string(REPLACE "${c_backslash}" "\\" line "${line}")
  string(REPLACE "${c_semicolon}" ";" line "${line}")
  string(REPLACE "${c_open}" "[" line "${line}")
  string(REPLACE "${c_close}" "]" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()
# The text without its spaces and tabs at either end.
function(trim text out)
  string(REGEX REPLACE "^[ \t]+" "" text "${text}")
  string(REGEX REPLACE "[ \t]+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")

# The allowed calls, "<path>|<call>", and the line of each in the list.
set(allowed "")
set(allowed_lines "")
if(EXISTS "${allowed_file}")
  file(READ "${allowed_file}" text)
  split_lines("${text}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    decode_line("${line}" line)
    trim("${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(path "")
    set(call "")
    set(reason "")
    if(line MATCHES "^([^|]*)\\|([^|]*)\\|(.*)$")
      trim("${CMAKE_MATCH_1}" path)
      trim("${CMAKE_MATCH_2}" call)
      trim("${CMAKE_MATCH_3}" reason)
    endif()
    if(path STREQUAL "" OR call STREQUAL "" OR reason STREQUAL "")
      list(APPEND failures "${allowed_name}:${number}: \"${line}\" is not \"<path below src/> | <call> | <why it is safe>\": each allowed call says why it is safe")
      continue()
    endif()
    list(APPEND allowed "${path}|${call}")
    list(APPEND allowed_lines ${number})
  endforeach()
endif()

set(src "${ROOT}/src")
file(GLOB_RECURSE files LIST_DIRECTORIES false
     "${src}/tndl/core/*.cpp" "${src}/tndl/core/*.hpp" "${src}/tndl/core/*.h"
     "${src}/tndl/win/*.cpp" "${src}/tndl/win/*.hpp" "${src}/tndl/win/*.h"
     "${src}/tndl/app/*.cpp" "${src}/tndl/app/*.hpp" "${src}/tndl/app/*.h")
set(checked 0)
set(found "")  # "<path>|<call>" of every call found
foreach(f ${files})
  file(RELATIVE_PATH rel "${src}" "${f}")
  if(rel MATCHES "(_test\\.cpp|/testing/.*)$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(READ "${f}" text)
  string(REGEX REPLACE "${not_code}" "" text "${text}")
  # The file's ways to write std::filesystem.
  set(fs_names "std::filesystem|filesystem|fs")
  string(REGEX MATCHALL "namespace[ \t\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\n]*=[ \t\n]*(::)?std::filesystem[ \t\n]*;"
         aliases "${text}")
  foreach(alias ${aliases})
    string(REGEX REPLACE "^namespace[ \t\n]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" alias "${alias}")
    string(APPEND fs_names "|${alias}")
  endforeach()
  string(REPLACE "@FS@" "${fs_names}" any "${any_call}")
  if(NOT " ${text}" MATCHES "${any}")
    continue()
  endif()
  split_lines("${text}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    # Each call of the line, from the left; what follows a call's name is looked at again, as
    # the edge before the next one.
    set(rest " ${line} ")
    while(rest MATCHES "${any}")
      string(FIND "${rest}" "${CMAKE_MATCH_0}" at)
      string(REGEX REPLACE "[^A-Za-z0-9_]+$" "" call "${CMAKE_MATCH_1}")
      string(LENGTH "${call}" length)
      math(EXPR at "${at} + 1 + ${length}")
      string(SUBSTRING "${rest}" ${at} -1 rest)
      list(APPEND found "${rel}|${call}")
      if("${rel}|${call}" IN_LIST allowed)
        continue()
      endif()
      if(call STREQUAL "OwnRights" OR call STREQUAL "ProgramFolderRights")
        list(APPEND failures "src/${rel}:${number}: ${call} takes this process's full rights outside the file layer: name it, its place and why only administrators may change that place in ${allowed_name}")
      else()
        list(APPEND failures "src/${rel}:${number}: ${call} is a direct file-system call outside the door: go through src/tndl/proto/files/door.hpp, or name it with why it is safe in ${allowed_name}")
      endif()
    endwhile()
  endforeach()
endforeach()

# Every allowed call is still made, so that the list keeps no line that allows nothing.
foreach(entry number IN ZIP_LISTS allowed allowed_lines)
  if(NOT entry IN_LIST found)
    string(REPLACE "|" " | " entry "${entry}")
    list(APPEND failures "${allowed_name}:${number}: src/${entry} is called no more: take the line out")
  endif()
endforeach()

if(failures)
  list(LENGTH failures n)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "${n} file-system call(s) outside the door not named as safe, or line(s) of ${allowed_name} wrong:\n  ${text}")
endif()
message(STATUS "the file-system calls of ${checked} files go through the door or are named as safe")
