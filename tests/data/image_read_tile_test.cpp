// Reading tiles from damaged files: byte counts the file does not back,
// invalid counts and offsets, caller buffers too small for the encoded
// bytes, the plausibility checks of the allocating reads, and requests
// outside the image.  Mapped and unmapped where the two paths differ.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/handle.h"
#include "data/image_data.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
// Row and column before any strip or tile was started.
constexpr const char* kNoPosition = "row 4294967295, col 4294967295";

// A tiled 8-bit image whose tiles all share one run of `present` stored
// bytes (the pixel bytes) and claim `count` bytes each.
struct Tiled {
    uint32_t w = 16, h = 16, tw = 16, tl = 16;
    uint64_t count = 256;
    size_t present = 256;
    uint16_t spp = 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t fill = FILLORDER_MSB2LSB;
    uint16_t compression = COMPRESSION_NONE;
    TiffForm form = kClassic;
    std::optional<Val> offset{};  // stored instead of the run's offset
};

uint8_t Pixel(size_t i) { return static_cast<uint8_t>(i * 7 + 1); }

std::vector<uint8_t> Build(const Tiled& t) {
    const uint32_t n = ((t.w + t.tw - 1) / t.tw) * ((t.h + t.tl - 1) / t.tl) *
                       (t.planar == PLANARCONFIG_SEPARATE ? t.spp : 1u);
    std::vector<uint8_t> pixels(t.present);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = Pixel(i);
    TiffBytes b(kLittle, t.form);
    const Ref run = b.blob(std::move(pixels));
    const uint16_t array = t.form == kBigTIFF ? kLong8 : kLong;
    b.ifd()
        .entry(256, kLong, 1, t.w)
        .entry(257, kLong, 1, t.h)
        .entry(258, kShort, t.spp, std::vector<Val>(t.spp, Val(8)))
        .entry(259, kShort, 1, t.compression)
        .entry(262, kShort, 1, t.spp >= 3 ? 2 : 1)
        .entry(266, kShort, 1, t.fill)
        .entry(277, kShort, 1, t.spp)
        .entry(284, kShort, 1, t.planar)
        .entry(322, kLong, 1, t.tw)
        .entry(323, kLong, 1, t.tl)
        .entry(324, array, n, std::vector<Val>(n, t.offset ? *t.offset : Val(run)))
        .entry(325, array, n, std::vector<Val>(n, Val(t.count)));
    if (t.spp == 2) b.entry(338, kShort, 1, 0);
    b.sortEntries();
    return b.build();
}

struct Opened {
    MemFile file;
    TIFF* tif = nullptr;
    Opened(std::vector<uint8_t> bytes, const char* mode, TIFFOpenOptions* opts = nullptr)
        : file(std::move(bytes)) {
        tif = file.Open(mode, opts);
    }
    ~Opened() {
        if (tif) TIFFClose(tif);
    }
    // Bytes of the file from the first tile's offset to its end.
    uint64_t Tail() const { return file.data.size() - TIFFGetStrileOffset(tif, 0); }
};

using Strings = std::vector<std::string>;

std::string LastModule(const MessageLog& log) {
    return log.messages().empty() ? "(no message)" : log.messages().back().module;
}

