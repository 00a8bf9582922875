#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the cross-checks need,
# only when something is missing (then `apt-get update` first, then
# `apt-get install -y`), then builds the 12-bit libjpeg (scripts/build-jpeg12.sh,
# cached in out/deps/jpeg12).  Safe to run again; does nothing when all is there.
set -euo pipefail

packages=(
  # Tool chain: gcc/g++ (dev and asan-ubsan builds), clang with its sanitizer
  # and libFuzzer runtimes (fuzz build), CMake, Ninja, pkg-config.
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev
  # Format and static checks (make test runs both).
  clang-format clang-tidy
  # Test and benchmark frameworks.
  googletest libgtest-dev libbenchmark-dev
  # The compression libraries the library links against.
  zlib1g-dev libjpeg62-turbo-dev liblzma-dev libzstd-dev libwebp-dev
  # The optional faster Deflate back end (the `fast` preset).
  libdeflate-dev
  # Independent TIFF readers for cross-checks: Java's javax.imageio and
  # tifffile (used without imagecodecs, through /usr/bin/python3).
  default-jdk-headless python3-tifffile python3-numpy
  # Unpacks the libjpeg-turbo source package for the 12-bit build.
  dpkg-dev
  # libjpeg-turbo's own decoder program: the JPEG tests check that our
  # strips (tables joined in front) are streams it reads.
  libjpeg-turbo-progs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' > /dev/null; then
    missing+=("$p")
  fi
done

build_jpeg12() {
  bash "$(dirname "${BASH_SOURCE[0]}")/build-jpeg12.sh"
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "All build dependencies are installed."
  build_jpeg12
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
run() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo > /dev/null; then
    sudo "$@"
  else
    echo "install-deps: not root and no sudo; install as root: ${missing[*]}" >&2
    exit 1
  fi
}
apt_env=(env DEBIAN_FRONTEND=noninteractive)
# A package index fetch can fail transiently; try it a few times.
for attempt in 1 2 3; do
  if run "${apt_env[@]}" apt-get update; then
    break
  fi
  if [ "$attempt" -eq 3 ]; then
    echo "install-deps: apt-get update failed" >&2
    exit 1
  fi
  sleep 5
done
# --no-install-recommends keeps out what the packages merely recommend (for
# python3-tifffile that is matplotlib, which would bring image libraries).
run "${apt_env[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
build_jpeg12
