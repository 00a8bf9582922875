// TIFF data in C++ streams: the same bytes and pixels as through a file,
// TIFF data after other bytes in a stream, output-only streams, and streams
// that fail or throw.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvelstream.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/posix_files.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

// Three small pages: striped, compressed and tiled, so writing seeks about.
struct PageSpec {
    // The image size in pixels; the last page's 40 x 18 is not a multiple of its 16-pixel tiles.
    uint32_t width, height;
    uint16_t compression;
    uint32_t tile;  // 0: strips of 2 rows
};
// Only the first page is uncompressed; the second uses LZW strips and the third uses Deflate
// tiles.
constexpr PageSpec kPages[] = {
    {7, 5, COMPRESSION_NONE, 0},
    {19, 11, COMPRESSION_LZW, 0},
    {40, 18, COMPRESSION_ADOBE_DEFLATE, 16},
};

// The value wraps modulo 256 through the cast. The page term makes pages differ: page 1 at (2, 3)
// is 6 + 15 + 71 = 92.
uint8_t PixelAt(size_t page, uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(x * 3 + y * 5 + page * 71);
}

// Writes kPages; false at the first failing call.
bool WritePages(TIFF* tif) {
    // Tags are set anew for each page, and TIFFWriteDirectory ends each page so that the next tags
    // go into a new directory.
    for (size_t p = 0; p < std::size(kPages); ++p) {
        const PageSpec& s = kPages[p];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
        if (s.tile) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
            std::vector<uint8_t> tile(size_t{s.tile} * s.tile);
            // A 40 x 18 image with 16-pixel tiles takes 3 x 2 tiles. Each tile buffer is filled
            // completely, including positions beyond the image edge, where PixelAt just continues
            // the pattern.
            for (uint32_t ty = 0; ty < s.height; ty += s.tile)
                for (uint32_t tx = 0; tx < s.width; tx += s.tile) {
                    for (uint32_t y = 0; y < s.tile; ++y)
                        for (uint32_t x = 0; x < s.tile; ++x)
                            tile[y * s.tile + x] = PixelAt(p, tx + x, ty + y);
                    // TIFFWriteTile signals failure with a negative count.
                    if (TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) < 0) return false;
                }
        } else {
            // Two rows per strip turn the 5-row first page into 3 strips, the last of them one row
            // short.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
            std::vector<uint8_t> row(s.width);
            for (uint32_t y = 0; y < s.height; ++y) {
                for (uint32_t x = 0; x < s.width; ++x) row[x] = PixelAt(p, x, y);
                // TIFFWriteScanline returns 1 on success.
                if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) return false;
            }
        }
        if (!TIFFWriteDirectory(tif)) return false;
    }
    return true;
}

// Every strip or tile of every directory, decoded, with the read results.
struct Decoded {
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<tmsize> results;
    uint32_t directories = 0;
};

// Starts at the current directory and walks to the last one. Each strip or tile is decoded into a
// buffer of full chunk size, and the read's return value is kept beside the bytes. A directory
// whose chunk size is 0 contributes no chunks.
Decoded DecodeAll(TIFF* tif) {
    Decoded d;
    do {
        ++d.directories;
        const bool tiled = TIFFIsTiled(tif) != 0;
        const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        const tmsize size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
        for (uint32_t i = 0; i < n && size > 0; ++i) {
            std::vector<uint8_t> buf(static_cast<size_t>(size));
            d.results.push_back(tiled ? TIFFReadEncodedTile(tif, i, buf.data(), size)
                                      : TIFFReadEncodedStrip(tif, i, buf.data(), size));
            d.chunks.push_back(std::move(buf));
        }
    } while (TIFFReadDirectory(tif));
    return d;
}

// Directory counts, per-chunk results and decoded bytes must all match, so a short or failed read
// shows up even when the bytes happen to agree.
void ExpectSamePixels(const Decoded& got, const Decoded& want) {
    EXPECT_EQ(got.directories, want.directories);
    EXPECT_EQ(got.results, want.results);
    EXPECT_TRUE(got.chunks == want.chunks);
}

