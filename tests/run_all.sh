#!/usr/bin/env bash
# Builds and runs every test of Quernix, stage by stage:
#   1. the normal build (build/), warnings as errors, and its tests through ctest;
#   2. the build with AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan/) and its tests;
#   3. the build with ThreadSanitizer (build-tsan/) and its tests: the toss,
#      the scan and the squash hand work to a second thread;
#   4. the Win32 build under Wine (tests/win32/run.sh);
#   5. the packages: the Debian package installed into and removed from a
#      scratch root, the Windows zip unpacked and run under Wine;
#   6. a bounded run of the fuzz targets (bench/fuzz_smoke.sh);
#   7. the short form of the speed comparison (bench/compare.sh --short),
#      which reports ratios and fails only when a run goes wrong.
# Stages whose script is not in the tree are left out.
#
#   tests/run_all.sh
#
# Run as root, it first installs what is missing (tools/install-deps.sh,
# with apt-get).  Otherwise, or with QUERNIX_NO_INSTALL=1, a stage whose tools
# are missing is skipped with a line that says what to install; tests inside
# ctest that need a missing peer skip themselves.  With CI=true nothing may be
# skipped: a missing tool fails its stage.  Every stage runs even when an
# earlier one failed; the run ends with one line per stage and the line
# "N passed, N failed" (stages), and exits non-zero when a stage failed.
#
# JOBS sets the parallel build and test jobs (default: the number of CPUs,
# at most 8); FUZZ_SECONDS the time per fuzz target (default 20).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cpus=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$((cpus > 8 ? 8 : cpus))}
fuzz_seconds=${FUZZ_SECONDS:-20}
deps=$top/tools/install-deps.sh
ci=no
case ${CI:-} in true|1|yes) ci=yes ;; esac

results=()
passed=0
failed=0
skipped=0

step() { printf '\n==== %s\n' "$*"; }

record() {  # record passed|failed|skipped "stage" "detail"
  results+=("$(printf '%-8s %s%s' "$1" "$2" "${3:+ ($3)}")")
  case $1 in
    passed) passed=$((passed + 1)) ;;
    failed) failed=$((failed + 1)) ;;
    skipped) skipped=$((skipped + 1)) ;;
  esac
}

# Installs what every stage lacks, when this run may.
if [ "$(id -u)" -eq 0 ] && [ -z "${QUERNIX_NO_INSTALL:-}" ] && command -v apt-get >/dev/null 2>&1; then
  if ! bash "$deps" --check >/dev/null 2>&1; then
    step "installing missing packages (tools/install-deps.sh)"
    bash "$deps" || echo "run_all.sh: some packages could not be installed" >&2
  fi
fi

# True when the stage's tools are all there.  Otherwise records the stage as
# skipped (or, under CI, failed) with what is missing and how to get it.
have_tools() {
  local name=$1
  shift
  local missing
  missing=$(bash "$deps" --missing "$@" 2>&1) && return 0
  local how="missing $missing; install: sudo tools/install-deps.sh $*"
  if [ "$ci" = yes ]; then
    step "$name: FAILED, $how"
    record failed "$name" "$how"
  else
    step "$name: skipped, $how"
    record skipped "$name" "$how"
  fi
  return 1
}

# Runs a stage's command with its output shown and kept in $stage_log.
stage_log=$(mktemp "${TMPDIR:-/tmp}/run_all.XXXXXX")
trap 'rm -f "$stage_log"' EXIT
run_stage() {
  local name=$1
  shift
  step "$name"
  local start=$SECONDS result=failed
  if "$@" 2>&1 | tee "$stage_log"; then result=passed; fi
  local took="$((SECONDS - start)) s" counts
  counts=$(summary_of "$stage_log")
  record "$result" "$name" "$took${counts:+; $counts}"
}

# ctest's own count line, when the stage has one.
summary_of() {
  grep -E '^[0-9]+% tests passed' "$1" | tail -n 1 || true
}

build_and_test() {
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja -DQUERNIX_WERROR=ON "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

# Tests inside ctest that need a peer or a tool skip themselves when it is
# missing; say so before they run, and fail under CI.
peer_note() {
  local missing
  missing=$(bash "$deps" --missing peers docs locale 2>&1) && return 0
  echo "run_all.sh: tests needing $missing will be skipped; install: sudo tools/install-deps.sh peers docs locale"
  [ "$ci" != yes ] || { echo "run_all.sh: CI=true: nothing may be skipped" >&2; return 1; }
}

normal_stage() { peer_note && build_and_test "$top/build"; }
asan_stage() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    build_and_test "$top/build-asan" -DQUERNIX_SANITIZE=ON
}
# A run that ends on its fatal path leaves the process's exit to end a second
# thread that is still reading or writing its own files; that is no leak.
tsan_stage() {
  TSAN_OPTIONS=${TSAN_OPTIONS:-report_thread_leaks=0 halt_on_error=1} \
    build_and_test "$top/build-tsan" -DQUERNIX_TSAN=ON
}

name="normal build and tests (build/)"
have_tools "$name" build && run_stage "$name" normal_stage

name="AddressSanitizer and UndefinedBehaviorSanitizer build and tests (build-asan/)"
have_tools "$name" asan && run_stage "$name" asan_stage

name="ThreadSanitizer build and tests (build-tsan/)"
have_tools "$name" asan && run_stage "$name" tsan_stage

if [ -f "$top/tests/win32/run.sh" ]; then
  name="Win32 build under Wine"
  have_tools "$name" build win32 &&
    run_stage "$name" env NINJA_JOBS="$jobs" sh "$top/tests/win32/run.sh" "$top/build"
fi

if [ -f "$top/tests/package/check.sh" ]; then
  name="packages (Debian package, Windows zip)"
  have_tools "$name" build package docs &&
    run_stage "$name" env JOBS="$jobs" sh "$top/tests/package/check.sh" "$top/build"
fi

if [ -f "$top/bench/fuzz_smoke.sh" ]; then
  name="fuzz targets, ${fuzz_seconds}s each"
  have_tools "$name" fuzz && run_stage "$name" sh "$top/bench/fuzz_smoke.sh" -t "$fuzz_seconds"
fi

if [ -f "$top/bench/compare.sh" ]; then
  name="speed comparison, short form (ratios reported, not judged)"
  have_tools "$name" build && run_stage "$name" env QX_BENCH_JOBS="$jobs" sh "$top/bench/compare.sh" --short
fi

step "summary ($((SECONDS / 60)) min $((SECONDS % 60)) s)"
for line in "${results[@]}"; do echo "  $line"; done
[ "$skipped" -eq 0 ] || echo "$skipped skipped"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