TEST(ReadTileClaim, ByteCountBeyondTheFileReadsWhatExistsWithoutAllocatingIt) {
    // No allocation may come near the claimed size: every attempt beyond
    // 4 MiB in all would be refused and reported.
    struct Case {
        uint32_t side;
        uint64_t count;
        std::string clamp;  // the clamp message, if any
        uint64_t wanted;    // bytes the load asks for
    };
    const Case kCases[] = {
        // 65536-byte tile: clamped to 65536 * 10 + 4096.
        {256, 50000000, "Too large tile byte count 50000000, tile 0. Limiting to 659456", 659456},
        // 256 MiB tile: plausible, so the growing read stops where the data does.
        {16384, 250000000, "", 250000000},
    };
    for (const Case& c : kCases) {
        for (const char* mode : {"r", "rm"}) {
            SCOPED_TRACE(std::to_string(c.side) + mode);
            MessageLog log;
            TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 4 << 20);
            Opened o(Build({.w = c.side,
                            .h = c.side,
                            .tw = c.side,
                            .tl = c.side,
                            .count = c.count,
                            .present = 3000}),
                     mode, log.Options());
            ASSERT_NE(o.tif, nullptr);
            std::vector<uint8_t> buf(16, 0xEE);
            EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), 16), -1);
            Strings want;
            if (!c.clamp.empty()) want.push_back(c.clamp);
            // A mapped file refuses a tile outside the mapping silently.
            if (mode[1] == 'm')
                want.push_back(std::string("Read error at ") + kNoPosition + ", tile 0; got " +
                               std::to_string(o.Tail()) + " bytes, expected " +
                               std::to_string(c.wanted));
            EXPECT_EQ(log.errors(), want);
            EXPECT_EQ(buf, std::vector<uint8_t>(16, 0));
            EXPECT_EQ(o.tif->tif_curtile, kNone);
            EXPECT_LE(o.tif->tif_rawdatasize, tmsize{1} << 20);
            EXPECT_LE(o.tif->tif_cur_cumulated_mem_alloc, tmsize{4} << 20);
        }
    }
}

TEST(ReadTileClaim, DirectReadTakesTheTileSizeWhateverTheCount) {
    // Unmapped with a buffer for the whole tile, the bytes go straight into
    // it: the stored count plays no part, only the file's end does.
    MessageLog log;
    Opened o(Build({.w = 256, .h = 256, .tw = 256, .tl = 256, .count = 50000000, .present = 3000}),
             "rm");
    ASSERT_NE(o.tif, nullptr);
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), 65536), -1);
    EXPECT_EQ(log.errors(), Strings{std::string("Read error at ") + kNoPosition + "; got " +
                                    std::to_string(o.Tail()) + " bytes, expected 65536"});
    EXPECT_EQ(LastModule(log), "TIFFReadEncodedTile");
    for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(buf[i], Pixel(i)) << i;

    // With a count of 0, the direct read still delivers the tile.
    Opened z(Build({.count = 0}), "rm");
    ASSERT_NE(z.tif, nullptr);
    buf.assign(256, 0);
    EXPECT_EQ(TIFFReadEncodedTile(z.tif, 0, buf.data(), 256), 256);
    EXPECT_EQ(buf[255], Pixel(255));
}

TEST(ReadTileClaim, WholeReadOfAShortFileFailsAsTheBufferedLoad) {
    // The count is the tile size, but only 100 bytes are left in the file.
    // Unmapped, the tile goes straight into the caller's buffer; the failure
    // is the buffered load's.
    for (const char* mode : {"r", "rm"}) {
        SCOPED_TRACE(mode);
        MessageLog log;
        Opened o(Build({.offset = kPastEof - 100}), mode);
        ASSERT_NE(o.tif, nullptr);
        std::vector<uint8_t> buf(256, 0xEE);
        EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), -1), -1);
        EXPECT_EQ(buf, std::vector<uint8_t>(256, 0));
        EXPECT_EQ(o.tif->tif_curtile, kNone);
        if (mode[1] != 'm') {
            EXPECT_TRUE(log.errors().empty());
            continue;
        }
        EXPECT_EQ(log.errors(), Strings{std::string("Read error at ") + kNoPosition +
                                        ", tile 0; got 100 bytes, expected 256"});
        EXPECT_EQ(LastModule(log), "TIFFFillTile");
    }
}

