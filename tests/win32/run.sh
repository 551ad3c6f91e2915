#!/bin/sh
# Cross-builds the Win32 console program (build-win32/quernix.exe, statically
# linked, warnings as errors) and the checks of its platform layer
# (build-win32/env_check.exe), and runs the tests that drive them under Wine,
# the program in a tmux pane beside the native build it is compared with.
#
#   tests/win32/run.sh [native-build-directory]     (default: build)
#
# Needs (Debian/Ubuntu): apt-get install -y cmake ninja-build g++ libgtest-dev
#   libgmock-dev g++-mingw-w64-x86-64 wine wine64 tmux
# The Wine prefix is kept in $QUERNIX_WINEPREFIX (default
# ${TMPDIR:-/tmp}/quernix-wine-<uid>); the first run creates it.  NINJA_JOBS
# limits the build jobs.
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-"$src/build"}
case $native in /*) ;; *) native=$(pwd)/$native ;; esac

missing=
for tool in cmake ninja x86_64-w64-mingw32-g++ wine wineserver tmux; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "tests/win32/run.sh: missing:$missing" >&2
  echo "install: apt-get install -y g++-mingw-w64-x86-64 wine wine64 tmux" >&2
  exit 2
fi

cmake -S "$src" -B "$src/build-win32" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DQUERNIX_WERROR=ON
ninja -C "$src/build-win32" ${NINJA_JOBS:+-j"$NINJA_JOBS"} quernix

# The checks of the Win32 platform layer, linked against the same library.
cxx=$(sed -n 's/^QX_MINGW_CXX:[A-Z]*=//p' "$src/build-win32/CMakeCache.txt")
"$cxx" -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion \
  -Werror -I"$src/src" "$src/tests/win32/env_check.cc" "$src/build-win32/libquernix_core.a" \
  -static -o "$src/build-win32/env_check.exe"

# Nothing beyond the system's own DLLs may be needed to run it.
if command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1; then
  extra=$(x86_64-w64-mingw32-objdump -p "$src/build-win32/quernix.exe" |
          sed -n 's/^[[:space:]]*DLL Name: //p' |
          grep -viE '^(kernel32|msvcrt|user32|advapi32|ntdll|ucrtbase|api-ms-win-.*)\.dll$' || true)
  if [ -n "$extra" ]; then
    echo "tests/win32/run.sh: quernix.exe needs other DLLs: $extra" >&2
    exit 1
  fi
fi

# The native build is configured here only when it does not exist yet (an
# existing one keeps its generator and options, sanitizers included).
[ -f "$native/CMakeCache.txt" ] || cmake -S "$src" -B "$native" -G Ninja
cmake --build "$native" --target quernix quernix_tests ${NINJA_JOBS:+-j "$NINJA_JOBS"}
QUERNIX_WIN32_EXE="$src/build-win32/quernix.exe" \
  "$native/quernix_tests" --gtest_filter='Win32*'