// The reference: kPages written to a file.
std::string ReferenceFile(const TempDir& tmp) {
    // The returned bytes are what a plain file write produces. On an open failure the string is
    // empty, which callers check. FileStreamAfterPrefix reopens this same reference.tif.
    const std::string path = tmp.Path("reference.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return {};
    EXPECT_TRUE(WritePages(tif));
    TIFFClose(tif);
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

std::string FileText(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

// ---- Writing -------------------------------------------------------------

enum class Kind { kOutputString, kBothWaysString, kOutputFile, kBothWaysFile };

// The stream of one case; Contents() is everything in it once the handle is
// closed.
struct OutputStream {
    // Only the member matching kind is opened and used. The others stay default-constructed and
    // empty.
    Kind kind;
    std::string path;
    std::ostringstream out_string;
    std::stringstream both_string{std::ios::in | std::ios::out};
    std::ofstream out_file;
    std::fstream both_file;

    // File streams are truncated and binary so that the bytes compared are exactly the TIFF's.
    OutputStream(Kind k, std::string p) : kind(k), path(std::move(p)) {
        const auto mode = std::ios::out | std::ios::binary | std::ios::trunc;
        if (kind == Kind::kOutputFile) out_file.open(path, mode);
        if (kind == Kind::kBothWaysFile) both_file.open(path, mode | std::ios::in);
    }
    std::ostream* get() {
        switch (kind) {
            case Kind::kOutputString:
                return &out_string;
            case Kind::kBothWaysString:
                return &both_string;
            case Kind::kOutputFile:
                return &out_file;
            case Kind::kBothWaysFile:
                return &both_file;
        }
        return nullptr;
    }
    // File streams are closed first so that buffered bytes reach the file before it is read back.
    // After Contents, a file kind's stream can no longer be written.
    std::string Contents() {
        switch (kind) {
            case Kind::kOutputString:
                return out_string.str();
            case Kind::kBothWaysString:
                return both_string.str();
            case Kind::kOutputFile:
                out_file.close();
                return FileText(path);
            case Kind::kBothWaysFile:
                both_file.close();
                return FileText(path);
        }
        return {};
    }
};

struct OutputCase {
    const char* name;
    Kind kind;
    // Written to the stream before TIFFStreamOpen, so the TIFF begins at the stream's position at
    // open.
    const char* prefix;  // bytes in the stream before the TIFF
};
constexpr OutputCase kOutputs[] = {
    {"OutputString", Kind::kOutputString, ""},
    {"OutputStringAfterPrefix", Kind::kOutputString, "prefix"},
    {"BothWaysString", Kind::kBothWaysString, ""},
    {"BothWaysStringAfterOddPrefix", Kind::kBothWaysString, "odd"},
    {"OutputFile", Kind::kOutputFile, ""},
    {"BothWaysFileAfterPrefix", Kind::kBothWaysFile, "a prefix"},
};
// Lets gtest print each case by its name.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class StreamOutput : public ::testing::TestWithParam<OutputCase> {};

// Offsets count from the TIFF's first byte, and a second directory is
// linked without reading the first back, so every stream holds the
// prefix followed by exactly the file's bytes.
TEST_P(StreamOutput, MultiPageFileIsTheSameAsWrittenToAFile) {
    const OutputCase& c = GetParam();
    TempDir tmp;
    const std::string reference = ReferenceFile(tmp);
    ASSERT_FALSE(reference.empty());

    OutputStream stream(c.kind, tmp.Path("stream.tif"));
    std::ostream* os = stream.get();
    *os << c.prefix;
    MessageLog log;
    TIFF* tif = TIFFStreamOpen("stream.tif", os);
    ASSERT_NE(tif, nullptr);
    EXPECT_STREQ(TIFFFileName(tif), "stream.tif");
    EXPECT_TRUE(WritePages(tif));
    TIFFClose(tif);
    // The failure message, and with it front(), is evaluated only when the check fails, so it
    // never reads an empty log.
    EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
    EXPECT_TRUE(os->good());
    const std::string got = stream.Contents();
    // The prefix must come through untouched, and everything after it must equal the reference
    // byte for byte.
    ASSERT_EQ(got.substr(0, std::strlen(c.prefix)), c.prefix);
    EXPECT_TRUE(got.substr(std::strlen(c.prefix)) == reference)
        << "sizes " << got.size() << " " << reference.size();
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamOutput, ::testing::ValuesIn(kOutputs),
                         [](const auto& c) { return std::string(c.param.name); });

// The client procedures of an output stream with a prefix, seen as the
// library sees them: positions relative to the TIFF's start.
TEST(StreamOutputProcedures, PositionsCountFromTheStartAndGapsAreZeros) {
    // The five prefix bytes come before the TIFF, so TIFF offset 0 is stream offset 5.
    std::ostringstream os;
    os << "12345";
    TIFF* tif = TIFFStreamOpen("p.tif", &os);
    ASSERT_NE(tif, nullptr);
    thandle h = TIFFClientdata(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const TIFFSizeProc size = TIFFGetSizeProc(tif);
    const TIFFReadWriteProc write = TIFFGetWriteProc(tif);
    // Right after open, the stream holds the 8-byte header.
    EXPECT_EQ(size(h), 8u);  // the header
    EXPECT_EQ(seek(h, 0, SEEK_END), 8u);
    EXPECT_EQ(seek(h, 3, SEEK_SET), 3u);
    EXPECT_EQ(seek(h, 2, SEEK_CUR), 5u);
    // -1 cast to toff with SEEK_CUR moves back by one, from 5 to 4.
    EXPECT_EQ(seek(h, static_cast<toff>(-1), SEEK_CUR), 4u);
    EXPECT_EQ(size(h), 8u);
    EXPECT_EQ(seek(h, 0, SEEK_CUR), 4u) << "size moved the position";
    // Before the TIFF's start: refused, the stream stays usable.
    EXPECT_EQ(seek(h, static_cast<toff>(-5), SEEK_CUR), ~toff{0});
    EXPECT_EQ(seek(h, static_cast<toff>(INT64_MAX), SEEK_SET), ~toff{0});
    // Past the end of a string stream: the gap reads as zeros.
    EXPECT_EQ(seek(h, 12, SEEK_SET), 12u);
    char x = 'x';
    EXPECT_EQ(write(h, &x, 1), 1);
    EXPECT_EQ(size(h), 13u);
    const std::string s = os.str();
    TIFFClose(tif);
    ASSERT_EQ(s.size(), 18u);
    // "II" is the little-endian byte-order mark at the start of the TIFF header.
    EXPECT_EQ(s.substr(0, 7), std::string("12345II"));
    EXPECT_EQ(s.substr(13, 4), std::string(4, '\0'));
    EXPECT_EQ(s[17], 'x');
}

// A stream that is also readable serves the read-backs of rewriting; an
// output-only one fails them cleanly.
TEST(StreamOutput, RewritingNeedsAReadableStream) {
    struct Case {
        Kind kind;
        bool readable;
    };
    // The same pages go to a stream that can be read back and to one that cannot.
    for (const Case c : {Case{Kind::kBothWaysString, true}, Case{Kind::kOutputString, false}}) {
        SCOPED_TRACE(c.readable);
        TempDir tmp;
        // The path is never opened for these string kinds.
        OutputStream stream(c.kind, tmp.Path("unused.tif"));
        *stream.get() << "pre";
        MessageLog log;
        TIFF* tif = TIFFStreamOpen("rw.tif", stream.get());
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(WritePages(tif));
        // Moving to directory 1 has to read the file back, so on an output-only stream it returns
        // 0 and logs an error.
        ASSERT_EQ(TIFFSetDirectory(tif, 1), c.readable ? 1 : 0);
        if (c.readable) {
            uint32_t width = 0;
            ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
            EXPECT_EQ(width, kPages[1].width);
            // A longer directory no longer fits: it moves to the end.
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "a name longer than four bytes"), 1);
            EXPECT_EQ(TIFFRewriteDirectory(tif), 1);
            EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
        } else {
            EXPECT_FALSE(log.errors().empty());
        }
        TIFFClose(tif);
        if (!c.readable) continue;
        std::istringstream in(stream.Contents());
        // Skips the 3-byte "pre" so the reader starts at the TIFF header.
        in.seekg(3);
        tif = TIFFStreamOpen("rw.tif", &in);
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
        const char* artist = nullptr;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &artist), 1);
        EXPECT_STREQ(artist, "a name longer than four bytes");
        // The rewritten directory replaces the old one rather than adding another, so the count is
        // still three.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), std::size(kPages));
        TIFFClose(tif);
    }
}

