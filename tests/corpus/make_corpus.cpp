// Writes the hand-made malformed inputs of tests/corpus/bad/<target>/, each
// laid out as its fuzz target reads its input:
//
//   make_corpus OUTDIR     (e.g. tests/corpus/bad)
//
// Run once when a case is added and commit the files; the corpus tests replay
// the committed files, never this program's output.
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tiff_builder.h"

namespace {

using namespace quarvel::test;
using Bytes = std::vector<uint8_t>;

int g_written = 0;

void Write(const std::filesystem::path& dir, const std::string& target, const std::string& name,
           const Bytes& bytes) {
    const std::filesystem::path folder = dir / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ++g_written;
}

// A whole-file target's input: the file, then the byte that picks its mode.
Bytes WithMode(Bytes file, uint8_t mode) {
    file.push_back(mode);
    return file;
}

// A codec target's input (fuzz/codec_fuzz.h): width and length, sample
// layout 0, rows per strip; every strip holds the whole payload.
Bytes CodecInput(uint32_t width, uint32_t length, uint32_t rows, const Bytes& payload) {
    Bytes in = {static_cast<uint8_t>(width - 1), static_cast<uint8_t>((width - 1) >> 8),
                static_cast<uint8_t>(length - 1), 0, static_cast<uint8_t>(rows - 1)};
    in.insert(in.end(), payload.begin(), payload.end());
    return in;
}

// A 4 x 2 8-bit grey image in one strip, for the readers of image data.
TiffBytes GreyStrip() {
    TiffBytes b(kLittle, kClassic);
    b.image(4, 2, {0, 64, 128, 255, 16, 32, 48, 64});
    return b;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

Bytes Deflate(const Bytes& in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 9);
    out.resize(n);
    return out;
}

Bytes Zstd(const Bytes& in) {
    Bytes out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
    return out;
}

Bytes Xz(const Bytes& in) {
    Bytes out(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, nullptr, in.data(), in.size(), out.data(), &pos,
                            out.size());
    out.resize(pos);
    return out;
}

// 9-bit codes, most significant bit first, as the standard LZW coding packs
// them.
Bytes LzwCodes(const std::vector<uint16_t>& codes) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint16_t c : codes) {
        acc = (acc << 9) | c;
        bits += 9;
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
    return out;
}

