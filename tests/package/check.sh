#!/bin/sh
# Builds the two packages and checks them as a SysOp would use them:
#   - cmake --install into a scratch prefix: the program and its manual page;
#   - the Debian package (quernix_VERSION_amd64.deb) from the native build:
#     its file list and fields, then installed into a scratch root with dpkg,
#     its program run on the sample installation, its manual page shown with
#     man -l, and removed again without leaving a file behind;
#   - the Windows zip (quernix-VERSION-win64.zip) from the MinGW build
#     (build-win32/): unpacked, its text files with CR LF line ends, and its
#     quernix.exe run under Wine, which must show the usage screen.
#
#   tests/package/check.sh [native-build-directory]     (default: build)
#
# Needs dpkg-deb, dpkg-shlibdeps, man, the MinGW-w64 compiler and Wine
# (tools/install-deps.sh package docs).  JOBS limits the build jobs.  The
# Wine prefix is the one the Win32 tests use ($QUERNIX_WINEPREFIX, default
# ${TMPDIR:-/tmp}/quernix-wine-<uid>).
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-"$src/build"}
case $native in /*) ;; *) native=$(pwd)/$native ;; esac
win=$src/build-win32
jobs=${JOBS:-8}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxpkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

fail() { echo "tests/package/check.sh: $*" >&2; exit 1; }

# ---- Debian package --------------------------------------------------------
[ -f "$native/CMakeCache.txt" ] || cmake -S "$src" -B "$native" -G Ninja
cmake --build "$native" -j "$jobs" --target quernix make_sample manpage

# cmake --install into a prefix: the program runs and man -l shows its page.
cmake --install "$native" --prefix "$scratch/prefix" >/dev/null
"$scratch/prefix/bin/quernix" | grep -q '^Commands:' || fail "installed program shows no usage screen"
MANWIDTH=80 man -l -P cat "$scratch/prefix/share/man/man1/quernix.1.gz" 2>/dev/null |
  grep -q '^EXIT STATUS' || fail "man -l does not show the installed page"
for f in README.md copyright examples/QUERNIX.CFG; do
  [ -f "$scratch/prefix/share/doc/quernix/$f" ] || fail "cmake --install left out share/doc/quernix/$f"
done
echo "package: cmake --install gives the program, its manual page and its documents"

(cd "$native" && cpack -G DEB -B "$scratch/deb-out" >/dev/null)
deb=$(ls "$scratch"/deb-out/quernix_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no quernix_*_amd64.deb"
echo "package: $(basename "$deb")"

# Its version is the program's own.
banner=$("$native/quernix" | sed -n 1p)
version=$(dpkg-deb -f "$deb" Version)
want=$(echo "$banner" | sed -n 's/^QUERNIX v\([0-9.]*[A-Za-z]\).*/\1/p' | tr 'A-Z' 'a-z')
[ "$version" = "$want" ] || fail "package version $version, program version $want"
[ "$(dpkg-deb -f "$deb" Package)" = quernix ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$scratch/files"
cat >"$scratch/expected" <<'LIST'
./usr/bin/quernix
./usr/share/doc/quernix/README.md
./usr/share/doc/quernix/copyright
./usr/share/doc/quernix/examples/QUERNIX.CFG
./usr/share/man/man1/quernix.1.gz
LIST
diff -u "$scratch/expected" "$scratch/files" || fail "unexpected file list"

# Installed into a scratch root with its own dpkg database.
root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
: >"$admin/available"
dpkgr() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends "$@"; }
# The scratch database knows none of the libraries it depends on.
dpkgr -i "$deb" >/dev/null 2>"$scratch/dpkg.err" || { cat "$scratch/dpkg.err" >&2; fail "dpkg -i"; }
for f in $(cat "$scratch/expected"); do [ -f "$root/$f" ] || fail "not installed: $f"; done

# The installed program shows its usage screen and works on the sample.
out=$("$root/usr/bin/quernix") || fail "usage screen: exit $?"
echo "$out" | grep -q '^Commands:' || fail "usage screen not shown"
"$native/make_sample" "$scratch/bbs" >/dev/null
(cd "$scratch/bbs/RG" && QUERNIX_DRIVE_C="$scratch/bbs" "$root/usr/bin/quernix" toss scan -X >/dev/null) ||
  fail "toss scan on the sample failed"
grep -q 'Imported' "$scratch/bbs/RG/LOGS/QUERNIX.LOG" || fail "the sample run logged no summary"
MANWIDTH=80 man -l -P cat "$root/usr/share/man/man1/quernix.1.gz" 2>"$scratch/man.err" |
  grep -q 'quernix - toss, scan' || fail "man -l does not show the page"
[ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man -l warned"; }

dpkgr -r quernix >/dev/null 2>"$scratch/dpkg.err" || { cat "$scratch/dpkg.err" >&2; fail "dpkg -r"; }
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/*')
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo "package: installs, runs the sample, shows its manual page, removes cleanly"

# ---- Windows zip -----------------------------------------------------------
cmake -S "$src" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DQUERNIX_WERROR=ON >/dev/null
ninja -C "$win" -j "$jobs" quernix >/dev/null
(cd "$win" && cpack -G ZIP -B "$scratch/zip-out" >/dev/null)
zip=$(ls "$scratch"/zip-out/quernix-*-win64.zip 2>/dev/null | head -n 1)
[ -n "$zip" ] || fail "cpack made no quernix-*-win64.zip"
echo "package: $(basename "$zip")"
mkdir "$scratch/unzip"
(cd "$scratch/unzip" && cmake -E tar xf "$zip")
(cd "$scratch/unzip" && find . -type f | sort) >"$scratch/zipfiles"
printf './NOTICE.txt\n./QUERNIX.CFG\n./README.txt\n./quernix.exe\n' >"$scratch/zipexpected"
diff -u "$scratch/zipexpected" "$scratch/zipfiles" || fail "unexpected zip contents"
for f in README.txt NOTICE.txt QUERNIX.CFG; do
  # Every line feed follows a carriage return.
  lf=$(tr -cd '\n' <"$scratch/unzip/$f" | wc -c)
  crlf=$(grep -c "$(printf '\r')\$" "$scratch/unzip/$f" || true)
  [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] || fail "$f is not CR LF text"
done
grep -q 'JAM(mbp)' "$scratch/unzip/NOTICE.txt" || fail "NOTICE.txt lacks the JAM notice"

prefix=${QUERNIX_WINEPREFIX:-${TMPDIR:-/tmp}/quernix-wine-$(id -u)}
runwine() {
  if command -v flock >/dev/null 2>&1; then
    flock "$prefix.lock" env WINEPREFIX="$prefix" WINEDEBUG=-all wine "$@"
  else
    WINEPREFIX="$prefix" WINEDEBUG=-all wine "$@"
  fi
}
status=0
(cd "$scratch/unzip" && runwine ./quernix.exe) >"$scratch/wine.out" 2>"$scratch/wine.err" || status=$?
[ "$status" -eq 0 ] || { cat "$scratch/wine.err" >&2; fail "quernix.exe under Wine: exit $status"; }
tr -d '\r' <"$scratch/wine.out" | grep -q '^Commands:' ||
  { cat "$scratch/wine.out" >&2; fail "quernix.exe under Wine showed no usage screen"; }
echo "package: the zip unpacks and its quernix.exe shows the usage screen under Wine"
