// JPEG streams (scheme 7) as the strips or tiles of a small image, with an
// optional "JPEGTables" in front: 8-bit and 12-bit samples, grey, RGB,
// separated, YCbCr subsampled (read as stored and converted to RGB) and
// separate planes.
//
// Input layout: the five option bytes of codec_fuzz.h (bits 0-3 of byte 3
// pick a row of kJpegLayouts), then byte 5: the length of the JPEGTables
// taken from the start of the payload (0: no such tag); the rest of the
// payload is the strip or tile data.  An odd length also leaves out
// "YCbCrSubsampling", so that the first strip's frame header supplies it.
#include <cstdint>
#include <vector>

#include "codec_fuzz.h"

namespace {

using namespace quarvel::test;

struct JpegLayout {
    uint16_t bits, samples, photometric, planar, sub_h, sub_v;
    int color_mode;
};

constexpr JpegLayout kJpegLayouts[] = {
    {8, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, JPEGCOLORMODE_RAW},
    {8, 3, PHOTOMETRIC_RGB, 1, 1, 1, JPEGCOLORMODE_RAW},
    {8, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, JPEGCOLORMODE_RAW},
    {8, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, JPEGCOLORMODE_RGB},
    {8, 3, PHOTOMETRIC_YCBCR, 1, 2, 1, JPEGCOLORMODE_RAW},
    {8, 3, PHOTOMETRIC_YCBCR, 1, 4, 1, JPEGCOLORMODE_RGB},
    {8, 3, PHOTOMETRIC_RGB, 2, 1, 1, JPEGCOLORMODE_RAW},
    {8, 4, PHOTOMETRIC_SEPARATED, 1, 1, 1, JPEGCOLORMODE_RAW},
    {12, 1, PHOTOMETRIC_MINISBLACK, 1, 1, 1, JPEGCOLORMODE_RAW},
    {12, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, JPEGCOLORMODE_RAW},
    {12, 3, PHOTOMETRIC_YCBCR, 1, 2, 2, JPEGCOLORMODE_RGB},
    {12, 3, PHOTOMETRIC_RGB, 1, 1, 1, JPEGCOLORMODE_RAW},
};
constexpr size_t kLayoutCount = sizeof(kJpegLayouts) / sizeof(kJpegLayouts[0]);

std::vector<uint8_t> BuildJpegImage(const uint8_t* opts, const uint8_t* payload, size_t size) {
    const JpegLayout& l = kJpegLayouts[(opts[3] & 0x0F) % kLayoutCount];
    const uint32_t width =
        1 + (uint32_t{opts[0]} | uint32_t{opts[1]} << 8) % quarvel::fuzz::kMaxWidth;
    const uint32_t length = 1 + opts[2] % quarvel::fuzz::kMaxLength;
    const bool tiled = (opts[3] & 0x10) != 0;
    const bool split = (opts[4] & 0x40) != 0;
    const uint32_t rows = 1 + (opts[4] & 0x3F);
    const uint32_t tile = (opts[4] & 0x80) ? 32 : 16;
    const size_t tables = opts[5] < size ? opts[5] : size;
    const uint8_t* data = payload + tables;
    const size_t data_size = size - tables;
    const uint32_t planes = l.planar == 2 ? l.samples : 1;
    const uint32_t per_plane = tiled ? ((width + tile - 1) / tile) * ((length + tile - 1) / tile)
                                     : (length + rows - 1) / rows;
    const uint32_t blocks = per_plane * planes;

    TiffBytes b((opts[3] & 0x20) ? kBig : kLittle, kClassic);
    std::vector<Val> offsets, counts;
    if (split) {
        const size_t piece = data_size / blocks;
        for (uint32_t i = 0; i < blocks; ++i) {
            const size_t n = i + 1 == blocks ? data_size - piece * i : piece;
            offsets.emplace_back(
                b.blob(std::vector<uint8_t>(data + piece * i, data + piece * i + n)));
            counts.emplace_back(n);
        }
    } else {
        const Ref all = b.blob(std::vector<uint8_t>(data, data + data_size));
        offsets.assign(blocks, Val(all));
        counts.assign(blocks, Val(data_size));
    }
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, length)
        .entry(258, kShort, l.samples, std::vector<Val>(l.samples, Val(l.bits)))
        .entry(259, kShort, 1, COMPRESSION_JPEG)
        .entry(262, kShort, 1, l.photometric);
    if (!tiled) b.entry(273, kLong, blocks, offsets);
    b.entry(277, kShort, 1, l.samples);
    if (!tiled) b.entry(278, kLong, 1, rows).entry(279, kLong, blocks, counts);
    b.entry(284, kShort, 1, l.planar);
    if (tiled) {
        b.entry(322, kLong, 1, tile)
            .entry(323, kLong, 1, tile)
            .entry(324, kLong, blocks, offsets)
            .entry(325, kLong, blocks, counts);
    }
    if (tables > 0)
        b.entryBytes(347, kUndefined, tables, std::vector<uint8_t>(payload, payload + tables));
    // Without the tag the subsampling is taken from the first strip.
    if (l.photometric == PHOTOMETRIC_YCBCR && !(opts[5] & 1))
        b.entry(530, kShort, 2, l.sub_h, l.sub_v);
    return b.build();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    constexpr size_t kOptions = quarvel::fuzz::kOptionBytes + 1;
    if (size < kOptions) return 0;
    const std::vector<uint8_t> file = BuildJpegImage(bytes, bytes + kOptions, size - kOptions);
    quarvel::fuzz::MemFile f = quarvel::fuzz::MemFile::View(file);
    TIFF* tif =
        quarvel::fuzz::OpenInput(&f, (bytes[3] & 0x40) ? "rm" : "r", quarvel::fuzz::kCodecMaxAlloc);
    if (tif == nullptr) return 0;
    const JpegLayout& l = kJpegLayouts[(bytes[3] & 0x0F) % kLayoutCount];
    (void)TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, l.color_mode);
    quarvel::fuzz::DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}
