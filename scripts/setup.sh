#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Usage: scripts/setup.sh [linux|fuzz|all]   (linux: only the native build;
# fuzz: the native build and clang with its fuzzer runtime)
set -euo pipefail

want=${1:-all}
packages=(build-essential cmake pkg-config googletest libgtest-dev libbenchmark-dev libmpg123-dev)
if [ "$want" = fuzz ] || [ "$want" = all ]; then
  # libFuzzer and the sanitizer runtimes of clang for the fuzz targets.
  packages+=(clang libclang-rt-14-dev)
fi
if [ "$want" = all ]; then
  packages+=(g++-mingw-w64-i686 wine wine32)
  # Outside readers the tests check on-disc formats with.
  packages+=(xorriso genisoimage python3-pycdlib 7zip udftools libudfread-dev libcdio-utils)
  # The block devices the hard-drive exports are compared with (lsblk).
  packages+=(util-linux)
  # Audio inputs for the decoder tests.
  packages+=(lame sox)
  # MPEG inputs made at test time, the Video CD readers, and the DVD-Video readers and player library.
  packages+=(ffmpeg mjpegtools vcdimager lsdvd libdvdread-dev libdvdnav-dev dvdauthor)
  # System calls of the read-ahead threads, counted by bench/one_folder_bench.sh.
  packages+=(strace)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [ "$want" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
