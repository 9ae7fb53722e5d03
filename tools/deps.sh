#!/bin/sh
# Installs the Debian packages the build and the tests need, only where missing.
# Recommended packages stay out: wireguard-tools alone would pull in a
# real-time Linux image and build its initramfs for nothing we use.
set -e
# One package a line, in order, so that additions merge cleanly.
pkgs="
  acpica-tools
  binutils
  busybox
  clang
  cmake
  curl
  dosfstools
  e2fsprogs
  edid-decode
  fdisk
  fonts-dejavu-core
  fonts-liberation
  g++
  gcc
  gdisk
  iproute2
  iputils-ping
  libargon2-dev
  libbenchmark-dev
  libc6-dev
  libclang-rt-14-dev
  libfreetype-dev
  libgmock-dev
  libgtest-dev
  libsodium-dev
  libssl-dev
  lld
  llvm
  mtools
  musl-tools
  nasm
  ninja-build
  ntfs-3g
  openssl
  python3
  python3-argon2
  python3-cryptography
  python3-dnspython
  python3-fonttools
  python3-numpy
  python3-pil
  python3-scapy
  qemu-system-x86
  socat
  valgrind
  wireguard-go
  wireguard-tools
"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
