# Cross-compiles the Win32 console program with mingw-w64 on a POSIX host:
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   ninja -C build-win32 quernix
# gives build-win32/quernix.exe, linked statically (it needs no DLL beyond
# the system's).  The tests are native programs and are not built here;
# tests/win32/run.sh runs the exe under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QX_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 compilers")

# The posix thread model gives the complete C++ standard library; the plain
# name is the fallback.
find_program(QX_MINGW_CXX NAMES ${QX_MINGW_PREFIX}-g++-posix ${QX_MINGW_PREFIX}-g++ REQUIRED)
find_program(QX_MINGW_CC NAMES ${QX_MINGW_PREFIX}-gcc-posix ${QX_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QX_MINGW_CXX})
if(QX_MINGW_CC)
  set(CMAKE_C_COMPILER ${QX_MINGW_CC})
endif()
find_program(CMAKE_RC_COMPILER NAMES ${QX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
