# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so
# that std::thread and the C++ runtime need no win32-threads shims). The C and
# C++ runtimes and winpthreads are linked statically: tolvan.exe then needs only
# OpenCL.dll and DLLs that every Windows has. Tests run through Wine, which
# CMake calls the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVAN_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLVAN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVAN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVAN_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${TOLVAN_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C99 printf family of MinGW, not msvcrt's: %zu, %llu and %Lf as on Linux;
# 64-bit file offsets (off_t, fseeko) as on Linux.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TOLVAN_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TOLVAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVAN_WINE})
endif()
