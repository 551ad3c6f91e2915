#!/bin/sh
# Installs the arm64 build of Debian's crashmail, run under qemu user-mode
# emulation, as the JAM peer of the tests.  (The amd64 build decodes JAM
# integers with signed chars and misreads most bases; the arm64 build reads
# and writes them correctly.)
#
#   tests/peers/setup-crashmail-arm64.sh          (as root)
#
# What it does:
#   - adds the arm64 architecture to dpkg and runs apt-get update, when the
#     architecture is not there yet;
#   - installs qemu-user-static (for /usr/bin/qemu-aarch64-static);
#   - downloads crashmail:arm64 and libc6:arm64 with apt-get download and
#     unpacks them with dpkg -x into the peer root, without installing them.
#
# The peer root is $QUERNIX_CRASHMAIL_ARM64, default /opt/quernix-peers/arm64.
# The tests read the same variable (with the same default) and run
#   QEMU_LD_PREFIX=<root> qemu-aarch64-static <root>/usr/bin/crashmail ...
# When the root already holds crashmail and its loader and qemu is installed,
# the script does nothing and ends at once.  Exit status 0 when the peer is
# ready, 1 when it could not be installed (not root, no package source).
set -eu

root=${QUERNIX_CRASHMAIL_ARM64:-/opt/quernix-peers/arm64}

ready() {
  [ -x "$root/usr/bin/crashmail" ] && [ -x "$root/usr/bin/crashwrite" ] &&
    [ -e "$root/lib/ld-linux-aarch64.so.1" ] &&
    command -v qemu-aarch64-static >/dev/null 2>&1
}

if ready; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-crashmail-arm64: must run as root to install the arm64 crashmail peer" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
updated=no
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update
  updated=yes
fi

if ! command -v qemu-aarch64-static >/dev/null 2>&1; then
  if ! apt-get install -y qemu-user-static; then
    [ "$updated" = yes ] || { apt-get update && updated=yes; }
    apt-get install -y qemu-user-static
  fi
fi

work=$(mktemp -d)
chmod 755 "$work"  # apt-get download fetches as the user _apt
trap 'rm -rf "$work"' EXIT INT TERM
if ! (cd "$work" && apt-get download crashmail:arm64 libc6:arm64); then
  [ "$updated" = yes ] || apt-get update
  (cd "$work" && apt-get download crashmail:arm64 libc6:arm64)
fi

# Unpack into a fresh directory beside the root, then move it into place, so
# that a stopped run never leaves a half-unpacked root that looks ready.
mkdir -p "$(dirname "$root")"
rm -rf "$root.new"
mkdir -p "$root.new"
for deb in "$work"/*.deb; do
  dpkg -x "$deb" "$root.new"
done
rm -rf "$root"
mv "$root.new" "$root"

if ! ready; then
  echo "setup-crashmail-arm64: $root does not hold a runnable crashmail after unpacking" >&2
  exit 1
fi
echo "setup-crashmail-arm64: crashmail (arm64) ready in $root"
