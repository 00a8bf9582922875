// Old-style JPEG (scheme 6): the payload is a stream that an image points to
// in one of the ways such files do, with the pointers themselves bent: table
// offsets past the end, an interchange length of zero, strips that overlap
// the tables, a "YCbCrSubsampling" that disagrees with the data.
//
// Input layout: the five option bytes of codec_fuzz.h (byte 3 bits 0-1 pick
// a row of kLayouts), then byte 5:
//   bits 0-1  form: 0 interchange stream and strips in the payload,
//             1 interchange stream only (strips start inside it), 2 table
//             tags, 3 table tags pointing past the end of the file
//   bit 2     "JpegInterchangeFormatLength" of zero
//   bit 3     strips start at the payload's start (over the tables)
//   bits 4-5  "YCbCrSubsampling": none, 2x2, 2x1, 1x2
// and byte 6: where the payload is cut (the interchange part's length, and
// the table offsets as multiples of it).
#include <cstdint>
#include <vector>

#include "codec_fuzz.h"

namespace {

using namespace quarvel::test;

struct Layout {
    uint16_t samples, photometric, planar;
};

constexpr Layout kLayouts[] = {
    {1, PHOTOMETRIC_MINISBLACK, 1},
    {3, PHOTOMETRIC_YCBCR, 1},
    {3, PHOTOMETRIC_YCBCR, 2},
    {3, PHOTOMETRIC_RGB, 1},
};

std::vector<uint8_t> BuildImage(const uint8_t* opts, const uint8_t* payload, size_t size) {
    const Layout& l = kLayouts[opts[3] & 3];
    const uint32_t width =
        1 + (uint32_t{opts[0]} | uint32_t{opts[1]} << 8) % quarvel::fuzz::kMaxWidth;
    const uint32_t length = 1 + opts[2] % quarvel::fuzz::kMaxLength;
    const bool tiled = (opts[3] & 0x10) != 0;
    const uint32_t rows = 8 * (1 + (opts[4] & 0x03));
    const uint32_t tile = (opts[4] & 0x80) ? 32 : 16;
    const unsigned form = opts[5] & 3;
    const size_t cut = size == 0 ? 0 : opts[6] % (size + 1);
    const uint32_t planes = l.planar == 2 ? l.samples : 1;
    const uint32_t per_plane = tiled ? ((width + tile - 1) / tile) * ((length + tile - 1) / tile)
                                     : (length + rows - 1) / rows;
    const uint32_t blocks = per_plane * planes;

    TiffBytes b((opts[3] & 0x20) ? kBig : kLittle, kClassic);
    const Ref all = b.blob(std::vector<uint8_t>(payload, payload + size));
    const Ref data = (opts[5] & 0x08) ? all : all + static_cast<int64_t>(cut);
    const size_t data_size = (opts[5] & 0x08) ? size : size - cut;
    std::vector<Val> offsets, counts;
    const size_t piece = blocks ? data_size / blocks : 0;
    for (uint32_t i = 0; i < blocks; ++i) {
        offsets.emplace_back(data + static_cast<int64_t>(piece * i));
        counts.emplace_back(i + 1 == blocks ? data_size - piece * i : piece);
    }
    b.ifd()
        .entry(256, kLong, 1, width)
        .entry(257, kLong, 1, length)
        .entry(258, kShort, l.samples, std::vector<Val>(l.samples, Val(8)))
        .entry(259, kShort, 1, COMPRESSION_OJPEG)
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
    if (form <= 1) {
        const uint64_t if_length = (opts[5] & 0x04) ? 0 : (form == 1 ? size : cut);
        b.entry(513, kLong, 1, all).entry(514, kLong, 1, if_length);
    } else {
        std::vector<Val> q, dc, ac;
        for (uint16_t i = 0; i < l.samples; ++i) {
            const int64_t step = static_cast<int64_t>(cut) * (i + 1);
            const Val at = form == 3 ? Val(uint64_t{0x7FFFFF00} + static_cast<uint64_t>(step))
                                     : Val(all + step);
            q.push_back(at);
            dc.push_back(at);
            ac.push_back(at);
        }
        b.entry(512, kShort, 1, 1)
            .entry(519, kLong, l.samples, q)
            .entry(520, kLong, l.samples, dc)
            .entry(521, kLong, l.samples, ac);
    }
    static const uint16_t kSampling[4][2] = {{0, 0}, {2, 2}, {2, 1}, {1, 2}};
    const auto& s = kSampling[(opts[5] >> 4) & 3];
    if (s[0]) b.entry(530, kShort, 2, s[0], s[1]);
    b.sortEntries();
    return b.build();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return quarvel::fuzz::SilenceGlobalHandlers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    constexpr size_t kOptions = quarvel::fuzz::kOptionBytes + 2;
    if (size < kOptions) return 0;
    const std::vector<uint8_t> file = BuildImage(bytes, bytes + kOptions, size - kOptions);
    quarvel::fuzz::MemFile f = quarvel::fuzz::MemFile::View(file);
    TIFF* tif =
        quarvel::fuzz::OpenInput(&f, (bytes[3] & 0x40) ? "rm" : "r", quarvel::fuzz::kCodecMaxAlloc);
    if (tif == nullptr) return 0;
    uint16_t h = 0, v = 0;
    (void)TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    quarvel::fuzz::DecodeEverything(tif);
    TIFFClose(tif);
    return 0;
}
