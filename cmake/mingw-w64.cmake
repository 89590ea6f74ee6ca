# Cross build for Windows x86-64 with the posix-threads flavour of mingw-w64, so that
# std::thread and std::mutex work. Everything is linked statically (libgcc, libstdc++,
# winpthread), so the .exe files run on a clean Windows PC; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TNDL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TNDL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TNDL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TNDL_MINGW}-windres)
set(CMAKE_AR ${TNDL_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TNDL_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${TNDL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
