#!/bin/sh
# Builds the fuzz targets (bench/fuzz_*.cc) with clang++ and libFuzzer,
# straight from the sources, and runs each for a bounded time over its seed
# corpus in tests/fuzz/<target>/ (the files committed there, crash
# reproducers included, are always run first).  Exits non-zero when a target
# does not build or finds a crash, a leak, a sanitizer report or a timeout.
#
#   bench/fuzz_smoke.sh [-t SECONDS_PER_TARGET] [-o BUILD_DIR] [TARGET...]
#
# Defaults: 30 seconds per target (seven targets: about 3.5 minutes of
# fuzzing after the build), build directory build-fuzz/ at the top of the
# tree.  CLANGXX names another clang++.  Crash inputs are left in BUILD_DIR/artifacts/<target>/.
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
seconds=30
out="$top/build-fuzz"
while getopts t:o: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    o) out=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-o build_dir] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

cxx=${CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz_smoke: $cxx not found" >&2
  exit 2
fi

# The targets run inside a scratch directory of their own: every path
# handed to them must be absolute.
mkdir -p "$out" && out=$(cd "$out" && pwd)

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
mkdir -p "$out/obj" "$out/artifacts"

# The program's sources, without main, the tests and the other platform.
core=$(cd "$top" && find src -name '*.cc' ! -name '*_test.cc' ! -path 'src/main.cc' ! -path 'src/platform/win32/*' | sort)

# Compiles one source into an object under $out/obj unless it is up to date.
compile() {
  src=$1
  obj="$out/obj/$(echo "$src" | tr '/' '_').o"
  if [ ! -f "$obj" ] || [ "$top/$src" -nt "$obj" ] || [ -n "$(find "$top/src" "$top/bench" -name '*.h' -newer "$obj" 2>/dev/null | head -n 1)" ]; then
    nice "$cxx" $flags -I"$top/src" -I"$top/bench" -c "$top/$src" -o "$obj" || return 1
  fi
  echo "$obj"
}

objs=""
for src in $core; do
  o=$(compile "$src") || { echo "fuzz_smoke: cannot compile $src" >&2; exit 1; }
  objs="$objs $o"
done

if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cd "$here" && ls fuzz_*.cc | sed 's/\.cc$//' | grep -v '^fuzz_replay_main$')
fi

status=0
for t in $targets; do
  o=$(compile "bench/$t.cc") || { echo "fuzz_smoke: cannot compile $t" >&2; status=1; continue; }
  nice "$cxx" $flags -fsanitize=fuzzer "$o" $objs -o "$out/$t" || { echo "fuzz_smoke: cannot link $t" >&2; status=1; continue; }
  seeds="$top/tests/fuzz/$t"
  corpus="$out/corpus/$t"
  mkdir -p "$corpus" "$out/artifacts/$t"
  dict=""
  [ -f "$seeds.dict" ] && dict="-dict=$seeds.dict"
  set --
  [ -d "$seeds" ] && set -- "$seeds"
  echo "== $t: ${seconds}s"
  # The committed seeds first, on their own, so that a reproducer fails the
  # run even when the timed run below would not reach it.
  if [ -d "$seeds" ]; then
    if ! ASAN_OPTIONS=detect_leaks=1 "$out/$t" -runs=0 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/artifacts/$t/" "$seeds" >"$out/$t.seeds.log" 2>&1; then
      echo "fuzz_smoke: $t fails on a committed seed (see $out/$t.seeds.log)" >&2
      tail -n 30 "$out/$t.seeds.log" >&2
      status=1
      continue
    fi
  fi
  if ! ASAN_OPTIONS=detect_leaks=1 "$out/$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 $dict \
      -artifact_prefix="$out/artifacts/$t/" "$corpus" "$@" >"$out/$t.log" 2>&1; then
    echo "fuzz_smoke: $t found a fault (see $out/$t.log, inputs in $out/artifacts/$t/)" >&2
    tail -n 40 "$out/$t.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$out/$t.log" | tail -n 1
  fi
done
exit $status