void WholeFileCases(const std::filesystem::path& dir) {
    // open_fuzzer: modes 0 "r", 13 "r+", 16 "a".
    Write(dir, "open_fuzzer", "truncated-classic-header",
          WithMode(TiffBytes(kLittle, kClassic).firstIfd(8).truncate(5).build(), 0));
    Write(dir, "open_fuzzer", "truncated-bigtiff-header",
          WithMode(TiffBytes(kBig, kBigTIFF).firstIfd(16).truncate(10).build(), 0));
    Write(dir, "open_fuzzer", "update-first-ifd-past-eof",
          WithMode(TiffBytes(kBig, kClassic).firstIfd(kPastEof + 4096).build(), 13));
    Write(dir, "open_fuzzer", "append-to-bigtiff-offset-size-4",
          WithMode(TiffBytes(kLittle, kBigTIFF).offsetSize(4).build(), 16));

    // dir_read_fuzzer: modes 0 "r", 1 "rD", 2 "rO", 3 "rm", 6 "rc".
    {
        TiffBytes b(kLittle, kClassic);
        b.image(2, 1, {1, 2});
        b.image(2, 1, {3, 4}).next(IfdOffset(0));
        Write(dir, "dir_read_fuzzer", "ifd-loop-of-two", WithMode(b.build(), 0));
    }
    {
        TiffBytes b(kBig, kBigTIFF);
        b.image(2, 1, {1, 2}).next(IfdOffset(0));
        Write(dir, "dir_read_fuzzer", "ifd-points-at-itself", WithMode(b.build(), 3));
    }
    {
        TiffBytes b = GreyStrip();
        b.entryCount(5000);
        Write(dir, "dir_read_fuzzer", "entry-count-past-eof", WithMode(b.build(), 0));
    }
    {
        TiffBytes b(kLittle, kBigTIFF);
        b.image(2, 1, {1, 2}).entryCount(uint64_t{1} << 62);
        Write(dir, "dir_read_fuzzer", "bigtiff-entry-count-2e62", WithMode(b.build(), 3));
    }
    {
        TiffBytes b = GreyStrip();
        b.next(kPastEof + 1000);
        Write(dir, "dir_read_fuzzer", "next-ifd-past-eof", WithMode(b.build(), 0));
    }
    {
        // A million strip offsets that would lie past the end, loaded when
        // first needed.
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 1)
            .entry(257, kLong, 1, 1000000)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong, 1000000)
            .field(kPastEof - 16)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong, 1000000)
            .field(8);
        Write(dir, "dir_read_fuzzer", "deferred-strip-offsets-past-eof", WithMode(b.build(), 1));
    }
    {
        // 2^28 strips of LONG8 values, fetched one page at a time from
        // arrays that run past the end.
        TiffBytes b(kLittle, kBigTIFF);
        b.ifd()
            .entry(256, kLong, 1, 1)
            .entry(257, kLong, 1, 0x10000000u)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong8, 0x10000000u)
            .field(16)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong8, 0x10000000u)
            .field(16);
        Write(dir, "dir_read_fuzzer", "lazy-strile-arrays-past-eof", WithMode(b.build(), 2));
    }
    {
        // 100 one-row strips, but arrays of two values.
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 1)
            .entry(257, kLong, 1, 100)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong, 2, 8, 9)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong, 2, 1, 1);
        Write(dir, "dir_read_fuzzer", "strip-arrays-shorter-than-strips", WithMode(b.build(), 6));
    }

    // dir_fetch_fuzzer: mode bit 0 clear "rh" (mapped), set "rhm".
    {
        TiffBytes b(kLittle, kClassic);
        b.ifd().entry(256, kLong, 100).field(kPastEof + 8);
        Write(dir, "dir_fetch_fuzzer", "values-past-eof", WithMode(b.build(), 0));
    }
    {
        // count x 8 bytes overflows 64 bits.
        TiffBytes b(kBig, kBigTIFF);
        b.ifd().entry(256, kDouble, uint64_t{1} << 61).field(16);
        Write(dir, "dir_fetch_fuzzer", "bigtiff-count-times-width-overflows",
              WithMode(b.build(), 1));
    }
    {
        TiffBytes b(kLittle, kClassic);
        b.ifd().entry(273, 19, 0x40000000u).field(8);
        Write(dir, "dir_fetch_fuzzer", "unknown-type-huge-count", WithMode(b.build(), 1));
    }

    // read_data_fuzzer: modes 0 "r", 1 "rm", 2 "rO", 3 "rmO".
    {
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 4)
            .entry(257, kLong, 1, 2)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong, 1, kPastEof + 100)
            .entry(278, kLong, 1, 2)
            .entry(279, kLong, 1, 8);
        Write(dir, "read_data_fuzzer", "strip-offset-past-eof", WithMode(b.build(), 0));
    }
    {
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 4)
            .entry(257, kLong, 1, 2)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong, 1, 8)
            .entry(278, kLong, 1, 2)
            .entry(279, kLong, 1, 0xFFFFFFF0u);
        Write(dir, "read_data_fuzzer", "strip-byte-count-4g", WithMode(b.build(), 1));
    }
    {
        TiffBytes b(kBig, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 0xFFFFFFFFu)
            .entry(257, kLong, 1, 0xFFFFFFFFu)
            .entry(258, kShort, 1, 8)
            .entry(277, kShort, 1, 3)
            .entry(322, kLong, 1, 16)
            .entry(323, kLong, 1, 16)
            .entry(324, kLong, 1, 8)
            .entry(325, kLong, 1, 768);
        Write(dir, "read_data_fuzzer", "tile-count-overflows", WithMode(b.build(), 2));
    }
}