// ---- Reading -------------------------------------------------------------

// Every file of the independent corpus, read from a string stream (also one
// where the TIFF follows other bytes), decodes as from the file.
class StreamInputCorpus : public ::testing::TestWithParam<Generator> {};

TEST_P(StreamInputCorpus, SamePixelsAsFromTheFile) {
    const Generator g = GetParam();
    const std::string why = g == Generator::kJava ? JavaUnavailable() : TifffileUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string err;
    // No case list is passed, so the writer's default corpus is used, and it must hold at least
    // ten files.
    const auto dir = GenerateCached(g, 20240607, {}, &err);
    ASSERT_TRUE(dir) << err;
    const std::vector<fs::path> fixtures = ListFixtures(*dir);
    ASSERT_GE(fixtures.size(), 10u);
    for (const fs::path& txt : fixtures) {
        Fixture fx;
        ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
        SCOPED_TRACE(fx.tif.string());
        MessageLog log;
        TIFF* tif = TIFFOpen(fx.tif.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const Decoded want = DecodeAll(tif);
        TIFFClose(tif);
        // Each decoded directory corresponds to one page listed in the fixture.
        EXPECT_EQ(want.directories, fx.pages.size());
        // With and without leading bytes, reading starts at the stream's position when it is
        // opened, which is set here to just past the prefix.
        for (const std::string prefix : {"", "leading bytes"}) {
            std::istringstream in(prefix + FileText(fx.tif.string()));
            in.seekg(static_cast<std::streamoff>(prefix.size()));
            tif = TIFFStreamOpen(fx.tif.c_str(), &in);
            ASSERT_NE(tif, nullptr);
            ExpectSamePixels(DecodeAll(tif), want);
            TIFFClose(tif);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, StreamInputCorpus,
                         ::testing::Values(Generator::kJava, Generator::kTifffile),
                         [](const auto& i) {
                             return std::string(i.param == Generator::kJava ? "Java" : "Tifffile");
                         });

// Our own multi-page file from a file stream that starts mid-file.
TEST(StreamInput, FileStreamAfterPrefix) {
    TempDir tmp;
    const std::string reference = ReferenceFile(tmp);
    const std::string path = tmp.Path("prefixed.tif");
    // The temporary stream is destroyed at the end of this statement, which flushes the 7-byte
    // prefix and the reference to disk before the file is read.
    std::ofstream(path, std::ios::binary) << "0123456" << reference;
    TIFF* tif = TIFFOpen(tmp.Path("reference.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const Decoded want = DecodeAll(tif);
    TIFFClose(tif);
    EXPECT_EQ(want.directories, std::size(kPages));

    std::ifstream in(path, std::ios::binary);
    // Skips "0123456" so the TIFF starts where the stream is positioned.
    in.seekg(7);
    tif = TIFFStreamOpen("prefixed.tif", &in);
    ASSERT_NE(tif, nullptr);
    ExpectSamePixels(DecodeAll(tif), want);
    TIFFClose(tif);
    // TIFFClose leaves the caller's stream open.
    EXPECT_TRUE(in.is_open());
}

// Reading past the end gives the count read, and the stream goes on.
TEST(StreamInputProcedures, ShortReadThenSeekAndReadAgain) {
    TempDir tmp;
    const std::string reference = ReferenceFile(tmp);
    // The two bytes "ab" come before the TIFF, so positions and sizes below exclude them.
    std::istringstream good("ab" + reference);
    good.seekg(2);
    TIFF* tif = TIFFStreamOpen("good.tif", &good);
    ASSERT_NE(tif, nullptr);
    thandle h = TIFFClientdata(tif);
    const TIFFReadWriteProc read = TIFFGetReadProc(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const TIFFSizeProc size = TIFFGetSizeProc(tif);
    EXPECT_EQ(size(h), reference.size());
    ASSERT_EQ(seek(h, reference.size() - 3, SEEK_SET), reference.size() - 3);
    char buf[8] = {};
    // Asking for 8 bytes 3 bytes before the end returns 3.
    EXPECT_EQ(read(h, buf, 8), 3);
    EXPECT_EQ(std::memcmp(buf, reference.data() + reference.size() - 3, 3), 0);
    // After the short read, a seek back to 0 still works, and the next read returns the
    // little-endian header "II*\0".
    EXPECT_EQ(seek(h, 0, SEEK_SET), 0u);
    EXPECT_EQ(read(h, buf, 4), 4);
    EXPECT_EQ(std::memcmp(buf, "II*\0", 4), 0);
    EXPECT_EQ(seek(h, 0, SEEK_END), reference.size());
    EXPECT_EQ(seek(h, static_cast<toff>(-1), SEEK_SET), ~toff{0});
    // Writing through a handle on an input stream returns 0.
    EXPECT_EQ(TIFFGetWriteProc(tif)(h, buf, 4), 0);
    TIFFClose(tif);
}

// ---- Failing streams ----------------------------------------------------

// A string buffer that throws once `budget` more bytes have been written or
// read, and counts the flushes asked of it.
class ThrowingBuf : public std::stringbuf {
  public:
    explicit ThrowingBuf(std::string s = {}) : std::stringbuf(std::move(s)) {}
    // A budget of -1 means no limit. Counting starts from the value set on the buffer.
    int64_t write_budget = -1;  // -1: no limit
    int64_t read_budget = -1;
    int syncs = 0;

  protected:
    // Bulk writes are charged their full length before any byte is stored, so a write that would
    // go over the budget stores nothing.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        Spend(&write_budget, n);
        return std::stringbuf::xsputn(s, n);
    }
    // A single character written through overflow costs one byte of budget.
    int_type overflow(int_type c) override {
        Spend(&write_budget, 1);
        return std::stringbuf::overflow(c);
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        Spend(&read_budget, n);
        return std::stringbuf::xsgetn(s, n);
    }
    // Counts flushes so the tests can check that the adaptor never asks for one.
    int sync() override {
        ++syncs;
        return std::stringbuf::sync();
    }

  private:
    // Throws when the request exceeds what is left. For example, with a budget of 4, a 4-byte
    // request leaves 0, and any later request of one byte or more throws.
    static void Spend(int64_t* budget, std::streamsize n) {
        if (*budget < 0) return;
        if (n > *budget) throw std::runtime_error("buffer gave up");
        *budget -= n;
    }
};

TEST(StreamFailure, ThrowingWritesFailTheCallWithAMessage) {
    struct Case {
        const char* name;
        int64_t budget;
        std::ios::iostate exceptions;
        bool opens;
    };
    // A budget of 0 makes the header write throw, so open fails. A budget of 300 lets the header
    // through and fails a later data write. The badbit cases make the ostream rethrow the buffer's
    // exception, so the adaptor has to handle both a thrown exception and a silently failed
    // stream.
    constexpr Case kCases[] = {
        {"header", 0, std::ios::goodbit, false},
        {"headerRethrown", 0, std::ios::badbit, false},
        {"data", 300, std::ios::goodbit, true},
        {"dataRethrown", 300, std::ios::badbit | std::ios::failbit, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ThrowingBuf buf;
        buf.write_budget = c.budget;
        std::ostream os(&buf);
        os.exceptions(c.exceptions);
        MessageLog log;
        TIFF* tif = TIFFStreamOpen("throw.tif", &os);
        ASSERT_EQ(tif != nullptr, c.opens);
        if (tif != nullptr) {
            EXPECT_FALSE(WritePages(tif));
            TIFFClose(tif);
        }
        EXPECT_FALSE(log.errors().empty());
        // Even when a write fails, the adaptor must not flush the caller's stream.
        EXPECT_EQ(buf.syncs, 0) << "the adaptor flushed the stream";
    }
}

TEST(StreamFailure, ThrowingOrFailedReadsFailTheOpen) {
    TempDir tmp;
    const std::string reference = ReferenceFile(tmp);
    struct Case {
        const char* name;
        std::string bytes;
        int64_t budget;
        std::ios::iostate exceptions;
    };
    // The cases are: an empty stream, with and without exceptions on end of file; a reference cut
    // to 30 bytes; and a buffer that throws after 4 bytes are read, with the exception either
    // swallowed or rethrown by the istream.
    const Case kCases[] = {
        {"empty", "", -1, std::ios::goodbit},
        {"emptyThrowsOnEof", "", -1, std::ios::failbit | std::ios::eofbit},
        {"truncatedThrowsOnEof", reference.substr(0, 30), -1, std::ios::failbit},
        {"bufferThrows", reference, 4, std::ios::goodbit},
        {"bufferThrowsRethrown", reference, 4, std::ios::badbit},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ThrowingBuf buf(c.bytes);
        buf.read_budget = c.budget;
        std::istream is(&buf);
        is.exceptions(c.exceptions);
        MessageLog log;
        // Every case must refuse the open and log an error, never let an exception escape.
        EXPECT_EQ(TIFFStreamOpen("bad.tif", &is), nullptr);
        EXPECT_FALSE(log.errors().empty());
    }
}

TEST(StreamFailure, UnusableStreamsAreRefused) {
    MessageLog log;
    std::ostringstream failed;
    // A stream already in a failed state cannot take the header, so open fails with the header
    // error.
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(TIFFStreamOpen("failed.tif", &failed), nullptr);
    EXPECT_TRUE(log.HasError("Error writing TIFF header"));
    // A null stream of either direction is refused, with a "No stream" error.
    EXPECT_EQ(TIFFStreamOpen("null.tif", static_cast<std::ostream*>(nullptr)), nullptr);
    EXPECT_EQ(TIFFStreamOpen("null.tif", static_cast<std::istream*>(nullptr)), nullptr);
    EXPECT_TRUE(log.HasError("null.tif: No stream"));
}

}  // namespace
}  // namespace quarvel::test
