#!/usr/bin/env bash
# Builds and runs every test of Quernix:
#   1. the normal build (build/), warnings as errors, and its tests through ctest;
#   2. the build with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/) and its tests;
#   3. the Win32 build under Wine (tests/win32/run.sh), when that script exists;
#   4. a bounded run of the fuzz targets (bench/fuzz_smoke.sh), when it exists.
#
#   tests/run_all.sh
#
# JOBS sets the parallel build and test jobs (default: the number of CPUs);
# FUZZ_SECONDS the time per fuzz target (default 20).  Needs the packages
# that .ci/run installs.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${FUZZ_SECONDS:-20}

step() { printf '\n==== %s\n' "$*"; }

build_and_test() {
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja -DQUERNIX_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

step "normal build and tests (build/)"
build_and_test "$top/build"

step "AddressSanitizer and UndefinedBehaviorSanitizer build and tests (build-asan/)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  build_and_test "$top/build-asan" -DQUERNIX_SANITIZE=ON

if [ -f "$top/tests/win32/run.sh" ]; then
  step "Win32 build under Wine"
  NINJA_JOBS=$jobs sh "$top/tests/win32/run.sh" "$top/build"
else
  step "Win32 build under Wine: skipped (no tests/win32/run.sh)"
fi

if [ -f "$top/bench/fuzz_smoke.sh" ]; then
  step "fuzz targets, ${fuzz_seconds}s each"
  sh "$top/bench/fuzz_smoke.sh" -t "$fuzz_seconds"
else
  step "fuzz targets: skipped (no bench/fuzz_smoke.sh)"
fi

step "all tests passed"
