#!/usr/bin/env bash
# The packages that building, testing and packaging Quernix need, by stage,
# on Debian 12 (and other Debian-based systems with the same package names).
#
#   tools/install-deps.sh [STAGE...]            install what is missing (root)
#   tools/install-deps.sh --check [STAGE...]    list what is missing, install nothing
#   tools/install-deps.sh --missing STAGE       the missing tools of one stage,
#                                               on one line (empty when none)
#   tools/install-deps.sh --packages [STAGE...] the Debian packages of the stages
#
# Stages (default: all of them):
#   build    the normal build and its tests: cmake, ninja, g++, GoogleTest
#   asan     the AddressSanitizer and UndefinedBehaviorSanitizer build (as build)
#   peers    the test peers: crashmail, and its arm64 build under qemu-user
#            (tests/peers/setup-crashmail-arm64.sh, when that script exists)
#   docs     the manual page check: groff and man-db
#   locale   a German locale (de_DE.UTF-8), for the test that dates ignore it
#   win32    the Win32 build under Wine: MinGW-w64, Wine, tmux
#   fuzz     the fuzz targets: clang with libFuzzer
#   bench    the benchmarks: Google Benchmark
#   package  the Debian package and the Windows zip: dpkg-deb, dpkg-shlibdeps,
#            and win32's tools
#
# A tool counts as present when the command, file or check below finds it,
# however it was installed.  Installing runs apt-get update once, then
# apt-get install -y --no-upgrade for the missing packages only.  Exit status: 0 when
# nothing is missing (or everything missing was installed), 1 otherwise.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
all_stages="build asan peers docs locale win32 fuzz bench package"

# Each stage's needs, as "probe=package": probe is cmd:NAME (a command on
# PATH), file:PATH (an existing file), or one of the named checks below.
needs() {
  case $1 in
    build|asan)
      echo "cmd:cmake=cmake cmd:ninja=ninja-build cmd:g++=g++ cmd:make=make" \
           "file:/usr/include/gtest/gtest.h=libgtest-dev" \
           "file:/usr/include/gmock/gmock.h=libgmock-dev" ;;
    locale)
      echo "locale-de=-" ;;
    peers)
      echo "cmd:crashmail=crashmail cmd:qemu-aarch64-static=qemu-user-static" \
           "crashmail-arm64=-" ;;
    docs)
      echo "cmd:groff=groff cmd:man=man-db" ;;
    win32)
      echo "cmd:x86_64-w64-mingw32-g++=g++-mingw-w64-x86-64 cmd:wine=wine" \
           "cmd:wineserver=wine wine64-loader=wine64 cmd:tmux=tmux" ;;
    fuzz)
      echo "cmd:clang++=clang libfuzzer=libclang-rt-14-dev" ;;
    bench)
      echo "file:/usr/include/benchmark/benchmark.h=libbenchmark-dev" ;;
    package)
      echo "cmd:cpack=cmake cmd:dpkg-deb=dpkg cmd:dpkg-shlibdeps=dpkg-dev cmd:x86_64-w64-mingw32-g++=g++-mingw-w64-x86-64" \
           "cmd:wine=wine wine64-loader=wine64" ;;
    *)
      echo "install-deps.sh: unknown stage '$1' (stages: $all_stages)" >&2
      exit 2 ;;
  esac
}

peer_script=$top/tests/peers/setup-crashmail-arm64.sh
peer_root=${QUERNIX_CRASHMAIL_ARM64:-/opt/quernix-peers/arm64}

present() {
  local probe=$1
  case $probe in
    cmd:*) command -v "${probe#cmd:}" >/dev/null 2>&1 ;;
    file:*) [ -e "${probe#file:}" ] ;;
    locale-de)
      # A non-English locale, for the test that dates ignore the locale.
      locale -a 2>/dev/null | grep -qiE '^(de_DE|fr_FR)\.utf-?8$' ;;
    wine64-loader)
      command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ] ;;
    libfuzzer)
      command -v clang++ >/dev/null 2>&1 &&
        printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
          clang++ -fsanitize=fuzzer -x c++ - -o /dev/null >/dev/null 2>&1 ;;
    crashmail-arm64)
      # Only a peer that the set-up script can provide is asked for.
      [ ! -f "$peer_script" ] ||
        { [ -x "$peer_root/usr/bin/crashmail" ] && [ -e "$peer_root/lib/ld-linux-aarch64.so.1" ]; } ;;
    *) return 1 ;;
  esac
}

# The name a person knows the missing thing by.
label() {
  case $1 in
    cmd:*) echo "${1#cmd:}" ;;
    file:*) basename "${1#file:}" ;;
    wine64-loader) echo "wine64" ;;
    locale-de) echo "de_DE.UTF-8-locale" ;;
    libfuzzer) echo "libFuzzer" ;;
    crashmail-arm64) echo "crashmail-arm64" ;;
  esac
}

# Prints "label=package" for each missing need of the stages.
missing_of() {
  local stage entry
  for stage in "$@"; do
    for entry in $(needs "$stage"); do
      present "${entry%%=*}" || echo "$(label "${entry%%=*}")=${entry#*=}"
    done
  done | sort -u
}

mode=install
case ${1:-} in
  --check|--missing|--packages) mode=${1#--}; shift ;;
  -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
esac
stages=${*:-$all_stages}
for s in $stages; do needs "$s" >/dev/null; done

case $mode in
  packages)
    for s in $stages; do
      for entry in $(needs "$s"); do
        [ "${entry#*=}" = - ] || echo "${entry#*=}"
      done
    done | sort -u | tr '\n' ' ' | sed 's/ $/\n/'
    exit 0 ;;
  missing)
    missing_of $stages | cut -d= -f1 | tr '\n' ' ' | sed 's/ $//'
    echo
    if [ -n "$(missing_of $stages)" ]; then exit 1; fi
    exit 0 ;;
  check)
    status=0
    for s in $stages; do
      m=$(missing_of "$s" | cut -d= -f1 | tr '\n' ' ')
      if [ -n "$m" ]; then
        echo "$s: missing ${m% }"
        status=1
      fi
    done
    exit $status ;;
esac

missing=$(missing_of $stages)
[ -n "$missing" ] || exit 0
packages=$(echo "$missing" | cut -d= -f2 | grep -vx -- - | sort -u | tr '\n' ' ')

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps.sh: missing: $(echo "$missing" | cut -d= -f1 | tr '\n' ' ')" >&2
  [ -z "$packages" ] || echo "install-deps.sh: as root: apt-get install -y $packages" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$packages" ]; then
  echo "install-deps.sh: installing $packages"
  apt-get update
  # shellcheck disable=SC2086
  # Packages already installed are left at their version.
  apt-get install -y --no-upgrade $packages
fi
case " $stages " in
  *" locale "*)
    if ! present locale-de; then
      [ -d /usr/share/i18n/locales ] && command -v localedef >/dev/null 2>&1 ||
        apt-get install -y --no-upgrade locales
      localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 || true
    fi ;;
esac
case " $stages " in
  *" peers "*)
    if [ -f "$peer_script" ]; then sh "$peer_script" || true; fi ;;
esac

still=$(missing_of $stages | cut -d= -f1 | tr '\n' ' ')
if [ -n "$still" ]; then
  echo "install-deps.sh: still missing after installing: $still" >&2
  exit 1
fi
