#!/usr/bin/env bash
# Writes the seed corpus of one fuzz target into a directory.
#
#   make-seeds.sh TARGET OUTDIR
#
# Every target that reads a whole file takes the same input layout: the file's
# bytes followed by one byte that picks the open mode (see kModes in
# open_fuzzer.cpp: 0 "r", 1 "rh", 13 "r+", 16 "a", 19 "w", 22 "w8").  The seeds
# are small valid and invalid headers with a minimal first directory, in every
# header form.  A target that needs other seeds gets its own case below.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET OUTDIR" >&2
  exit 2
fi
target=$1 out=$2
rm -rf "$out"
mkdir -p "$out"

# seed NAME HEX...: writes the bytes given as hex pairs (spaces ignored).
seed() {
  local name=$1
  shift
  local hex escaped
  hex=$(printf '%s' "$*" | tr -d ' \n')
  escaped=$(printf '%s' "$hex" | sed 's/\(..\)/\\x\1/g')
  printf '%b' "$escaped" > "$out/$name"
}

# Minimal first directories: ImageWidth 1, ImageLength 1, BitsPerSample 8 as
# SHORT values, then a zero next-directory offset.
ifd_classic_le='0300 0001 0300 01000000 0100 0000 0101 0300 01000000 0100 0000 0201 0300 01000000 0800 0000 00000000'
ifd_classic_be='0003 0100 0003 00000001 0001 0000 0101 0003 00000001 0001 0000 0102 0003 00000001 0008 0000 00000000'
ifd_big_le='0300000000000000 0001 0300 0100000000000000 0100000000000000 0101 0300 0100000000000000 0100000000000000 0201 0300 0100000000000000 0800000000000000 0000000000000000'
ifd_big_be='0000000000000003 0100 0003 0000000000000001 0001000000000000 0101 0003 0000000000000001 0001000000000000 0102 0003 0000000000000001 0008000000000000 0000000000000000'

classic_le="49492a00 08000000 $ifd_classic_le"
classic_be="4d4d002a 00000008 $ifd_classic_be"
big_le="49492b00 08000000 1000000000000000 $ifd_big_le"
big_be="4d4d002b 00080000 0000000000000010 $ifd_big_be"
ep_le="45502a00 08000000 $ifd_classic_le"

case $target in
  *)
    for mode in 00 01; do
      seed "classic-le-$mode" "$classic_le $mode"
      seed "classic-be-$mode" "$classic_be $mode"
      seed "bigtiff-le-$mode" "$big_le $mode"
      seed "bigtiff-be-$mode" "$big_be $mode"
      seed "ep-le-$mode" "$ep_le $mode"
      # Header only, no directory (first-directory offset 0).
      seed "classic-le-nodir-$mode" "49492a00 00000000 $mode"
      seed "bigtiff-be-nodir-$mode" "4d4d002b 00080000 0000000000000000 $mode"
    done
    # Update, append and create over an existing file.
    seed classic-le-rplus "$classic_le 0d"
    seed bigtiff-le-append "$big_le 10"
    seed classic-be-write "$classic_be 13"
    seed bigtiff-be-write "$big_be 16"
    # Truncated and invalid headers.
    seed truncated-magic "49 00"
    seed truncated-classic "49492a00 0800 00"
    seed truncated-bigtiff "4d4d002b 0008 00"
    seed bad-magic "58582a00 08000000 00"
    seed bad-version "49492c00 08000000 00"
    seed bad-offsetsize "49492b00 04000000 1000000000000000 00"
    seed bad-reserved "49492b00 08000100 1000000000000000 00"
    seed dir-past-end "49492a00 ffffff7f 00"
    seed empty-file "00"
    ;;
esac
# Readers of image data also start from small whole images: a 4x2 8-bit grey
# image in one strip and a 16x16 one in one tile (classic, little-endian).
case $target in
  read_data_fuzzer | dir_read_fuzzer)
    strip_ifd='0900 0001 0300 01000000 0400 0000 0101 0300 01000000 0200 0000
      0201 0300 01000000 0800 0000 0301 0300 01000000 0100 0000 0601 0300 01000000 0100 0000
      1101 0400 01000000 7a000000 1501 0300 01000000 0100 0000 1601 0300 01000000 0200 0000
      1701 0400 01000000 08000000 00000000'
    tile_ifd='0a00 0001 0300 01000000 1000 0000 0101 0300 01000000 1000 0000
      0201 0300 01000000 0800 0000 0301 0300 01000000 0100 0000 0601 0300 01000000 0100 0000
      1501 0300 01000000 0100 0000 4201 0300 01000000 1000 0000 4301 0300 01000000 1000 0000
      4401 0400 01000000 86000000 4501 0400 01000000 00010000 00000000'
    tile_data=$(printf '%02x' $(seq 0 255))
    for mode in 00 01 02 03; do
      seed "strip-image-$mode" "49492a00 08000000 $strip_ifd 004080ff10203040 $mode"
      seed "tile-image-$mode" "49492a00 08000000 $tile_ifd $tile_data $mode"
    done
    ;;
esac

echo "$(ls "$out" | wc -l) seeds for $target in $out"
