#!/bin/sh
# quernix side by side with the floors of the same work (bench_compare, built
# from bench/compare.cc in a Release build).
#
#   bench/compare.sh              full form: 30,000 messages, 7 rounds a row
#   bench/compare.sh --short      short form (CI): 3,000 messages, 3 rounds
#   bench/compare.sh --rounds 3 --only toss,linking
#
# Arguments go to bench_compare.  Environment: QX_BENCH_BUILD, the build
# directory (default build-bench/ of the source tree, configured as a Release
# build when it has no build.ninja yet); QX_BENCH_JOBS, ninja's jobs
# (default 8); TMPDIR, where the installations are made.
#
# The exit code is 0 unless the build fails or a run fails or gives a wrong
# result; the ratios are reported, never judged.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QX_BENCH_BUILD:-$root/build-bench}
jobs=${QX_BENCH_JOBS:-8}
log=$(mktemp "${TMPDIR:-/tmp}/compare-build.XXXXXX")
trap 'rm -f "$log"' EXIT
if [ ! -f "$build/build.ninja" ]; then
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
fi
if ! ninja -C "$build" -j "$jobs" quernix bench_compare >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
"$build/bench/bench_compare" "$@"
