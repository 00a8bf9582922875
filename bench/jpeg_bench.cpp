// JPEG on a tiled 4096x4096 RGB image stored as YCbCr with 2x2 subsampling
// (256x256 tiles, quality 90): the library against libjpeg-turbo itself
// working on the same tables and tile streams.
//
//   JpegDecode/Quarvel  TIFFReadEncodedTile of every tile as RGB (mapped file)
//   JpegDecode/Raw      the file's JPEGTables read once, then every tile's
//                       abbreviated stream decoded to RGB by one decompressor
//   JpegEncode/Quarvel  TIFFWriteEncodedTile of every RGB tile to memory
//   JpegEncode/Raw      the tables written once, then every tile compressed
//                       as an abbreviated stream with the same settings
//
// Bytes processed are the RGB image bytes; the Encode benchmarks also report
// the compressed size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "quarvel.h"
#include "support/memfile.h"

namespace {

// The image is 16 x 16 = 256 tiles of 256 x 256 pixels, each tile 196608 RGB bytes, so one pass
// over every tile handles 50331648 bytes.
constexpr uint32_t kSize = 4096;
constexpr uint32_t kTile = 256;
constexpr int kQuality = 90;
constexpr size_t kTileBytes = size_t{kTile} * kTile * 3;
constexpr uint32_t kTiles = (kSize / kTile) * (kSize / kTile);

using quarvel::test::MemFile;

// RGB tiles: smooth gradients with a little noise.
const std::vector<std::vector<uint8_t>>& Tiles() {
    // Built on the first call and kept, so generating the pixels is never timed.
    static const auto tiles = [] {
        std::vector<std::vector<uint8_t>> t(kTiles, std::vector<uint8_t>(kTileBytes));
        uint32_t rng = 12345;
        for (uint32_t i = 0; i < kTiles; ++i)
            for (size_t p = 0; p < size_t{kTile} * kTile; ++p)
                for (size_t c = 0; c < 3; ++c) {
                    // One generator runs across every sample of every tile in order, so the pixels
                    // are the same on every run.
                    rng = rng * 1664525u + 1013904223u;
                    const size_t x = p % kTile, y = p / kTile;
                    // The top three bits of the generator add noise of 0 to 7; for example tile 0,
                    // x 2, y 1, green (c 1) gives 2 + 2 + 0 plus that noise, 4 to 11.
                    t[i][p * 3 + c] =
                        static_cast<uint8_t>((x + y * (c + 1) + i * 7 + (rng >> 29)) & 0xFF);
                }
        return t;
    }();
    return tiles;
}

// Both encoders work from RGB tiles, so JPEGCOLORMODE_RGB is set here while the stored photometric
// is YCbCr.
TIFF* OpenWrite(MemFile* f) {
    TIFF* tif = f->Open("w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSize);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSize);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    // This 2x2 subsampling matches the luma factors the Raw encoder sets on its first component.
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, kQuality);
    return tif;
}

// Writes the image; the file's size, 0 on failure.
size_t EncodeQuarvel(MemFile* f) {
    // Each tile must write more than zero bytes; the first failure stops the loop.
    TIFF* tif = OpenWrite(f);
    bool ok = tif != nullptr;
    for (uint32_t i = 0; ok && i < kTiles; ++i)
        ok = TIFFWriteEncodedTile(tif, i, const_cast<uint8_t*>(Tiles()[i].data()),
                                  static_cast<tmsize>(kTileBytes)) > 0;
    // The directory is written whenever the file opened, and its result is combined with the
    // tiles' result.
    if (tif) ok = TIFFWriteDirectory(tif) && ok;
    if (tif) TIFFClose(tif);
    return ok ? f->data.size() : 0;
}

const std::vector<uint8_t>& File() {
    // Encoded once and cached. A failure is only reported on stderr and the bytes are still
    // returned, so the decode benchmarks find out when they open the file.
    static const auto file = [] {
        MemFile f;
        if (EncodeQuarvel(&f) == 0) std::fprintf(stderr, "jpeg_bench: writing the image failed\n");
        return f.data;
    }();
    return file;
}

void JpegDecodeQuarvel(benchmark::State& state) {
    MemFile f = MemFile::View(File());
    TIFF* tif = f.Open("r");
    if (!tif) return state.SkipWithError("cannot open");
    // Asking for RGB on read makes each decoded tile exactly kTileBytes long, the size of the
    // output buffer.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    std::vector<uint8_t> out(kTileBytes);
    for (auto _ : state)
        for (uint32_t i = 0; i < kTiles; ++i)
            if (TIFFReadEncodedTile(tif, i, out.data(), static_cast<tmsize>(out.size())) < 0)
                return state.SkipWithError("decode failed");
    TIFFClose(tif);
    // Each iteration decodes all 256 tiles.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * kTileBytes);
}

void JpegDecodeRaw(benchmark::State& state) {
    MemFile f = MemFile::View(File());
    TIFF* tif = f.Open("r");
    if (!tif) return state.SkipWithError("cannot open");
    uint32_t tables_length = 0;
    const uint8_t* tables = nullptr;
    // JPEGTABLES holds a tables-only stream. Reading it once with require_image FALSE leaves the
    // quantization and Huffman tables in the decompressor for the abbreviated tile streams.
    TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tables_length, &tables);
    std::vector<std::vector<uint8_t>> streams(kTiles);
    for (uint32_t i = 0; i < kTiles; ++i) {
        // Raw tiles are copied out before the timed loop, so this benchmark times libjpeg decoding
        // alone and no file access.
        streams[i].resize(TIFFGetStrileByteCount(tif, i));
        (void)TIFFReadRawTile(tif, i, streams[i].data(), static_cast<tmsize>(streams[i].size()));
    }
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, tables, tables_length);
    (void)jpeg_read_header(&d, FALSE);
    std::vector<uint8_t> out(kTileBytes);
    for (auto _ : state)
        for (const auto& s : streams) {
            jpeg_mem_src(&d, s.data(), static_cast<unsigned long>(s.size()));
            (void)jpeg_read_header(&d, TRUE);
            // Set after each header because jpeg_read_header resets both fields from the stream;
            // they make libjpeg convert YCbCr to RGB.
            d.jpeg_color_space = JCS_YCbCr;
            d.out_color_space = JCS_RGB;
            (void)jpeg_start_decompress(&d);
            while (d.output_scanline < d.output_height) {
                // Each output row is 256 x 3 = 768 bytes, which assumes the decoded width is
                // kTile.
                JSAMPROW row = out.data() + size_t{d.output_scanline} * kTile * 3;
                (void)jpeg_read_scanlines(&d, &row, 1);
            }
            (void)jpeg_finish_decompress(&d);
        }
    jpeg_destroy_decompress(&d);
    TIFFClose(tif);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * kTileBytes);
}

