// Tag queries with defaults, the tag extender and client information.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "core/handle.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// Each test gets a fresh writable in-memory handle with allocation accounting switched on:
// tmsize{16} << 20 caps the handle at 16 × 1,048,576 = 16,777,216 bytes, and the handle counts
// every directory allocation against that cap.
struct DefaultsFixture : ::testing::Test {
    MessageLog log;
    MemFile file;
    TIFF* tif = nullptr;

    // The log is cleared after opening, so each test sees only the messages that its own calls
    // produce.
    void SetUp() override {
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), tmsize{16} << 20);
        tif = file.Open("w", log.Options());
        ASSERT_NE(tif, nullptr);
        log.Clear();
    }
    void TearDown() override {
        // Resetting the directory first drops whatever the test set. After the close, any message
        // naming the cumulated-allocation counter is reported as a failure, so accounted memory
        // that the directory did not give back fails the test.
        TIFFCreateDirectory(tif);  // nothing left to write at close
        TIFFClose(tif);
        for (const Message& m : log.messages())
            EXPECT_EQ(m.text.find("tif_cur_cumulated_mem_alloc"), std::string::npos) << m.text;
    }
};

// In a new directory TIFFGetField returns 0 for tags never set, while TIFFGetFieldDefaulted fills
// in each tag's default and returns 1. RowsPerStrip's default, 0xFFFFFFFF, is the TIFF value for
// all rows in a single strip.
TEST_F(DefaultsFixture, FreshDirectoryDefaultsWhileGetFieldSaysUnset) {
    uint16_t u16 = 0, a = 0, b = 0;
    uint32_t u32 = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &u16), 0);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &u16), 1);
    EXPECT_EQ(u16, 1);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &u16), 1);
    EXPECT_EQ(u16, 1);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &u32), 0);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &u32), 1);
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &u16), 1);
    EXPECT_EQ(u16, RESUNIT_INCH);
    // YCbCrSubsampling is delivered through two separate uint16_t outputs, horizontal then
    // vertical.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &a, &b), 1);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    const float* wp = nullptr;
    // WhitePoint and YCbCrCoefficients are delivered as pointers to float arrays held by the
    // directory, not copied into the caller's memory.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_WHITEPOINT, &wp), 1);
    EXPECT_FLOAT_EQ(wp[0], 0.34574193f);
    EXPECT_FLOAT_EQ(wp[1], 0.35856044f);
    const float* coeffs = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &coeffs), 1);
    // Only the first and last coefficients are checked: 0.299 and 0.114 are the red and blue luma
    // weights.
    EXPECT_FLOAT_EQ(coeffs[0], 0.299f);
    EXPECT_FLOAT_EQ(coeffs[2], 0.114f);
    // A tag with no default is still not delivered.
    const char* text = nullptr;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_ARTIST, &text), 0);
    // None of these defaulted queries may log anything, not even the query that fails for Artist.
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DefaultsFixture, SetValueWinsOverDefault) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 12), 1);
    uint16_t bits = 0;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits), 1);
    EXPECT_EQ(bits, 12);
}

// The MaxSampleValue and DotRange defaults are derived from the BitsPerSample value currently set,
// so the loop sets it anew for each case. lo starts at 7 so that the check for 0 proves the call
// wrote it.
TEST_F(DefaultsFixture, SampleRangeDefaultsFollowBitsPerSample) {
    struct Case {
        int bits;
        uint16_t max_sample;
        uint16_t dot_high;
    };
    // For 1, 8 and 16 bits the expected maximum is 2^bits − 1, so 8 gives 255. At 32 bits both
    // expectations are 65535, the largest value the 16-bit output can hold.
    constexpr Case kCases[] = {{8, 255, 255}, {16, 65535, 65535}, {32, 65535, 0xFFFF}, {1, 1, 1}};
    for (const Case& c : kCases) {
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        uint16_t max = 0, lo = 7, hi = 0;
        ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_MAXSAMPLEVALUE, &max), 1);
        EXPECT_EQ(max, c.max_sample) << c.bits;
        ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_DOTRANGE, &lo, &hi), 1);
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, c.dot_high) << c.bits;
    }
}

// With 8 bits the default TransferFunction is three separate tables of 2^8 = 256 entries. Each
// holds the same gamma-2.2 curve, entry i = floor(65535 × (i/255)^2.2 + 0.5).
TEST_F(DefaultsFixture, TransferFunctionIsBuiltOnceAndStaysUnset) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3), 1);
    const uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &r, &g, &b), 1);
    ASSERT_TRUE(r && g && b);
    EXPECT_TRUE(r != g && g != b && r != b);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[255], 65535);
    // Tracing the formula for i = 128: (128/255)^2.2 ≈ 0.2195, times 65535 gives about 14386 after
    // rounding.
    EXPECT_EQ(r[128],
              static_cast<uint16_t>(std::floor(65535.0 * std::pow(128.0 / 255.0, 2.2) + 0.5)));
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(r[i] == g[i] && g[i] == b[i]) << i;
    const uint16_t *r2 = nullptr, *g2 = nullptr, *b2 = nullptr;
    // A second defaulted query returns the very same three pointers, so the tables are built only
    // once. TIFFGetField still returns 0 because building a default does not mark the tag as set.
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &r2, &g2, &b2), 1);
    EXPECT_EQ(r2, r);
    EXPECT_EQ(g2, g);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &r2, &g2, &b2), 0);
}

// With the default single sample, only the first output pointer is written. The second is preset
// to a sentinel address that is only compared and never dereferenced, so the test can show that it
// was left alone.
TEST_F(DefaultsFixture, TransferFunctionForGreyWritesOnePointer) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    const uint16_t* first = nullptr;
    const uint16_t* untouched = reinterpret_cast<const uint16_t*>(&log);
    const uint16_t* second = untouched;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &first, &second), 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, untouched);
}