TEST(ReadTile, InvalidByteCountFailsBeforeAnyLoad) {
    struct Case {
        TiffForm form;
        uint64_t count;
        const char* message;
    };
    const Case kCases[] = {
        {kClassic, 0, "0: Invalid tile byte count, tile 0"},
        {kBigTIFF, uint64_t{1} << 63, "9223372036854775808: Invalid tile byte count, tile 0"},
        {kBigTIFF, ~uint64_t{0}, "18446744073709551615: Invalid tile byte count, tile 0"},
    };
    for (const Case& c : kCases) {
        for (const char* mode : {"r", "rm"}) {
            SCOPED_TRACE(std::string(c.message) + " " + mode);
            MessageLog log;
            Opened o(Build({.count = c.count, .form = c.form}), mode);
            ASSERT_NE(o.tif, nullptr);
            std::vector<uint8_t> buf(256, 0xEE);
            EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), -1), -1);
            EXPECT_EQ(log.errors(), Strings{c.message});
            EXPECT_EQ(LastModule(log), "TIFFFillTile");
            EXPECT_EQ(buf, std::vector<uint8_t>(256, 0));
            void* alloc = nullptr;
            EXPECT_EQ(_TIFFReadEncodedTileAndAllocBuffer(o.tif, 0, &alloc, 256, -1), -1);
            EXPECT_EQ(alloc, nullptr);
            EXPECT_EQ(TIFFReadRawTile(o.tif, 0, buf.data(), -1), -1);
        }
    }
}

TEST(ReadTile, OffsetBeyondTheSeekRange) {
    // 2^63 + 8 is no valid file position.
    MessageLog log;
    const auto file = Build({.form = kBigTIFF, .offset = Val((uint64_t{1} << 63) + 8)});
    const std::string seek = std::string("Seek error at ") + kNoPosition + ", tile 0";
    std::vector<uint8_t> buf(256, 0xEE);
    struct Case {
        const char* mode;
        tmsize size;  // -1: through the raw buffer or the mapping
        bool raw;
        std::string message;  // empty: fails silently
        const char* module;
    };
    const Case kCases[] = {
        {"rm", -1, false, seek, "TIFFFillTile"},
        {"rm", 256, false, seek, "TIFFReadEncodedTile"},
        {"rm", -1, true, seek, "TIFFReadRawTile"},
        {"r", -1, false, "", ""},
        {"r", -1, true,
         std::string("Read error at ") + kNoPosition + ", tile 0; got 0 bytes, expected 256",
         "TIFFReadRawTile"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.mode) + (c.raw ? " raw " : " ") + std::to_string(c.size));
        log.Clear();
        Opened o(file, c.mode);
        ASSERT_NE(o.tif, nullptr);
        EXPECT_EQ(c.raw ? TIFFReadRawTile(o.tif, 0, buf.data(), c.size)
                        : TIFFReadEncodedTile(o.tif, 0, buf.data(), c.size),
                  -1);
        EXPECT_EQ(log.errors(), c.message.empty() ? Strings{} : Strings{c.message});
        if (!c.message.empty()) {
            EXPECT_EQ(LastModule(log), c.module);
        }
        EXPECT_EQ(o.tif->tif_curtile, kNone);
    }
}