void JpegEncodeQuarvel(benchmark::State& state) {
    size_t size = 0;
    // One file buffer for every pass, as the raw side reuses its output.
    MemFile f;
    // Sixteen MiB is reserved once, and clear keeps that capacity, so passes after the first do
    // not grow the buffer.
    f.data.reserve(size_t{16} << 20);
    for (auto _ : state) {
        f.data.clear();
        f.pos = 0;
        size = EncodeQuarvel(&f);
        if (size == 0) return state.SkipWithError("encode failed");
    }
    // The size comes from the last pass; the check after encoding proves it non-zero.
    state.counters["compressed_bytes"] = static_cast<double>(size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * kTileBytes);
}

void JpegEncodeRaw(benchmark::State& state) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = kTile;
    c.image_height = kTile;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // With the Y component sampled 2x2 and chroma left at 1x1, the chroma planes have half the
    // width and half the height, as in the file.
    jpeg_set_colorspace(&c, JCS_YCbCr);
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    // FALSE for force_baseline, so the quantization tables are not forced down to baseline limits.
    jpeg_set_quality(&c, kQuality, FALSE);
    size_t total = 0;
    for (auto _ : state) {
        unsigned char* mem = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &mem, &size);
        // The tables-only stream is written once per pass, and its length starts the byte total.
        jpeg_write_tables(&c);
        total = size;
        for (const auto& tile : Tiles()) {
            jpeg_mem_dest(&c, &mem, &size);
            // Marking the tables as sent, and passing FALSE to jpeg_start_compress, makes each
            // tile stream abbreviated: it holds no tables.
            jpeg_suppress_tables(&c, TRUE);
            jpeg_start_compress(&c, FALSE);
            while (c.next_scanline < c.image_height) {
                JSAMPROW row =
                    const_cast<uint8_t*>(tile.data()) + size_t{c.next_scanline} * kTile * 3;
                (void)jpeg_write_scanlines(&c, &row, 1);
            }
            jpeg_finish_compress(&c);
            // The same buffer pointer is handed back each time, and size holds only the latest
            // stream's length, so total adds up the tables plus all 256 tile streams.
            total += size;
        }
        std::free(mem);
    }
    jpeg_destroy_compress(&c);
    // The count reported is the one from the last pass.
    state.counters["compressed_bytes"] = static_cast<double>(total);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * kTileBytes);
}

// These four run without UseRealTime, so the iteration count follows the main thread's CPU time.
BENCHMARK(JpegDecodeQuarvel)->Name("JpegDecode/Quarvel")->Unit(benchmark::kMillisecond);
BENCHMARK(JpegDecodeRaw)->Name("JpegDecode/Raw")->Unit(benchmark::kMillisecond);
BENCHMARK(JpegEncodeQuarvel)->Name("JpegEncode/Quarvel")->Unit(benchmark::kMillisecond);
BENCHMARK(JpegEncodeRaw)->Name("JpegEncode/Raw")->Unit(benchmark::kMillisecond);

}  // namespace