// With 32 bits per sample a 2^32-entry table is not built. The defaulted query fails and logs an
// error whose module is the memory file's name.
TEST_F(DefaultsFixture, TransferFunctionTooDeepFails) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32), 1);
    const uint16_t* first = nullptr;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_TRANSFERFUNCTION, &first), 0);
    EXPECT_TRUE(log.HasError("No space for \"TransferFunction\" tag"));
    EXPECT_EQ(log.messages().back().module, "mem.tif");
}

// The default ReferenceBlackWhite depends on Photometric. RGB gives 0..255 for each of the three
// channels, and a second query returns the same array pointer.
TEST_F(DefaultsFixture, ReferenceBlackWhiteByPhotometric) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB), 1);
    const float* rbw = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &rbw), 1);
    const float rgb[6] = {0, 255, 0, 255, 0, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rbw[i], rgb[i]) << i;
    const float* again = nullptr;
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &again), 1);
    EXPECT_EQ(again, rbw);

    // A fresh directory for YCbCr: the values ignore the depth.
    TIFFCreateDirectory(tif);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR), 1);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &rbw), 1);
    const float ycbcr[6] = {0, 255, 128, 255, 128, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rbw[i], ycbcr[i]) << i;
}

// The Matteing default is derived from the first ExtraSamples value: associated alpha gives 1,
// unassociated alpha gives 0. matte starts at 9 so that a call which wrote nothing would show.
TEST_F(DefaultsFixture, MatteingFollowsTheFirstExtraSample) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2), 1);
    uint16_t matte = 9;
    const uint16_t assoc[] = {EXTRASAMPLE_ASSOCALPHA};
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, assoc), 1);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_MATTEING, &matte), 1);
    EXPECT_EQ(matte, 1);
    const uint16_t unassoc[] = {EXTRASAMPLE_UNASSALPHA};
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, unassoc), 1);
    ASSERT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_MATTEING, &matte), 1);
    EXPECT_EQ(matte, 0);
}

// Predictor lives in codec state, and a handle without a configured codec has none. The query
// fails and reports an error, but it still writes 0 over the preset 7.
TEST_F(DefaultsFixture, PredictorWithoutCodecStateIsNotConfigured) {
    uint16_t predictor = 7;
    EXPECT_EQ(TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor), 0);
    EXPECT_EQ(predictor, 0);
    EXPECT_TRUE(log.HasError("Cannot get \"Predictor\" tag as plugin is not configured"));
}

// Globals, because a TIFFExtendProc receives only the handle and has nowhere to keep state of its
// own.
int gExtenderCalls = 0;
TIFFExtendProc gPreviousExtender = nullptr;

// Every time it runs, the extender registers tag 65000 as a custom single LONG, where 0 from
// TIFFMergeFieldInfo means success. It then calls the extender it replaced, so earlier extenders
// keep working.
void CountingExtender(TIFF* tif) {
    ++gExtenderCalls;
    // static, so the one-entry definition table lives as long as the program and is not rebuilt on
    // each call.
    static const TIFFFieldInfo kInfo[] = {
        {65000, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("QuarvelTestTag")}};
    EXPECT_EQ(TIFFMergeFieldInfo(tif, kInfo, 1), 0);
    if (gPreviousExtender) gPreviousExtender(tif);
}

// TIFFSetTagExtender returns the previous extender, and nullptr here means none was installed.
// Opening runs the extender once and TIFFCreateDirectory runs it again, so the custom tag is known
// in each fresh directory.
TEST(TagExtender, RunsOnEveryResetAndChains) {
    MessageLog log;
    EXPECT_EQ(TIFFSetTagExtender(CountingExtender), nullptr);
    // The counter is reset after installing, so it counts only the calls made for this test's
    // handle.
    gExtenderCalls = 0;
    MemFile file;
    TIFF* tif = file.Open("w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(gExtenderCalls, 1);
    ASSERT_EQ(TIFFSetField(tif, 65000, 42u), 1);
    uint32_t v = 0;
    ASSERT_EQ(TIFFGetField(tif, 65000, &v), 1);
    EXPECT_EQ(v, 42u);
    TIFFCreateDirectory(tif);
    EXPECT_EQ(gExtenderCalls, 2);
    EXPECT_NE(TIFFFindField(tif, 65000, TIFF_ANY), nullptr);
    TIFFClose(tif);
    // Installing nullptr at the end removes CountingExtender, so later tests open handles without
    // the extra tag, and the return value confirms it was the active extender.
    EXPECT_EQ(TIFFSetTagExtender(nullptr), CountingExtender);
}

// Client data is stored by name. Setting "app" a second time replaces its pointer rather than
// adding a link, so the list walk finds exactly two links: "app" and "other".
TEST_F(DefaultsFixture, ClientInfoReplacesByName) {
    int first = 1, second = 2, other = 3;
    EXPECT_EQ(TIFFGetClientInfo(tif, "never"), nullptr);
    TIFFSetClientInfo(tif, &first, "app");
    TIFFSetClientInfo(tif, &other, "other");
    TIFFSetClientInfo(tif, &second, "app");
    EXPECT_EQ(TIFFGetClientInfo(tif, "app"), &second);
    EXPECT_EQ(TIFFGetClientInfo(tif, "other"), &other);
    int entries = 0;
    for (TIFFClientInfoLink* l = tif->tif_clientinfo; l; l = l->next) ++entries;
    EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace quarvel::test
