// Reading directories without a mapping: one larger read serves the IFD, the
// out-of-line values after it and often the next IFDs, and the library's own
// descriptor procedures read at a position.  Whatever the path, a walk must
// see exactly what the mapped walk sees, messages included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

// Every directory of the chain in a line: a few tags of several types,
// inline and out of line, the strip arrays and every message.
std::string Walk(TIFF* tif, MessageLog& log) {
    std::string s;
    if (tif) {
        do {
            uint32_t width = 0;
            float xres = 0;
            const char* desc = nullptr;
            uint64_t* offsets = nullptr;
            uint16_t* colormap[3] = {};
            s += "dir " + std::to_string(TIFFCurrentDirectory(tif));
            if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width)) s += " w" + std::to_string(width);
            if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres)) s += " x" + std::to_string(xres);
            if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc)) s += " d" + std::string(desc);
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &colormap[0], &colormap[1], &colormap[2]))
                s += " c" + std::to_string(colormap[2][255]);
            if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && offsets)
                for (uint32_t i = 0; i < TIFFNumberOfStrips(tif); ++i)
                    s += " o" + std::to_string(offsets[i]);
            s += "\n";
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
    } else {
        s += "no handle\n";
    }
    for (const Message& m : log.messages())
        s += (m.error ? "E " : "W ") + m.module + ": " + m.text + "\n";
    return s;
}

// The walk of bytes in memory ("r" maps them, "rm" reads them).
std::string WalkMemory(const std::vector<uint8_t>& bytes, const char* mode) {
    MessageLog log;
    MemFile file(bytes);
    return Walk(file.Open(mode, log.Options()), log);
}

// The walk of the same bytes in a real file through the descriptor procedures.
std::string WalkFile(const std::vector<uint8_t>& bytes, const char* mode) {
    char path[] = "/tmp/quarvel-unmapped-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no file";
    const bool written = bytes.empty() || write(fd, bytes.data(), bytes.size()) ==
                                              static_cast<ssize_t>(bytes.size());
    unlink(path);
    if (!written || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return "short write";
    }
    MessageLog log;
    TIFF* tif = TIFFFdOpenExt(fd, "mem.tif", mode, log.Options());
    if (!tif) close(fd);
    return Walk(tif, log);
}

// A chain of n one-strip images with a resolution (out of line), a
// description and, every third, a colour map (1536 bytes out of line).
TiffBytes Chain(ByteOrder order, TiffForm form, uint32_t n) {
    TiffBytes b(order, form);
    const Ref pixels = b.blob(std::vector<uint8_t>(64, 7));
    for (uint32_t d = 0; d < n; ++d) {
        b.ifd()
            .entry(256, kLong, 1, d + 1)
            .entry(257, kLong, 1, 1)
            .entry(258, kShort, 1, 8)
            .entry(262, kShort, 1, d % 3 == 0 ? 3 : 1)
            .entry(273, kLong, 1, pixels)
            .entry(278, kLong, 1, 1)
            .entry(279, kLong, 1, d + 1)
            .entry(282, kRational, 1, 72 + d, 1)
            .ascii(270, "image number " + std::to_string(d));
        if (d % 3 == 0) {
            std::vector<Val> map;
            for (uint32_t i = 0; i < 768; ++i) map.emplace_back(i * 85 + d);
            b.entry(320, kShort, 768, map);
        }
        b.sortEntries();
    }
    return b;
}

