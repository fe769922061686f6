# SPDX-License-Identifier: MIT
# Cross-compiles for 64-bit Windows with mingw-w64 (Debian: mingw-w64), and
# runs what it builds under wine (Debian: wine, wine64) when that is
# installed: ctest and the test discovery start each program through
# CMAKE_CROSSCOMPILING_EMULATOR.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: GCC 12 has std::thread and std::mutex only there.
set(cfgfile_triple x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${cfgfile_triple}-gcc-posix ${cfgfile_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${cfgfile_triple}-g++-posix ${cfgfile_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${cfgfile_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${cfgfile_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and DLLs carry the GCC runtime and winpthread inside, so that they
# run without the cross toolchain's DLLs on wine's search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

find_program(CFGFILE_WINE NAMES wine wine64)
if(CFGFILE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CFGFILE_WINE})
endif()