TEST(ReadTile, CallerRawBufferTooSmall) {
    struct Case {
        const char* mode;
        uint16_t fill;
        bool loads;  // false: "Data buffer too small to hold tile 0"
    };
    const Case kCases[] = {
        {"rm", FILLORDER_MSB2LSB, false},
        // Bits to reverse: the bytes are copied out of the mapping first.
        {"r", FILLORDER_LSB2MSB, false},
        // Used in place from the mapping: the caller's buffer is not needed.
        {"r", FILLORDER_MSB2LSB, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.mode) + " fill " + std::to_string(c.fill));
        MessageLog log;
        // Tile 0 has 256 bytes; tile 1 has a single one.
        TiffBytes b(kLittle, kClassic);
        std::vector<uint8_t> stored(257);
        for (size_t i = 0; i < stored.size(); ++i) stored[i] = Pixel(i);
        const Ref run = b.blob(stored);
        b.ifd()
            .entry(256, kLong, 1, 32)
            .entry(257, kLong, 1, 16)
            .entry(258, kShort, 1, 8)
            .entry(259, kShort, 1, 1)
            .entry(262, kShort, 1, 1)
            .entry(266, kShort, 1, c.fill)
            .entry(322, kLong, 1, 16)
            .entry(323, kLong, 1, 16)
            .entry(324, kLong, 2, run, run + 256)
            .entry(325, kLong, 2, 256, 1);
        Opened o(b.build(), c.mode);
        ASSERT_NE(o.tif, nullptr);
        std::vector<uint8_t> raw(100), buf(256, 0xEE);
        ASSERT_EQ(TIFFReadBufferSetup(o.tif, raw.data(), 100), 1);
        // Tile 1 fits; after the failure below nothing is loaded any more.
        ASSERT_EQ(TIFFReadEncodedTile(o.tif, 1, buf.data(), 1), 1);
        buf.assign(256, 0xEE);
        const auto decoded = [&](size_t i) {
            uint8_t v = stored[i], r = 0;
            if (c.fill == FILLORDER_LSB2MSB)
                for (int bit = 0; bit < 8; ++bit)
                    r = static_cast<uint8_t>(r | (((v >> bit) & 1) << (7 - bit)));
            return c.fill == FILLORDER_LSB2MSB ? r : v;
        };
        if (c.loads) {
            ASSERT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), -1), 256);
            EXPECT_EQ(buf[200], decoded(200));
            EXPECT_TRUE(log.errors().empty());
            continue;
        }
        EXPECT_EQ(TIFFReadEncodedTile(o.tif, 0, buf.data(), -1), -1);
        EXPECT_EQ(log.errors(), Strings{"Data buffer too small to hold tile 0"});
        EXPECT_EQ(LastModule(log), "TIFFFillTile");
        EXPECT_EQ(buf, std::vector<uint8_t>(256, 0));
        EXPECT_EQ(o.tif->tif_curtile, kNone);
        // The caller's buffer stays in use, and holds what fits.
        EXPECT_EQ(o.tif->tif_rawdata, raw.data());
        EXPECT_FALSE(o.tif->tif_flags & TIFF_OWNRAWBUF);
        buf.assign(256, 0xEE);
        ASSERT_EQ(TIFFReadEncodedTile(o.tif, 1, buf.data(), 1), 1);
        EXPECT_EQ(buf[0], decoded(256));
        EXPECT_EQ(raw[0], decoded(256));
    }
}

TEST(ReadTileAllocating, UncompressedTileMustHoldExactlyTheTile) {
    for (const uint64_t count : {200u, 300u}) {
        for (const char* mode : {"r", "rm"}) {
            SCOPED_TRACE(std::to_string(count) + mode);
            MessageLog log;
            Opened o(Build({.count = count, .present = 300}), mode);
            ASSERT_NE(o.tif, nullptr);
            void* buf = nullptr;
            EXPECT_EQ(_TIFFReadEncodedTileAndAllocBuffer(o.tif, 0, &buf, 256, -1), -1);
            EXPECT_EQ(buf, nullptr);
            EXPECT_EQ(log.errors(),
                      Strings{"Invalid tile byte count for tile 0. Expected 256, got " +
                              std::to_string(count)});
            EXPECT_EQ(LastModule(log), "mem.tif");
        }
    }
}

// A stand-in decoder for compression schemes this build may not decode.
int FillDecode(TIFF*, uint8_t* buf, tmsize size, uint16_t) {
    std::memset(buf, 0x5A, static_cast<size_t>(size));
    return 1;
}
int FillInit(TIFF* tif, int) {
    tif->tif_decodetile = FillDecode;
    tif->tif_decodestrip = FillDecode;
    tif->tif_decoderow = FillDecode;
    return 1;
}

class RegisteredCodec {
  public:
    explicit RegisteredCodec(uint16_t scheme)
        : entry_(TIFFRegisterCODEC(scheme, "Fill", FillInit)) {}
    ~RegisteredCodec() { TIFFUnRegisterCODEC(entry_); }
    RegisteredCodec(const RegisteredCodec&) = delete;
    RegisteredCodec& operator=(const RegisteredCodec&) = delete;

  private:
    TIFFCodecEntry* entry_;
};

