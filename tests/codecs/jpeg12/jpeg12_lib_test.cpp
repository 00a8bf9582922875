// The 12-bit libjpeg of scripts/build-jpeg12.sh with its renamed symbols,
// linked into one program beside the system 8-bit libjpeg: 12-bit round trips,
// its error handling, both libraries called side by side, and the 12-bit
// build's own command-line tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

// The rename header goes first, so the declarations get the prefixed names too.
#include "quarvel_jpeg12_rename.h"
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codecs/jpeg12/jpeg8_side.h"
#include "support/posix_files.h"

static_assert(BITS_IN_JSAMPLE == 12, "the 12-bit jpeglib.h must come before the system one");
static_assert(sizeof(JSAMPLE) == 2);

namespace quarvel::test {
namespace {

// Lives in the caller's frame, so what libjpeg writes survives the longjmp.
struct Session {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    unsigned char* out;  // encoded stream (jpeg_mem_dest, malloc)
    unsigned long out_size;
    JSAMPLE* samples;  // decoded samples (malloc)
    size_t sample_count;
    int precision;
    JDIMENSION width, height;
    int components;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
    auto* session = reinterpret_cast<Session*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, session->message);
    std::longjmp(session->jump, 1);
}

bool Encode(Session* s, JDIMENSION width, JDIMENSION height, const uint16_t* samples, int quality) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&s->mgr);
    s->mgr.error_exit = OnError;
    if (setjmp(s->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &s->out, &s->out_size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPLE is short here; the library only reads the row.
        auto* row = reinterpret_cast<JSAMPLE*>(
            const_cast<uint16_t*>(samples + size_t{cinfo.next_scanline} * width));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool Decode(Session* s, const uint8_t* data, size_t size) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&s->mgr);
    s->mgr.error_exit = OnError;
    if (setjmp(s->jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    s->precision = cinfo.data_precision;
    jpeg_start_decompress(&cinfo);
    s->width = cinfo.output_width;
    s->height = cinfo.output_height;
    s->components = cinfo.output_components;
    const size_t row_size = size_t{cinfo.output_width} * static_cast<size_t>(s->components);
    s->sample_count = row_size * cinfo.output_height;
    s->samples = static_cast<JSAMPLE*>(std::malloc(s->sample_count * sizeof(JSAMPLE)));
    if (s->samples == nullptr) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = s->samples + cinfo.output_scanline * row_size;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

struct Encoded {
    bool ok;
    std::vector<uint8_t> bytes;
    std::string message;
};

Encoded Encode12(JDIMENSION width, JDIMENSION height, const std::vector<uint16_t>& samples,
                 int quality = 100) {
    Session s{};
    Encoded result{Encode(&s, width, height, samples.data(), quality), {}, {}};
    if (result.ok) result.bytes.assign(s.out, s.out + s.out_size);
    std::free(s.out);
    result.message = result.ok ? "" : s.message;
    return result;
}

struct Decoded {
    bool ok;
    int precision;
    JDIMENSION width, height;
    int components;
    std::vector<uint16_t> samples;
    std::string message;
};

Decoded Decode12(const std::vector<uint8_t>& bytes) {
    Session s{};
    Decoded result{Decode(&s, bytes.data(), bytes.size()), 0, 0, 0, 0, {}, {}};
    if (result.ok) {
        result.precision = s.precision;
        result.width = s.width;
        result.height = s.height;
        result.components = s.components;
        for (size_t i = 0; i < s.sample_count; ++i) {
            result.samples.push_back(static_cast<uint16_t>(s.samples[i]));
        }
    }
    std::free(s.samples);
    result.message = result.ok ? "" : s.message;
    return result;
}

// A diagonal ramp over the whole 12-bit range with a coarse checker on top.
std::vector<uint16_t> Ramp12(JDIMENSION width, JDIMENSION height) {
    std::vector<uint16_t> samples;
    const uint32_t span = std::max<uint32_t>(width + height - 2, 1);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t v = (x + y) * 3800 / span;
            if (((x / 8) + (y / 8)) % 2 != 0) v += 295;
            samples.push_back(static_cast<uint16_t>(v));
        }
    }
    return samples;
}

int MaxDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
    }
    return worst;
}