std::vector<uint8_t> Fixture(int which) {
    switch (which) {
        case 0:
            return Chain(kLittle, kClassic, 40).build();
        case 1:
            return Chain(kBig, kBigTIFF, 25).build();
        case 2: {  // values far after their IFD, beyond any read-ahead
            TiffBytes b = Chain(kLittle, kClassic, 2);
            b.ifd().entry(256, kLong, 1, 3).entry(257, kLong, 1, 1).entry(258, kShort, 1, 8);
            b.entry(273, kLong, 1, b.blob(std::vector<uint8_t>(3, 1))).entry(279, kLong, 1, 3);
            b.entry(282, kRational, 1, 300, 1).dataAt(70000);
            b.ascii(270, std::string(5000, 'z'));
            return b.build();
        }
        case 3:  // IFDs larger than the read-ahead, and than the whole window
        case 6: {
            TiffBytes b = Chain(kLittle, kClassic, 1);
            b.ifd().entry(256, kLong, 1, 2).entry(257, kLong, 1, 1).entry(258, kShort, 1, 8);
            b.entry(273, kLong, 1, 8).entry(279, kLong, 1, 2).entry(282, kRational, 1, 5, 2);
            const uint16_t extra = which == 3 ? 250 : 400;
            for (uint16_t t = 0; t < extra; ++t)
                b.entry(static_cast<uint16_t>(40000 + t), kShort, 1, t);
            b.sortEntries();
            b.image(2, 2, {1, 2, 3, 4});
            return b.build();
        }
        case 4: {  // the last IFD's entries run past the end of the file
            const std::vector<uint8_t> full = Chain(kLittle, kClassic, 3).build();
            return {full.begin(), full.end() - 40};
        }
        case 5: {  // the last IFD's next offset is cut
            TiffBytes b = Chain(kBig, kClassic, 2);
            b.ifd().entry(256, kLong, 1, 5).entry(257, kLong, 1, 1).entry(273, kLong, 1, 8);
            b.entry(279, kLong, 1, 5);
            const std::vector<uint8_t> full = b.build();
            return {full.begin(), full.end() - 2};
        }
        default:
            return {};
    }
}

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"classic chain", Fixture(0)},         {"BigTIFF big-endian chain", Fixture(1)},
        {"values far away", Fixture(2)},       {"IFD beyond the read-ahead", Fixture(3)},
        {"IFD beyond the window", Fixture(6)}, {"IFD cut by the end", Fixture(4)},
        {"next offset cut", Fixture(5)},
    };
    TiffBytes past = Chain(kLittle, kBigTIFF, 2);
    past.next(uint64_t{1} << 40);
    cases.push_back({"next IFD past the end", past.build()});
    TiffBytes huge = Chain(kLittle, kBigTIFF, 1);
    huge.next(uint64_t{0x8000000000000010});
    cases.push_back({"next IFD beyond any position", huge.build()});
    TiffBytes zero = Chain(kLittle, kClassic, 1);
    zero.ifd().entryCount(0);
    cases.push_back({"empty IFD", zero.build()});
    return cases;
}

// The directory lines of a walk, without the messages (the mapped and
// unmapped paths word some failures differently).
std::string Values(const std::string& walk) {
    std::string s;
    for (size_t at = 0; at < walk.size();) {
        const size_t end = walk.find('\n', at);
        const std::string line = walk.substr(at, end - at + 1);
        if (line.rfind("dir ", 0) == 0) s += line;
        at = end == std::string::npos ? walk.size() : end + 1;
    }
    return s;
}

// An update handle reads every value where it lies, one exact read each, as
// unmapped reading always did: the reference for the read-ahead, through the
// client procedures and through positioned reads.  The mapped walk sees the
// same values.
TEST(UnmappedRead, WalksAsExactReadsDo) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string exact = WalkMemory(c.bytes, "r+m");
        EXPECT_EQ(WalkMemory(c.bytes, "rm"), exact);
        EXPECT_EQ(WalkFile(c.bytes, "rm"), exact);
        EXPECT_EQ(WalkFile(c.bytes, "r+m"), exact);
        EXPECT_EQ(Values(WalkMemory(c.bytes, "r")), Values(exact));
        EXPECT_EQ(Values(WalkFile(c.bytes, "r")), Values(exact));
    }
}

// Update handles never keep directory bytes: a value rewritten through the
// handle is read back as written.
TEST(UnmappedRead, UpdateHandleRereadsTheFile) {
    MemFile file(Chain(kLittle, kClassic, 3).build());
    TIFF* tif = file.Open("r+m");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(TIFFSetDirectory(tif, 1));
    ASSERT_TRUE(TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "changed"));
    ASSERT_TRUE(TIFFRewriteDirectory(tif));
    ASSERT_TRUE(TIFFSetDirectory(tif, 0));
    ASSERT_TRUE(TIFFSetDirectory(tif, 1));
    const char* desc = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc));
    EXPECT_STREQ(desc, "changed");
    TIFFClose(tif);
}

// The read-ahead serves a run of small directories: far fewer trips to the
// client procedures than directories.
TEST(UnmappedRead, SmallDirectoriesShareReads) {
    MemFile file(Chain(kLittle, kClassic, 40).build());
    TIFF* tif = file.Open("rm");
    ASSERT_NE(tif, nullptr);
    int dirs = 1;
    while (TIFFReadDirectory(tif)) ++dirs;
    EXPECT_EQ(dirs, 40);
    EXPECT_LT(file.seek_calls, 20);
    TIFFClose(tif);
}

}  // namespace
}  // namespace quarvel::test