TEST(ReadTileAllocating, ImplausibleCompressionRatioIsRefusedBeforeAllocating) {
    constexpr uint16_t kPrivate = 60000;
    struct Case {
        uint16_t scheme;
        uint16_t spp, planar;
        uint64_t count;
        tmsize alloc;
        bool refused;  // else the check passes and the allocation is tried
    };
    // 4096 x 4096 tiles of 8-bit samples: 16777216 bytes a plane.  Refused
    // when the count is below the tile size / the scheme's ratio.
    const Case kCases[] = {
        {kPrivate, 1, PLANARCONFIG_CONTIG, 16000, 100000001, true},  // ratio 1000: 16777
        {kPrivate, 1, PLANARCONFIG_CONTIG, 17000, 100000001, false},
        {kPrivate, 1, PLANARCONFIG_CONTIG, 1, 100000000, false},  // small allocation: no check
        {COMPRESSION_ZSTD, 1, PLANARCONFIG_CONTIG, 500, 100000001, true},  // 33000: 508
        {COMPRESSION_ZSTD, 1, PLANARCONFIG_CONTIG, 510, 100000001, false},
        {COMPRESSION_LZMA, 1, PLANARCONFIG_CONTIG, 2300, 100000001, true},  // 7000: 2396
        {COMPRESSION_LZMA, 1, PLANARCONFIG_CONTIG, 2500, 100000001, false},
        // 25000 a sample when contiguous (50331648 / 75000), else 25000.
        {COMPRESSION_JXL, 3, PLANARCONFIG_CONTIG, 600, 100000001, true},
        {COMPRESSION_JXL, 3, PLANARCONFIG_CONTIG, 1000, 100000001, false},
        {COMPRESSION_JXL, 3, PLANARCONFIG_SEPARATE, 600, 100000001, true},
        {COMPRESSION_JXL, 3, PLANARCONFIG_SEPARATE, 1000, 100000001, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.scheme) + " spp " + std::to_string(c.spp) + " planar " +
                     std::to_string(c.planar) + " count " + std::to_string(c.count));
        RegisteredCodec codec(c.scheme);
        MessageLog log;
        TIFFOpenOptionsSetMaxSingleMemAlloc(log.Options(), 64 << 20);
        Opened o(Build({.w = 4096,
                        .h = 4096,
                        .tw = 4096,
                        .tl = 4096,
                        .count = c.count,
                        .present = static_cast<size_t>(c.count),
                        .spp = c.spp,
                        .planar = c.planar,
                        .compression = c.scheme}),
                 "r", log.Options());
        ASSERT_NE(o.tif, nullptr);
        const uint64_t t = static_cast<uint64_t>(o.tif->tif_tilesize);
        void* buf = nullptr;
        EXPECT_EQ(_TIFFReadEncodedTileAndAllocBuffer(o.tif, 0, &buf, c.alloc, -1), -1);
        EXPECT_EQ(buf, nullptr);
        if (c.refused) {
            EXPECT_EQ(
                log.errors(),
                Strings{"Likely invalid tile byte count for tile 0. Uncompressed tile "
                        "size is " +
                        std::to_string(t) + ", compressed one is " + std::to_string(c.count)});
        } else {
            // The allocation itself is what the limit refuses.
            EXPECT_EQ(log.errors().size(), 2u) << ::testing::PrintToString(log.errors());
            EXPECT_TRUE(log.HasError("No space for tile buffer"));
        }
    }
    // Within the limit the stand-in decoder fills the allocated tile.
    RegisteredCodec codec(kPrivate);
    MessageLog log;
    Opened o(Build({.count = 10, .present = 10, .compression = kPrivate}), "rm");
    ASSERT_NE(o.tif, nullptr);
    void* buf = nullptr;
    ASSERT_EQ(_TIFFReadTileAndAllocBuffer(o.tif, &buf, 300, 15, 15, 0, 0), 256);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[255], 0x5A);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[256], 0);  // the rest of the allocation is zeroed
    _TIFFfreeExt(o.tif, buf);
    EXPECT_TRUE(log.errors().empty());
}

