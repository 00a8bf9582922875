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
  read_data_fuzzer | dir_read_fuzzer | rgba_fuzzer)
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

# The directory walker also follows EXIF and GPS directories: a 1x1 image
# whose directory points at an EXIF directory (FNumber 28/10, an infinite
# SubjectDistance) and a GPS directory (VersionID 2.3.0.0, Latitude 48 51
# 24.12), classic little-endian.
case $target in
  dir_read_fuzzer)
    exif_file='49492a00 08000000
      0800 0001 0300 01000000 0100 0000 0101 0300 01000000 0100 0000
      0201 0300 01000000 0800 0000 0601 0300 01000000 0100 0000
      1101 0400 01000000 d2000000 1701 0400 01000000 01000000
      6987 0400 01000000 6e000000 2588 0400 01000000 9c000000 00000000
      0200 9d82 0500 01000000 8c000000 0692 0500 01000000 94000000 00000000
      1c000000 0a000000 ffffffff 01000000
      0200 0000 0100 04000000 02030000 0200 0500 03000000 ba000000 00000000
      30000000 01000000 33000000 01000000 6c090000 64000000
      7f'
    for mode in 00 03; do
      seed "exif-gps-$mode" "$exif_file $mode"
    done
    ;;
esac

# Codec targets (codec_fuzz.h): five option bytes, then one payload that
# decodes to a whole strip or tile of shape 0 (1024 bytes), 1 (768 bytes), 2
# (1024) or 3 (1024): samples (i % 24) * 5, delta distance 1, 1, 2, 4.  Every
# strip or tile holds the whole payload.  The shapes:
#   0: 64 x 16 8-bit grey, one strip of 16 rows (sample layout 0)
#   1: 40 x 20 RGB with the predictor in 16 x 16 tiles (layout 1)
#   2: 64 x 8 16-bit grey and alpha with the predictor, strips of 4 rows (layout 2)
#   3: 32 x 8 float with the floating-point predictor, one strip (layout 3)
# Each seed comes plain, big-endian (+0x20), unmapped (+0x40) and, for
# Deflate, big-endian under the other scheme number (+0xa0).
codec_shape=('3f00 0f 00 0f' '2700 13 11 00' '3f00 07 02 03' '1f00 07 03 07')
codec_seeds() {
  local shape=$1 payload=$2 flags
  local -a o
  read -r -a o <<< "${codec_shape[$shape]}"
  for flags in 0 32 64 160; do
    seed "shape$shape-flags$flags" \
      "${o[0]} ${o[1]} $(printf '%02x' $((0x${o[2]} + flags))) ${o[3]} $payload"
  done
}
case $target in
  zip_fuzzer)
    zlib_1024='78da6360e5e217919453d6d03532b77174f30e088d8a4fc9cc2b6618151f151f151ff6e200d118e4c1'
    codec_seeds 0 "$zlib_1024"
    codec_seeds 1 '78da6360e5e217919453d6d03532b77174f30e088d8a4fc9cc2b6618151f151f01e2005980ac81'
    codec_seeds 2 "$zlib_1024"
    codec_seeds 3 "$zlib_1024"
    ;;
  lzma_fuzzer)
    codec_seeds 0 'fd377a585a000000ff12d94102010301002101167920c4eee003ff00105d000001ba563cf2593b0e61ac022fbdd400000001248008000000800b3a2ba8000afc020000000000595a'
    codec_seeds 1 'fd377a585a000000ff12d94102010301002101167920c4eee002ff000f5d000001ba563cf2593b0e6192445bba00000000012380060000000b4ce0d6a8000afc020000000000595a'
    codec_seeds 2 'fd377a585a000000ff12d94102010301012101161c477856e003ff00125d0000017e2f5f18577795f03d69cdbc349f210000000000012680080000008baaf266a8000afc020000000000595a'
    codec_seeds 3 'fd377a585a000000ff12d9410201030103210116978f71fce003ff00155d0000017e0c24bc1f4268dd69bf6f4d7b7104a914af000000000000012980080000005e18a497a8000afc020000000000595a'
    ;;
  lzw_fuzzer)
    # The same samples as plain LZW codes (old-style, least significant bit
    # first, for shape 0 too).
    lzw_1024='800000a0a07850321e118a05a321b8f0824625940aa5a2f990d26e39c0a09068442a190e8844a29168c46a0b0784c2e1b0f88c4e2b178cc0e4f1d954825b239849a39298fcb2452f92cca771e95c865d2498c6e51449b4fe913aa5cd67d479cd0aa33da34e2834a9a5626f40a4cce7945afd3ead5db253aab5cb1d36a95bb1532a75ab0d0ea559b0542d16eba5eadb73bcd9eff78b35b2e584b5dc6ef65c4ddabd6ab863ad36fbad5f277dc161f1991cb5f30386c5e432b7bc0617158fca5fb35a2d56875399d766341a8d969f2f9fdb67b4d92dd6373ba5df693119ce166f4783e36b769b8de70389c8d66c2bd010'
    codec_seeds 0 "$lzw_1024"
    codec_seeds 1 '800000a0a07850321e118a05a321b8f0824625940aa5a2f990d26e39c0a09068442a190e8844a29168c46a0b0784c2e1b0f88c4e2b178cc0e4f1d954825b239849a39298fcb2452f92cca771e95c865d2498c6e51449b4fe913aa5cd67d479cd0aa33da34e2834a9a5626f40a4cce7945afd3ead5db253aab5cb1d36a95bb1532a75ab0d0ea559b0542d16eba5eadb73bcd9eff78b35b2e584b5dc6ef65c4ddabd6ab863ad36fbad5f277dc161f1991cb5f30386c5e432b7bc0617158fca5fb35a2d56875399d766341a8ba404'
    codec_seeds 2 "$lzw_1024"
    codec_seeds 3 "$lzw_1024"
    seed old-style-shape0 "3f00 0f 00 0f 00011450f08042060f2350b49071834710234ba054d1f2854c1a37730412348850214387102552b4885163c1830917367c187162c58b19079eeca81264cb91304d724cf991a5c8972565eef4b832a44b923137a2246af327529d4b6bfa3c9a5368d49e467106554a13eb4da04967f22cfaf5a9d5ae649d56e53ab629d5ad62994ed51a76a8d4ac60a1a2754b576fdbb979cffec56b96ad5cc26be3de2d9bd8ae57b5701da77d5bf7eae4be820f338e6c996f60c38b2157de0bb8b0e2c794fd6a16ad3a74eaccae3183462dfbf4e5cfb63d9b96acbb71e7d2be4923e62c7cf3e8c1c65bd3c6cd1b3871e4ac617b0d08"
    ;;
  packbits_fuzzer)
    # Runs of 128 equal bytes and a 128-byte literal.
    packbits_1024='81008105810581058105810581057f00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b7279'
    codec_seeds 0 "$packbits_1024"
    codec_seeds 1 '810581058105810581057f00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f565d646b7279'
    codec_seeds 2 "$packbits_1024"
    codec_seeds 3 "$packbits_1024"
    ;;
  thunder_fuzzer | next_fuzzer)
    # Width 8 (07 00), 4 rows (03), sample layout 0, the payload shared out
    # over the strips (+0x40 in the last option byte): one strip of four
    # rows (43); one row per strip (40); tiled (+0x10 in byte 3); big-endian
    # and unmapped (+0x60 in byte 3).
    if [ "$target" = thunder_fuzzer ]; then
      rows='c507 c15e9d03 cf5a5a5a5a5a5a c0c1c2c3c4c5c6c7'
    else
      rows='00abcd 400000000112 0385 ff3f'
    fi
    for flags in '00 43' '00 40' '10 43' '60 43'; do
      seed "rows-${flags/ /-}" "0700 03 $flags $rows"
    done
    ;;
  fax1d_fuzzer | fax2d_fuzzer | fax4_fuzzer)
    # Width 16 (0f00), 2 rows (01), one strip (01): two rows of white 4,
    # black 8, white 4; plain, big-endian and unmapped (+0x20, +0x40 in
    # byte 3); for fax1d_fuzzer also as RLE (+0x80) and RLE/W (+0x83).
    case $target in
      fax1d_fuzzer) rows='001b16c006c5b0' ;;
      fax2d_fuzzer) rows='0001d8b6000170' ;;
      *) rows='362f80080080' ;;
    esac
    for flags in 00 20 40; do
      seed "rows-$flags" "0f00 01 $flags 01 $rows"
    done
    if [ "$target" = fax1d_fuzzer ]; then
      seed rle-rows '0f00 01 80 01 b16cb16c'
      seed rlew-rows '0f00 01 83 01 b16cb16c'
    fi
    ;;
  zstd_fuzzer)
    zstd_1024='28b52ffd0068050100c000050a0f14191e23282d32373c41464b50555a5f64696e73010094df6a8e01'
    codec_seeds 0 "$zstd_1024"
    codec_seeds 1 '28b52ffd0068050100c000050a0f14191e23282d32373c41464b50555a5f64696e73010094db6a8e01'
    codec_seeds 2 "$zstd_1024"
    codec_seeds 3 "$zstd_1024"
    ;;
  webp_fuzzer)
    # 8 x 4 RGB in one strip, lossless and lossy, and a 16 x 16 RGBA tile
    # (sample layouts 0 and 1 of webp_fuzzer.cpp), each plain, big-endian
    # and unmapped.
    rgb_lossless='5249464644000000574542505650384c370000002f07c00000998ce87f6c220adfff301064db14e7fe8c87584a61906d2485a21ccaa33ceaa11c42104cd254db31f18ec9fda03894acbc1500'
    rgb_lossy='524946464e000000574542505650382042000000f001009d012a080004000200342598027447ff81e879d99000fefb19bb27ae892d28828dee14e41d3266c7adf2a483a1b4a7fecf55c4d7f56980f5b93b4c15000000'
    rgba_tile='52494646cc00000057454250565038580a000000100000000f00000f0000414c504825000000017f202448fe3fa619bd101199835900681462892596586289259619ec8fe87f8072bafb0b0056503820800000003003009d012a1000100002003425b0027452807980541cf9005c808c0011780129c000fefb196682f8c5f080f9cac78ef7973b60a50a0bfbe7bc63fb56fdfd8b6eef221063bf94c9dea06cce9dfee151cf07e7813ffefbd12d913f3a76cc46b27fb1dbcf5faf15e0e3e663e6317880f9fd2d3f886d9d2a0a17d415bf3fa21000'
    for flags in 0 32 64; do
      seed "rgb-lossless-flags$flags" "0700 03 $(printf '%02x' $flags) 03 $rgb_lossless"
      seed "rgb-lossy-flags$flags" "0700 03 $(printf '%02x' $flags) 03 $rgb_lossy"
      seed "rgba-tile-flags$flags" "0f00 0f $(printf '%02x' $((0x11 + flags))) 00 $rgba_tile"
    done
    ;;
esac

echo "$(ls "$out" | wc -l) seeds for $target in $out"