TEST(Jpeg12Lib, RoundTripKeepsTwelveBitSamples) {
    struct Case {
        JDIMENSION width, height;
        const char* content;
    };
    const Case cases[] = {
        {1, 1, "ramp"},   {8, 8, "ramp"},      {33, 17, "ramp"},
        {300, 2, "ramp"}, {16, 16, "maximum"}, {9, 3, "zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.content);
        std::vector<uint16_t> samples = Ramp12(c.width, c.height);
        if (std::string(c.content) == "maximum") std::fill(samples.begin(), samples.end(), 4095);
        if (std::string(c.content) == "zero") std::fill(samples.begin(), samples.end(), 0);

        const Encoded jpeg = Encode12(c.width, c.height, samples);
        ASSERT_TRUE(jpeg.ok) << jpeg.message;
        const Decoded back = Decode12(jpeg.bytes);
        ASSERT_TRUE(back.ok) << back.message;
        EXPECT_EQ(back.precision, 12);
        EXPECT_EQ(back.width, c.width);
        EXPECT_EQ(back.height, c.height);
        EXPECT_EQ(back.components, 1);
        ASSERT_EQ(back.samples.size(), samples.size());
        // Quality 100 keeps a 12-bit image within a few levels; an 8-bit path
        // would lose everything above 255.
        EXPECT_LE(MaxDifference(back.samples, samples), 8);
    }
}

constexpr uint8_t kSof1[] = {0xFF, 0xC1};

TEST(Jpeg12Lib, LibraryFailuresComeBackThroughTheErrorManager) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const std::vector<uint8_t> good = Encode12(16, 16, Ramp12(16, 16)).bytes;
    ASSERT_GT(good.size(), 20U);
    // The frame header (SOF1: 12-bit data is extended sequential) with its
    // precision byte set to 16.
    std::vector<uint8_t> precision16 = good;
    auto sof =
        std::search(precision16.begin(), precision16.end(), std::begin(kSof1), std::end(kSof1));
    ASSERT_LT(sof + 4, precision16.end());
    ASSERT_EQ(sof[4], 12);
    sof[4] = 16;
    const Case cases[] = {
        {"empty", {}, "Empty input file"},
        {"not a JPEG stream",
         {'I', 'I', 42, 0, 8, 0, 0, 0},
         "Not a JPEG file: starts with 0x49 0x49"},
        {"precision 16", precision16, "Unsupported JPEG data precision 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded back = Decode12(c.bytes);
        EXPECT_FALSE(back.ok);
        EXPECT_EQ(back.message, c.message);
    }

    const Encoded bad_size = Encode12(0, 4, {});
    EXPECT_FALSE(bad_size.ok);
    EXPECT_EQ(bad_size.message, "Empty JPEG image (DNL not supported)");
}

// Each library must run its own code: were the symbols not renamed, the first
// definition would serve both, and one side would see the other's precision.
TEST(Jpeg12Lib, BothLibrariesWorkInOneProgram) {
    std::vector<uint8_t> samples8;
    for (int i = 0; i < 24 * 10; ++i) samples8.push_back(static_cast<uint8_t>(i * 7 % 251));
    std::vector<uint8_t> jpeg8;
    std::string message;
    ASSERT_TRUE(Jpeg8Encode(24, 10, samples8, jpeg8, message)) << message;

    const Encoded jpeg12 = Encode12(24, 10, Ramp12(24, 10));
    ASSERT_TRUE(jpeg12.ok) << jpeg12.message;

    std::vector<uint8_t> back8;
    ASSERT_TRUE(Jpeg8Decode(jpeg8, back8, message)) << message;
    EXPECT_EQ(back8.size(), samples8.size());
    const Decoded back12 = Decode12(jpeg12.bytes);
    ASSERT_TRUE(back12.ok) << back12.message;
    EXPECT_EQ(back12.precision, 12);

    EXPECT_FALSE(Jpeg8Decode(jpeg12.bytes, back8, message));
    EXPECT_EQ(message, "Unsupported JPEG data precision 12");
    const Decoded cross = Decode12(jpeg8);
    EXPECT_FALSE(cross.ok);
    EXPECT_EQ(cross.message, "Unsupported JPEG data precision 8");
}

// ---- The 12-bit build's tools, which tests of the codec use ------------------

// A binary PGM with two big-endian bytes per sample, as the 12-bit tools read
// and write it.
std::vector<uint8_t> Pgm16(JDIMENSION width, JDIMENSION height,
                           const std::vector<uint16_t>& samples) {
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n4095\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (uint16_t v : samples) {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return bytes;
}

// The samples of such a PGM, or nothing when its header is not the expected one.
std::vector<uint16_t> ReadPgm16(const std::vector<uint8_t>& bytes, JDIMENSION width,
                                JDIMENSION height) {
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n4095\n";
    if (bytes.size() != header.size() + size_t{width} * height * 2 ||
        !std::equal(header.begin(), header.end(), bytes.begin())) {
        return {};
    }
    std::vector<uint16_t> samples;
    for (size_t i = header.size(); i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    }
    return samples;
}

int RunTool(const std::string& command) { return std::system((command + " 2>&1").c_str()); }

TEST(Jpeg12Lib, ToolsOfTheTwelveBitBuildAgreeWithTheLibrary) {
    TempDir dir;
    const JDIMENSION width = 40, height = 21;
    const std::vector<uint16_t> samples = Ramp12(width, height);

    // cjpeg12 writes a stream the linked library reads as 12-bit data.
    const std::string pgm = dir.Write("in.pgm", Pgm16(width, height, samples));
    ASSERT_EQ(RunTool(std::string(QUARVEL_CJPEG12) + " -grayscale -quality 100 -outfile " +
                      dir.Path("tool.jpg") + " " + pgm),
              0);
    const Decoded from_tool = Decode12(ReadFileBytes(dir.Path("tool.jpg")));
    ASSERT_TRUE(from_tool.ok) << from_tool.message;
    EXPECT_EQ(from_tool.precision, 12);
    EXPECT_LE(MaxDifference(from_tool.samples, samples), 8);

    // djpeg12 decodes the library's stream to the very samples the library gets.
    const Encoded jpeg = Encode12(width, height, samples, 90);
    ASSERT_TRUE(jpeg.ok) << jpeg.message;
    const std::string jpg = dir.Write("lib.jpg", jpeg.bytes);
    ASSERT_EQ(
        RunTool(std::string(QUARVEL_DJPEG12) + " -pnm -outfile " + dir.Path("out.pgm") + " " + jpg),
        0);
    const std::vector<uint16_t> from_djpeg =
        ReadPgm16(ReadFileBytes(dir.Path("out.pgm")), width, height);
    ASSERT_EQ(from_djpeg.size(), samples.size());
    const Decoded back = Decode12(jpeg.bytes);
    ASSERT_TRUE(back.ok) << back.message;
    EXPECT_EQ(from_djpeg, back.samples);
}

}  // namespace
}  // namespace quarvel::test