// print_fuzzer: modes 0 "r", 1 "rD", 2 "rO".
void PrintCases(const std::filesystem::path& dir) {
    {
        // Values shorter or of other types than their tags promise, ink
        // names without a final NUL and an entry of an unknown type.
        TiffBytes b(kLittle, kClassic);
        b.image(2, 1, {1, 2, 3, 4, 5, 6}, 3)
            .entry(318, kRational, 1, 1, 3)
            .entry(332, kShort, 2, 1, 2)
            .entry(333, kAscii, 9, 'c', 'y', 'a', 'n', 0, 'r', 'e', 'd', '\t')
            .entry(336, kShort, 1, 7)
            .entry(340, kDouble, 3, 1.5, -1.0, 2.0)
            .entry(700, kByte, 3, 'x', 'm', 'l')
            .entry(532, kRational, 1, 1, 1)
            .entry(37439, kShort, 3, 1, 2, 3)
            .entry(42112, kAscii, 4, 'a', 'b', 'c', 'd')
            .entry(65000, 19, 2, 1, 2)
            .sortEntries();
        Write(dir, "print_fuzzer", "short-custom-values", WithMode(b.build(), 0));
    }
    {
        // A colormap and transfer function of too few values for 8 bits.
        TiffBytes b(kBig, kClassic);
        b.image(2, 1, {1, 2})
            .entry(262, kShort, 1, 3)
            .entry(301, kShort, 3, 1, 2, 3)
            .entry(320, kShort, 6, 1, 2, 3, 4, 5, 6)
            .sortEntries();
        Write(dir, "print_fuzzer", "short-colormap-and-curves", WithMode(b.build(), 0));
    }
    {
        // 100 strips whose arrays hold two values, printed as a table.
        TiffBytes b(kLittle, kClassic);
        b.ifd()
            .entry(256, kLong, 1, 1)
            .entry(257, kLong, 1, 100)
            .entry(258, kShort, 1, 8)
            .entry(273, kLong, 2, 8, 9)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong, 2, 1, 1);
        Write(dir, "print_fuzzer", "strip-table-longer-than-arrays", WithMode(b.build(), 2));
        Write(dir, "print_fuzzer", "deferred-strip-table-longer-than-arrays",
              WithMode(b.build(), 1));
    }
}

void CodecCases(const std::filesystem::path& dir) {
    // A 64 x 16 strip of 1024 bytes; the bombs decode to 4 MiB.
    const Bytes bomb = Zeros(size_t{4} << 20);
    const Bytes stream = Deflate(Zeros(1024));
    Write(dir, "zip_fuzzer", "deflate-bomb", CodecInput(64, 16, 16, Deflate(bomb)));
    Write(dir, "zip_fuzzer", "deflate-truncated",
          CodecInput(64, 16, 16, Bytes(stream.begin(), stream.begin() + 6)));
    Write(dir, "zstd_fuzzer", "zstd-bomb", CodecInput(64, 16, 16, Zstd(bomb)));
    Write(
        dir, "zstd_fuzzer", "zstd-frame-of-garbage",
        CodecInput(64, 16, 16, {0x28, 0xB5, 0x2F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    const Bytes xz = Xz(Zeros(1024));
    Write(dir, "lzma_fuzzer", "lzma-bomb", CodecInput(64, 16, 16, Xz(bomb)));
    Write(dir, "lzma_fuzzer", "lzma-truncated",
          CodecInput(64, 16, 16,
                     Bytes(xz.begin(), xz.begin() + static_cast<std::ptrdiff_t>(xz.size() / 2))));

    // LZW: clear code 256, then a code the table does not hold yet (next free
    // is 258); and a stream that never clears and never ends.
    Write(dir, "lzw_fuzzer", "lzw-code-past-table",
          CodecInput(64, 16, 16, LzwCodes({256, 65, 300, 257})));
    std::vector<uint16_t> endless(600, 65);
    Write(dir, "lzw_fuzzer", "lzw-without-clear-or-end", CodecInput(64, 16, 16, LzwCodes(endless)));

    // An 8-pixel row: PackBits literals and runs past it and past the input.
    Write(dir, "packbits_fuzzer", "packbits-run-past-row",
          CodecInput(8, 1, 1, {0x81, 0xAA, 0x81, 0xBB}));
    Write(dir, "packbits_fuzzer", "packbits-literal-past-input",
          CodecInput(8, 1, 1, {0x7F, 1, 2, 3}));
    // ThunderScan runs of 63 pixels, NeXT spans at offset 0xFFF0, both past an
    // 8-pixel row.
    Write(dir, "thunder_fuzzer", "thunder-run-past-row",
          CodecInput(8, 2, 2, {0x3F, 0x3F, 0x3F, 0x3F}));
    Write(dir, "next_fuzzer", "next-span-past-row",
          CodecInput(8, 2, 2, {0x40, 0xFF, 0xF0, 0x01, 0x00, 0xAA, 0xAA}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    WholeFileCases(dir);
    PrintCases(dir);
    CodecCases(dir);
    std::printf("%d files in %s\n", g_written, argv[1]);
    return 0;
}