TEST(ReadAllocating, AllocationFailureLeavesNoBuffer) {
    for (const char* mode : {"r", "rm"}) {
        SCOPED_TRACE(mode);
        MessageLog log;
        TIFFOpenOptionsSetMaxSingleMemAlloc(log.Options(), 64 << 10);
        Opened t(Build({}), mode, log.Options());
        ASSERT_NE(t.tif, nullptr);
        void* buf = nullptr;
        EXPECT_EQ(_TIFFReadTileAndAllocBuffer(t.tif, &buf, 1 << 20, 0, 0, 0, 0), -1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_TRUE(log.HasError("No space for tile buffer"));

        TiffBytes s(kLittle, kClassic);
        s.image(16, 16, std::vector<uint8_t>(256, 9));
        Opened st(s.build(), mode, log.Options());
        ASSERT_NE(st.tif, nullptr);
        EXPECT_EQ(_TIFFReadEncodedStripAndAllocBuffer(st.tif, 0, &buf, 1 << 20, -1), -1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_TRUE(log.HasError("No space for strip buffer"));
        EXPECT_EQ(LastModule(log), "mem.tif");
    }
}

TEST(ReadTile, RequestsOutsideTheImage) {
    // 40 x 35 pixels in 16 x 16 tiles, two planes: 9 tiles a plane.
    MessageLog log;
    Opened o(Build({.w = 40,
                    .h = 35,
                    .count = 256,
                    .present = 256,
                    .spp = 2,
                    .planar = PLANARCONFIG_SEPARATE}),
             "r");
    ASSERT_NE(o.tif, nullptr);
    TiffBytes s(kLittle, kClassic);
    s.image(4, 4, std::vector<uint8_t>(16, 9));
    Opened striped(s.build(), "r");
    ASSERT_NE(striped.tif, nullptr);

    std::vector<uint8_t> buf(256);
    void* alloc = nullptr;
    struct Case {
        const char* what;
        tmsize result;
        const char* module;
        const char* message;
    };
    const Case kCases[] = {
        {"raw", TIFFReadRawTile(o.tif, 18, buf.data(), -1), "TIFFReadRawTile",
         "18: Tile out of range, max 18"},
        {"alloc", _TIFFReadEncodedTileAndAllocBuffer(o.tif, 18, &alloc, 256, -1),
         "_TIFFReadEncodedTileAndAllocBuffer", "18: Tile out of range, max 18"},
        {"col", _TIFFReadTileAndAllocBuffer(o.tif, &alloc, 256, 40, 0, 0, 0), "mem.tif",
         "40: Col out of range, max 39"},
        {"row", _TIFFReadTileAndAllocBuffer(o.tif, &alloc, 256, 0, 35, 0, 0), "mem.tif",
         "35: Row out of range, max 34"},
        {"depth", _TIFFReadTileAndAllocBuffer(o.tif, &alloc, 256, 0, 0, 1, 0), "mem.tif",
         "1: Depth out of range, max 0"},
        {"sample", TIFFReadTile(o.tif, buf.data(), 0, 0, 0, 2), "mem.tif",
         "2: Sample out of range, max 1"},
        {"striped raw", TIFFReadRawTile(striped.tif, 0, buf.data(), -1), "mem.tif",
         "Can not read tiles from a striped image"},
        {"striped alloc", _TIFFReadTileAndAllocBuffer(striped.tif, &alloc, 256, 0, 0, 0, 0),
         "mem.tif", "Can not read tiles from a striped image"},
        {"striped encoded", _TIFFReadEncodedTileAndAllocBuffer(striped.tif, 0, &alloc, 256, -1),
         "mem.tif", "Can not read tiles from a striped image"},
    };
    ASSERT_EQ(log.messages().size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].what);
        EXPECT_EQ(kCases[i].result, -1);
        EXPECT_EQ(log.messages()[i].module, kCases[i].module);
        EXPECT_EQ(log.messages()[i].text, kCases[i].message);
    }
    EXPECT_EQ(alloc, nullptr);
    // The last tile of the second plane is in range.
    EXPECT_EQ(TIFFReadRawTile(o.tif, 17, buf.data(), -1), 256);
}

}  // namespace
}  // namespace quarvel::test
