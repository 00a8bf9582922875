// TIFFPrintDirectory: the text for every core tag kind, the custom values by
// data type, the codec hook, the three flag bits and directories read from
// hostile files.  Expected texts are written out in full: the wording is part
// of the interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"
#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

// Renders the printed directory into a string. open_memstream hands back a FILE whose output grows
// a malloc'd buffer, and text and length are only final once the stream is closed. So fclose must
// come before the copy, and free must come after it. If the stream cannot be opened, a marker
// string is returned so the comparison fails visibly instead of printing to nowhere.
std::string PrintToString(TIFF* tif, long flags) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    if (!out) return "<open_memstream failed>";
    TIFFPrintDirectory(tif, out, flags);
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

// A new directory of a file being written, at offset 0, with nothing set
// (not even the default Compression, so each case shows only its own lines).
struct NewDir {
    // Members are initialized in declaration order, so log and file already exist when the
    // initializer list opens tif with log.Options() on file. Members are destroyed in reverse
    // order, after the destructor body, so the handle is closed while its file and log are still
    // alive.
    MessageLog log;
    MemFile file;
    TIFF* tif;
    // The default "w" starts a classic file and "w8" a BigTIFF one. Clearing the Compression bit
    // keeps the default "Compression Scheme" line out of every expected text.
    explicit NewDir(const char* mode = "w") : tif(file.Open(mode, log.Options())) {
        if (tif) TIFFClrFieldBit(tif, FIELD_COMPRESSION);
    }
    // Closing here runs before file and log are destroyed, which the handle's callbacks need.
    ~NewDir() {
        if (tif) TIFFClose(tif);
    }
    // Flags default to 0, so no strip, curve or colour-map tables are printed unless a case asks
    // for them.
    std::string Print(long flags = 0) { return PrintToString(tif, flags); }
};

// A new directory has not been written yet, so its offset prints as 0, in hex and then in decimal.
constexpr char kHeader[] = "TIFF Directory at offset 0x0 (0)\n";

// Stores a value the setter would refuse (an unknown enumeration value, as a
// file may carry) and marks its field set.
template <typename T>
void Force(TIFF* tif, T TIFFDir::*member, T value, uint16_t bit) {
    // Writes straight into the directory through a member pointer, so the setter's range checks
    // never see the value. One helper thus serves every uint16_t field that needs a value
    // TIFFSetField would reject.
    tif->tif_dir.*member = value;
    // Without the bit the printer would treat the field as unset and skip it, whatever the member
    // holds.
    TIFFSetFieldBit(tif, bit);
}

// setup is a plain function pointer, so only captureless lambdas fit. text is appended to kHeader,
// and flags are passed through to TIFFPrintDirectory.
struct TextCase {
    const char* name;
    void (*setup)(TIFF*);
    long flags;
    const char* text;  // after the header line
};

// One row per wording: every named field, each listed value and the
// "%u (0x%x)" form for the others.
const TextCase kCoreCases[] = {
    {"Empty", [](TIFF*) {}, 0, ""},
    {"SubfileReducedAndPage", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 3u); }, 0,
     "  Subfile Type: reduced-resolution image/multi-page document (3 = 0x3)\n"},
    {"SubfileAllBits", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 15u); }, 0,
     "  Subfile Type: reduced-resolution image/multi-page document/transparency mask (15 = "
     "0xf)\n"},
    {"SubfileMaskOnly", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 4u); }, 0,
     "  Subfile Type: transparency mask (4 = 0x4)\n"},
    {"SubfileNone", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0u); }, 0,
     "  Subfile Type: (0 = 0x0)\n"},
    {"ImageDimensions",
     [](TIFF* t) {
         // Width and length share one line; there is no separate line for each.
         TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 640u);
         TIFFSetField(t, TIFFTAG_IMAGELENGTH, 480u);
     },
     0, "  Image Width: 640 Image Length: 480\n"},
    {"ImageAndTileDepth",
     [](TIFF* t) {
         // Depth, when set, is appended to the same line as width and length, for both the image
         // and the tile dimensions.
         TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64u);
         TIFFSetField(t, TIFFTAG_IMAGELENGTH, 32u);
         TIFFSetField(t, TIFFTAG_IMAGEDEPTH, 5u);
         TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
         TIFFSetField(t, TIFFTAG_TILELENGTH, 32u);
         TIFFSetField(t, TIFFTAG_TILEDEPTH, 2u);
     },
     0,
     "  Image Width: 64 Image Length: 32 Image Depth: 5\n"
     "  Tile Width: 16 Tile Length: 32 Tile Depth: 2\n"},
    {"ResolutionWithoutUnit",
     [](TIFF* t) {
         // With no unit set, the pair prints without a suffix, in the shortest form (0.5, and
         // 1e+07 in the Cm case, as %g would give).
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
         TIFFSetField(t, TIFFTAG_YRESOLUTION, 0.5);
     },
     0, "  Resolution: 72, 0.5\n"},
    {"ResolutionUnitless",
     [](TIFF* t) {
         // YResolution was never set, so it prints as 0. Unit 1 adds "(unitless)" instead of a
         // per-length suffix.
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0);
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, 1);
     },
     0, "  Resolution: 1, 0 (unitless)\n"},
    {"ResolutionInch",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
         TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, 2);
     },
     0, "  Resolution: 300, 300 pixels/inch\n"},
    {"ResolutionCm",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 118.5);
         TIFFSetField(t, TIFFTAG_YRESOLUTION, 1e7);
         TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, 3);
     },
     0, "  Resolution: 118.5, 1e+07 pixels/cm\n"},
    {"ResolutionOtherUnit",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XRESOLUTION, 2.0);
         // Unit 17 has no name, so the printer falls back to the decimal and hex pair: 17 = 0x11.
         Force(t, &TIFFDir::td_resolutionunit, uint16_t{17}, FIELD_RESOLUTIONUNIT);
     },
     0, "  Resolution: 2, 0 (unit 17 = 0x11)\n"},
    {"Position",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_XPOSITION, 1.25);
         TIFFSetField(t, TIFFTAG_YPOSITION, 3.0);
     },
     0, "  Position: 1.25, 3\n"},
    {"BitsPerSample", [](TIFF* t) { TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 12); }, 0,
     "  Bits/Sample: 12\n"},
    {"SampleFormatOther",
     [](TIFF* t) { Force(t, &TIFFDir::td_sampleformat, uint16_t{9}, FIELD_SAMPLEFORMAT); }, 0,
     "  Sample Format: 9 (0x9)\n"},
    {"CompressionUnknown", [](TIFF* t) { TIFFSetField(t, TIFFTAG_COMPRESSION, 12345); }, 0,
     "  Compression Scheme: 12345 (0x3039)\n"},
    {"ExtraSamples",
     [](TIFF* t) {
         // Extra Samples prints before Samples/Pixel: the count, then each kind's name in angle
         // brackets.
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
         const uint16_t kinds[] = {0, 1, 2};
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 3, kinds);
     },
     0, "  Extra Samples: 3<unspecified, assoc-alpha, unassoc-alpha>\n  Samples/Pixel: 4\n"},
    {"ExtraSampleOtherKind",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 2);
         const uint16_t kinds[] = {2};
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
         // The setter accepted kind 2; overwriting the stored kind afterwards yields an unnamed
         // value, printed as 1000 (0x3e8).
         t->tif_dir.td_sampleinfo[0] = 1000;
     },
     0, "  Extra Samples: 1<1000 (0x3e8)>\n  Samples/Pixel: 2\n"},
    {"InkNamesOnlyAsManyAsSamples",
     [](TIFF* t) {
         // sizeof counts the literal's own terminator: "cyan" 4+1 and "magenta" 7+1 make 13 bytes
         // and two names. NumberOfInks reports 2, but only SamplesPerPixel names (1 here) are
         // printed.
         static const char names[] = "cyan\0magenta";
         TIFFSetField(t, TIFFTAG_INKNAMES, static_cast<int>(sizeof names), names);
     },
     // SamplesPerPixel is 1 by default.
     0, "  Ink Names: cyan\n  NumberOfInks: 2\n"},
    {"InkNamesEscaped",
     [](TIFF* t) {
         // Three samples, so three names are printed, separated by ", ". Tab and the other control
         // characters print in backslash form. Bytes 0x01 and 0xe9 print as three-digit octal
         // (\001, \351). The backslash itself is printed as is.
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
         static const char names[] = "a\tb\0\b\r\n\v\\\0\x01\xe9~";
         TIFFSetField(t, TIFFTAG_INKNAMES, static_cast<int>(sizeof names), names);
     },
     0,
     "  Ink Names: a\\tb, \\b\\r\\n\\v\\, \\001\\351~\n  NumberOfInks: 3\n"
     "  Samples/Pixel: 3\n"},
    {"Thresholding", [](TIFF* t) { TIFFSetField(t, TIFFTAG_THRESHHOLDING, 2); }, 0,
     "  Thresholding: halftone or dithered scan\n"},
    {"ThresholdingOther", [](TIFF* t) { TIFFSetField(t, TIFFTAG_THRESHHOLDING, 4); }, 0,
     "  Thresholding: 4 (0x4)\n"},
    {"FillOrderLsb", [](TIFF* t) { TIFFSetField(t, TIFFTAG_FILLORDER, 2); }, 0,
     "  FillOrder: lsb-to-msb\n"},
    {"FillOrderOther",
     [](TIFF* t) { Force(t, &TIFFDir::td_fillorder, uint16_t{0}, FIELD_FILLORDER); }, 0,
     "  FillOrder: 0 (0x0)\n"},
    {"YCbCr",
     [](TIFF* t) {
         // Subsampling prints both factors as a comma pair; positioning 2 has a name.
         TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 1);
         TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, 2);
     },
     0, "  YCbCr Subsampling: 2, 1\n  YCbCr Positioning: cosited\n"},
    {"YCbCrPositioningOther", [](TIFF* t) { TIFFSetField(t, TIFFTAG_YCBCRPOSITIONING, 7); }, 0,
     "  YCbCr Positioning: 7 (0x7)\n"},
    {"HalftoneHints", [](TIFF* t) { TIFFSetField(t, TIFFTAG_HALFTONEHINTS, 10, 240); }, 0,
     "  Halftone Hints: light 10 dark 240\n"},
    {"OrientationZero",
     [](TIFF* t) { Force(t, &TIFFDir::td_orientation, uint16_t{0}, FIELD_ORIENTATION); }, 0,
     "  Orientation: 0 (0x0)\n"},
    {"OrientationAboveEight",
     [](TIFF* t) { Force(t, &TIFFDir::td_orientation, uint16_t{9}, FIELD_ORIENTATION); }, 0,
     "  Orientation: 9 (0x9)\n"},
    {"SamplesPerPixelInHex", [](TIFF* t) { TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 16); }, 0,
     "  Samples/Pixel: 10\n"},
    {"RowsPerStripInfinite", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4294967295u); }, 0,
     "  Rows/Strip: (infinite)\n"},
    {"RowsPerStrip", [](TIFF* t) { TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4294967294u); }, 0,
     "  Rows/Strip: 4294967294\n"},
    {"MinMaxSampleValue",
     [](TIFF* t) {
         // 65535 is the largest value the 16-bit field can hold, and it prints unchanged.
         TIFFSetField(t, TIFFTAG_MINSAMPLEVALUE, 3);
         TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, 65535);
     },
     0, "  Min Sample Value: 3\n  Max Sample Value: 65535\n"},
    {"SMinSMaxOneValue",
     [](TIFF* t) {
         // PERSAMPLE is not set, so each of SMin and SMax holds one double even with two samples,
         // and one value is printed.
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 2);
         TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, -1.5);
         TIFFSetField(t, TIFFTAG_SMAXSAMPLEVALUE, 1e20);
     },
     0, "  Samples/Pixel: 2\n  SMin Sample Value: -1.5\n  SMax Sample Value: 1e+20\n"},
    {"SMinSMaxPerSample",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
         // With PERSAMPLE on, SMin and SMax take an array of SamplesPerPixel doubles (3 here), and
         // all of them print space-separated.
         TIFFSetField(t, TIFFTAG_PERSAMPLE, 1);
         const double low[] = {0.0, -2.0, 0.25};
         const double high[] = {1.0, 2.0, 100.0};
         TIFFSetField(t, TIFFTAG_SMINSAMPLEVALUE, low);
         TIFFSetField(t, TIFFTAG_SMAXSAMPLEVALUE, high);
     },
     0, "  Samples/Pixel: 3\n  SMin Sample Value: 0 -2 0.25\n  SMax Sample Value: 1 2 100\n"},
    {"PlanarSeparate", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PLANARCONFIG, 2); }, 0,
     "  Planar Configuration: separate image planes\n"},
    {"PlanarOther",
     [](TIFF* t) { Force(t, &TIFFDir::td_planarconfig, uint16_t{3}, FIELD_PLANARCONFIG); }, 0,
     "  Planar Configuration: 3 (0x3)\n"},
    {"PageNumber", [](TIFF* t) { TIFFSetField(t, TIFFTAG_PAGENUMBER, 2, 10); }, 0,
     "  Page Number: 2-10\n"},
    {"ReferenceBlackWhite",
     [](TIFF* t) {
         // Six floats print as three numbered rows of two right-aligned values. 255.5 and 123456
         // show that wider values widen the column instead of being cut.
         const float values[] = {0.0F, 255.0F, 128.0F, 255.5F, 128.0F, 123456.0F};
         TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, values);
     },
     0,
     "  Reference Black/White:\n"
     "     0:     0   255\n"
     "     1:   128 255.5\n"
     "     2:   128 123456\n"},
    {"SubIFDOffsets",
     [](TIFF* t) {
         // Count first, then the array; every offset prints after padding on one line.
         const uint64_t offsets[] = {8, 123456};
         TIFFSetField(t, TIFFTAG_SUBIFD, 2, offsets);
     },
     0, "  SubIFD Offsets:     8 123456\n"},
    {"ColormapPresent",
     [](TIFF* t) {
         // BitsPerSample 2 gives colour-map channels of 1 << 2 = 4 entries. Without
         // TIFFPRINT_COLORMAP among the flags, only "(present)" is printed.
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 2);
         const uint16_t r[] = {0, 1, 2, 65535}, g[] = {4, 5, 6, 7}, b[] = {8, 9, 10, 11};
         TIFFSetField(t, TIFFTAG_COLORMAP, r, g, b);
     },
     TIFFPRINT_STRIPS | TIFFPRINT_CURVES, "  Bits/Sample: 2\n  Color Map: (present)\n"},
    {"ColormapValues",
     [](TIFF* t) {
         // With TIFFPRINT_COLORMAP, each of the 4 entries prints as an index row with its red,
         // green and blue values.
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 2);
         const uint16_t r[] = {0, 1, 2, 65535}, g[] = {4, 5, 6, 7}, b[] = {8, 9, 10, 11};
         TIFFSetField(t, TIFFTAG_COLORMAP, r, g, b);
     },
     TIFFPRINT_COLORMAP,
     "  Bits/Sample: 2\n  Color Map: \n"
     "       0:     0     4     8\n"
     "       1:     1     5     9\n"
     "       2:     2     6    10\n"
     "       3: 65535     7    11\n"},
    {"TransferFunctionPresent",
     [](TIFF* t) {
         // BitsPerSample 1 gives curves of 2 entries. TIFFPRINT_COLORMAP alone does not list them.
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
         const uint16_t curve[] = {0, 65535};
         TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, curve);
     },
     TIFFPRINT_COLORMAP, "  Bits/Sample: 1\n  Transfer Function: (present)\n"},
    {"TransferFunctionOneCurve",
     [](TIFF* t) {
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
         const uint16_t curve[] = {0, 65535};
         TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, curve);
     },
     TIFFPRINT_CURVES, "  Bits/Sample: 1\n  Transfer Function: \n     0:     0\n     1: 65535\n"},
    {"TransferFunctionThreeCurves",
     [](TIFF* t) {
         // Three samples make the setter take three curves. Each row prints one column per curve.
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
         const uint16_t r[] = {1, 2}, g[] = {3, 4}, b[] = {5, 6};
         TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, r, g, b);
     },
     TIFFPRINT_CURVES,
     "  Bits/Sample: 1\n  Samples/Pixel: 3\n  Transfer Function: \n"
     "     0:     1     3     5\n"
     "     1:     2     4     6\n"},
    {"TransferFunctionTwoColourSamples",
     [](TIFF* t) {
         // One of the three samples is an extra sample, so only 3 - 1 = 2 colour curves are
         // printed, although the setter was given three.
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
         TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
         const uint16_t kinds[] = {0};
         TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
         const uint16_t r[] = {1, 2}, g[] = {3, 4}, b[] = {5, 6};
         TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, r, g, b);
     },
     TIFFPRINT_CURVES,
     "  Bits/Sample: 1\n  Extra Samples: 1<unspecified>\n  Samples/Pixel: 3\n"
     "  Transfer Function: \n"
     "     0:     1     3\n"
     "     1:     2     4\n"},
    {"NamedFieldOrder",
     [](TIFF* t) {
         // Set in reverse: the printed order is fixed.
         TIFFSetField(t, TIFFTAG_PAGENUMBER, 1, 2);
         // Whatever order the setters run in, the printer walks its fields in its own fixed
         // sequence.
         TIFFSetField(t, TIFFTAG_PLANARCONFIG, 1);
         TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
         TIFFSetField(t, TIFFTAG_ORIENTATION, 1);
         TIFFSetField(t, TIFFTAG_FILLORDER, 1);
         TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 2);
         TIFFSetField(t, TIFFTAG_COMPRESSION, 1);
         TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, 3);
         TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
         TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
         TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1u);
         TIFFSetField(t, TIFFTAG_SUBFILETYPE, 2u);
     },
     0,
     "  Subfile Type: multi-page document (2 = 0x2)\n"
     "  Image Width: 1 Image Length: 2\n"
     "  Bits/Sample: 32\n"
     "  Sample Format: IEEE floating point\n"
     "  Compression Scheme: None\n"
     "  Photometric Interpretation: RGB color\n"
     "  FillOrder: msb-to-lsb\n"
     "  Orientation: row 0 top, col 0 lhs\n"
     "  Rows/Strip: 8\n"
     "  Planar Configuration: single image plane\n"
     "  Page Number: 1-2\n"},
};

// Each parameter is a TextCase; the suite runs once per row of kCoreCases.
class PrintCore : public ::testing::TestWithParam<TextCase> {};

TEST_P(PrintCore, PrintsTheDocumentedText) {
    // A fresh directory per case, so no field set by another case shows up.
    NewDir d;
    ASSERT_NE(d.tif, nullptr);
    GetParam().setup(d.tif);
    // The text of a case is everything after the header line; for "Empty" the output is the header
    // alone.
    EXPECT_EQ(d.Print(GetParam().flags), std::string(kHeader) + GetParam().text);
}

// gtest needs each test name to be an identifier, so every case name in the table is a single
// word.
std::string CaseName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Fields, PrintCore, ::testing::ValuesIn(kCoreCases), CaseName);

// Every value with a name of its own, and the neighbours without one.
TEST(PrintNames, EnumeratedValues) {
    struct Row {
        uint32_t tag;
        uint16_t value;
        const char* line;
    };
    // The rows with no name of their own (7, 11 and 32803 = 0x8023) check the "N (0xN)" fallback
    // between named values.
    const Row rows[] = {
        {TIFFTAG_PHOTOMETRIC, 0, "  Photometric Interpretation: min-is-white\n"},
        {TIFFTAG_PHOTOMETRIC, 1, "  Photometric Interpretation: min-is-black\n"},
        {TIFFTAG_PHOTOMETRIC, 2, "  Photometric Interpretation: RGB color\n"},
        {TIFFTAG_PHOTOMETRIC, 3,
         "  Photometric Interpretation: palette color (RGB from colormap)\n"},
        {TIFFTAG_PHOTOMETRIC, 4, "  Photometric Interpretation: transparency mask\n"},
        {TIFFTAG_PHOTOMETRIC, 5, "  Photometric Interpretation: separated\n"},
        {TIFFTAG_PHOTOMETRIC, 6, "  Photometric Interpretation: YCbCr\n"},
        {TIFFTAG_PHOTOMETRIC, 7, "  Photometric Interpretation: 7 (0x7)\n"},
        {TIFFTAG_PHOTOMETRIC, 8, "  Photometric Interpretation: CIE L*a*b*\n"},
        {TIFFTAG_PHOTOMETRIC, 9, "  Photometric Interpretation: ICC L*a*b*\n"},
        {TIFFTAG_PHOTOMETRIC, 10, "  Photometric Interpretation: ITU L*a*b*\n"},
        {TIFFTAG_PHOTOMETRIC, 11, "  Photometric Interpretation: 11 (0xb)\n"},
        {TIFFTAG_PHOTOMETRIC, 32803, "  Photometric Interpretation: 32803 (0x8023)\n"},
        {TIFFTAG_PHOTOMETRIC, 32844, "  Photometric Interpretation: CIE Log2(L)\n"},
        {TIFFTAG_PHOTOMETRIC, 32845, "  Photometric Interpretation: CIE Log2(L) (u',v')\n"},
        {TIFFTAG_SAMPLEFORMAT, 1, "  Sample Format: unsigned integer\n"},
        {TIFFTAG_SAMPLEFORMAT, 2, "  Sample Format: signed integer\n"},
        {TIFFTAG_SAMPLEFORMAT, 3, "  Sample Format: IEEE floating point\n"},
        {TIFFTAG_SAMPLEFORMAT, 4, "  Sample Format: void\n"},
        {TIFFTAG_SAMPLEFORMAT, 5, "  Sample Format: complex signed integer\n"},
        {TIFFTAG_SAMPLEFORMAT, 6, "  Sample Format: complex IEEE floating point\n"},
        {TIFFTAG_THRESHHOLDING, 1, "  Thresholding: bilevel art scan\n"},
        {TIFFTAG_THRESHHOLDING, 3, "  Thresholding: error diffused\n"},
        {TIFFTAG_YCBCRPOSITIONING, 1, "  YCbCr Positioning: centered\n"},
        {TIFFTAG_PLANARCONFIG, 1, "  Planar Configuration: single image plane\n"},
        {TIFFTAG_ORIENTATION, 2, "  Orientation: row 0 top, col 0 rhs\n"},
        {TIFFTAG_ORIENTATION, 3, "  Orientation: row 0 bottom, col 0 rhs\n"},
        {TIFFTAG_ORIENTATION, 4, "  Orientation: row 0 bottom, col 0 lhs\n"},
        {TIFFTAG_ORIENTATION, 5, "  Orientation: row 0 lhs, col 0 top\n"},
        {TIFFTAG_ORIENTATION, 6, "  Orientation: row 0 rhs, col 0 top\n"},
        {TIFFTAG_ORIENTATION, 7, "  Orientation: row 0 rhs, col 0 bottom\n"},
        {TIFFTAG_ORIENTATION, 8, "  Orientation: row 0 lhs, col 0 bottom\n"},
    };
    // One directory per row, so the print holds exactly the header and that row's line. The ASSERT
    // also shows that the setter takes the unnamed values.
    for (const Row& row : rows) {
        NewDir d;
        ASSERT_EQ(TIFFSetField(d.tif, row.tag, row.value), 1) << row.line;
        EXPECT_EQ(d.Print(), std::string(kHeader) + row.line);
    }
}

// The name each built-in codec is listed under; a scheme whose codec is not
// built in still prints its name.
TEST(PrintNames, CompressionSchemes) {
    struct Row {
        uint16_t scheme;
        const char* name;
        // Defaults to empty, so only rows whose codec sets fields when installed need to give it.
        const char* extra = "";  // what the codec itself sets when it is installed
    };
    const Row rows[] = {
        {1, "None"},
        {5, "LZW"},
        {32773, "PackBits"},
        {32809, "ThunderScan"},
        {32766, "NeXT"},
        {7, "JPEG"},
        // Old-style JPEG starts from YCbCr subsampling 2, 2.
        {6, "Old-style JPEG", "  YCbCr Subsampling: 2, 2\n"},
        {2, "CCITT RLE"},
        {32771, "CCITT RLE/W"},
        {3, "CCITT Group 3"},
        {4, "CCITT Group 4"},
        {34661, "ISO JBIG"},
        {32946, "Deflate"},
        {8, "AdobeDeflate"},
        {32909, "PixarLog"},
        {34676, "SGILog"},
        {34677, "SGILog24"},
        {34925, "LZMA"},
        {50000, "ZSTD"},
        {50001, "WEBP"},
        {34887, "LERC"},
    };
    // Setting the scheme installs its codec, which may set fields of its own; those print after
    // the scheme line.
    for (const Row& row : rows) {
        NewDir d;
        ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_COMPRESSION, row.scheme), 1) << row.name;
        EXPECT_EQ(d.Print(),
                  std::string(kHeader) + "  Compression Scheme: " + row.name + "\n" + row.extra);
    }
}

// The codecs that offer the predictor print it after the custom values.
TEST(PrintCodecHook, PredictorOfEveryPredictingCodec) {
    struct Row {
        uint16_t scheme;
        uint16_t predictor;
        const char* text;
    };
    // Named predictors print as "name value (0xhex)". The unnamed 7 prints only "7 (0x7)".
    const Row rows[] = {
        {COMPRESSION_LZW, 2,
         "  Compression Scheme: LZW\n  Software: x\n"
         "  Predictor: horizontal differencing 2 (0x2)\n"},
        {COMPRESSION_ADOBE_DEFLATE, 1,
         "  Compression Scheme: AdobeDeflate\n  Software: x\n  Predictor: none 1 (0x1)\n"},
        {COMPRESSION_LZMA, 3,
         "  Compression Scheme: LZMA\n  Software: x\n"
         "  Predictor: floating point predictor 3 (0x3)\n"},
        {COMPRESSION_ZSTD, 7, "  Compression Scheme: ZSTD\n  Software: x\n  Predictor: 7 (0x7)\n"},
    };
    for (const Row& row : rows) {
        NewDir d;
        ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_COMPRESSION, row.scheme), 1);
        ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_SOFTWARE, "x"), 1);
        // The scheme name is taken from the codec table, so this first check depends only on the
        // predictor being absent.
        EXPECT_EQ(d.Print(), std::string(kHeader) + "  Compression Scheme: " +
                                 TIFFFindCODEC(row.scheme)->name + "\n  Software: x\n")
            << "a predictor that is not set prints nothing";
        // The Predictor line appears after Software: the codec's print procedure runs after the
        // custom values.
        ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_PREDICTOR, row.predictor), 1);
        EXPECT_EQ(d.Print(), std::string(kHeader) + row.text);
    }
}

// A print procedure an application chains in front of the codec's.
TEST(PrintCodecHook, ApplicationProcedureGetsTheFlags) {
    NewDir d;
    ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_PREDICTOR, 2), 1);
    // A captureless lambda is needed to convert to TIFFPrintMethod, so the previous procedure
    // cannot be captured. It is kept in a static instead, filled in before the procedure is
    // replaced so that the chain reaches the codec.
    static TIFFPrintMethod parent;
    parent = TIFFAccessTagMethods(d.tif)->printdir;
    // The expected "Mine: 6" is the OR of the two flags passed to Print, which shows they reach
    // the hook unchanged. The hook's line lands between the scheme and the predictor, because it
    // runs before its parent.
    TIFFAccessTagMethods(d.tif)->printdir = [](TIFF* tif, FILE* fd, long flags) {
        std::fprintf(fd, "  Mine: %ld\n", flags);
        parent(tif, fd, flags);
    };
    EXPECT_EQ(d.Print(TIFFPRINT_CURVES | TIFFPRINT_COLORMAP),
              std::string(kHeader) +
                  "  Compression Scheme: LZW\n  Mine: 6\n"
                  "  Predictor: horizontal differencing 2 (0x2)\n");
}

// Custom values of the image table: the tags with their own line and the
// generic form of the others.
TEST(PrintCustom, KnownTagsAndGenericForms) {
    NewDir d;
    TIFF* t = d.tif;
    // The two White Point values print joined by '-', as does the Dot Range pair below.
    const float white[] = {0.3127F, 0.329F};
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_WHITEPOINT, white), 1);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK), 1);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_DOTRANGE, 0, 255), 1);
    static const char xmp[] = "<x:xmpmeta/>";
    // sizeof xmp - 1 leaves out the terminator, so 12 bytes are stored. The packet prints on its
    // own line under its heading.
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t{sizeof xmp - 1}, xmp), 1);
    const uint8_t blob[] = {1, 2, 3, 4, 5};
    // The binary tags print only their presence and byte count, never their contents.
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t{5}, blob), 1);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_PHOTOSHOP, uint32_t{3}, blob), 1);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t{4}, blob), 1);
    // This double prints in exponent form with four decimals: 203.5 becomes 2.0350e+02.
    ASSERT_EQ(TIFFSetField(t, 37439u, 203.5), 1);
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_SOFTWARE, "quarvel"), 1);
    // Unlike ink names, an ASCII custom value prints its tab raw.
    ASSERT_EQ(TIFFSetField(t, TIFFTAG_ARTIST, "a\tb"), 1);
    EXPECT_EQ(d.Print(), std::string(kHeader) +
                             "  White Point: 0.3127-0.329\n"
                             // InkSet has one value, so it takes the generic form.
                             "  InkSet: 1\n"
                             "  Dot Range: 0-255\n"
                             "  XMLPacket (XMP Metadata):\n<x:xmpmeta/>\n"
                             "  RichTIFFIPTC Data: <present>, 5 bytes\n"
                             "  Photoshop Data: <present>, 3 bytes\n"
                             "  ICC Profile: <present>, 4 bytes\n"
                             "  Sample to Nits conversion factor: 2.0350e+02\n"
                             "  Software: quarvel\n"
                             "  Artist: a\tb\n");
}

// Application tags of every data type, with fixed and counted values.
TEST(PrintCustom, ApplicationTagsByType) {
    // Rows with a negative count and a final 1 are set with an explicit count before the array
    // (65002 with 3, 65006 with 2). The others take a fixed-size array, or a single value passed
    // directly.
    static const TIFFFieldInfo kInfo[] = {
        {65000, 2, 2, TIFF_BYTE, FIELD_CUSTOM, 1, 0, const_cast<char*>("Byte")},
        {65001, 2, 2, TIFF_SBYTE, FIELD_CUSTOM, 1, 0, const_cast<char*>("SByte")},
        {65002, -1, -1, TIFF_UNDEFINED, FIELD_CUSTOM, 1, 1, const_cast<char*>("Undef")},
        {65003, 3, 3, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("Short")},
        {65004, 2, 2, TIFF_SSHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("SShort")},
        {65005, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("Long")},
        {65006, -3, -3, TIFF_SLONG, FIELD_CUSTOM, 1, 1, const_cast<char*>("SLong")},
        {65007, 1, 1, TIFF_IFD, FIELD_CUSTOM, 1, 0, const_cast<char*>("Ifd")},
        {65008, 2, 2, TIFF_FLOAT, FIELD_CUSTOM, 1, 0, const_cast<char*>("Float")},
        {65009, 1, 1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 0, const_cast<char*>("Double")},
        {65010, 2, 2, TIFF_LONG8, FIELD_CUSTOM, 1, 0, const_cast<char*>("Long8")},
        {65011, 1, 1, TIFF_SLONG8, FIELD_CUSTOM, 1, 0, const_cast<char*>("SLong8")},
        {65012, 1, 1, TIFF_IFD8, FIELD_CUSTOM, 1, 0, const_cast<char*>("Ifd8")},
        {65013, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 0, const_cast<char*>("Rational")},
        {65014, 2, 2, TIFF_SRATIONAL, FIELD_CUSTOM, 1, 0, const_cast<char*>("SRational")},
    };
    NewDir d("w8");  // 64-bit values need a BigTIFF file
    TIFF* t = d.tif;
    // 0 means the definitions were merged; the setters below rely on them.
    ASSERT_EQ(TIFFMergeFieldInfo(t, kInfo, std::size(kInfo)), 0);
    const uint8_t bytes[] = {0, 255};
    const int8_t sbytes[] = {-128, 127};
    const uint8_t undef[] = {0xab, 0x01, 0x00};
    const uint16_t shorts[] = {1, 2, 65535};
    const int16_t sshorts[] = {-32768, 5};
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int; the result is
    // the int32 minimum.
    const int32_t slongs[] = {-2147483647 - 1, 7};
    const float floats[] = {1.5F, -0.25F};
    // The largest uint64 value, which checks that Long8 prints unsigned.
    const uint64_t long8s[] = {0, 18446744073709551615u};
    const float srational[] = {-0.5F, 2.0F};
    ASSERT_EQ(TIFFSetField(t, 65000, bytes), 1);
    ASSERT_EQ(TIFFSetField(t, 65001, sbytes), 1);
    ASSERT_EQ(TIFFSetField(t, 65002, 3, undef), 1);
    ASSERT_EQ(TIFFSetField(t, 65003, shorts), 1);
    ASSERT_EQ(TIFFSetField(t, 65004, sshorts), 1);
    ASSERT_EQ(TIFFSetField(t, 65005, uint32_t{4000000000u}), 1);
    ASSERT_EQ(TIFFSetField(t, 65006, uint32_t{2}, slongs), 1);
    ASSERT_EQ(TIFFSetField(t, 65007, uint32_t{0x1234}), 1);
    ASSERT_EQ(TIFFSetField(t, 65008, floats), 1);
    ASSERT_EQ(TIFFSetField(t, 65009, 0.1), 1);
    ASSERT_EQ(TIFFSetField(t, 65010, long8s), 1);
    ASSERT_EQ(TIFFSetField(t, 65011, int64_t{-5}), 1);
    ASSERT_EQ(TIFFSetField(t, 65012, uint64_t{0x123456789}), 1);
    ASSERT_EQ(TIFFSetField(t, 65013, 0.75), 1);
    ASSERT_EQ(TIFFSetField(t, 65014, srational), 1);
    // Integers print in decimal, except UNDEFINED, IFD and IFD8, which print in hex. FLOAT, DOUBLE
    // and both rationals print with six decimals, and lists are joined by ','.
    EXPECT_EQ(d.Print(), std::string(kHeader) +
                             "  Byte: 0,255\n"
                             "  SByte: -128,127\n"
                             "  Undef: 0xab,0x1,0x0\n"
                             "  Short: 1,2,65535\n"
                             "  SShort: -32768,5\n"
                             "  Long: 4000000000\n"
                             "  SLong: -2147483648,7\n"
                             "  Ifd: 0x1234\n"
                             "  Float: 1.500000,-0.250000\n"
                             "  Double: 0.100000\n"
                             "  Long8: 0,18446744073709551615\n"
                             "  SLong8: -5\n"
                             "  Ifd8: 0x123456789\n"
                             "  Rational: 0.750000\n"
                             "  SRational: -0.500000,2.000000\n");
}

// A definition that reads more values than it writes (an application's
// mistake, or a file's short entry) must not make the printer read past
// the stored values.
TEST(PrintCustom, NeverReadsPastTheStoredValues) {
    // 65100 reads 6 values but writes 2, and the array set below has exactly 2. 65101 is
    // per-sample on read but stores 1 value. Either definition could make the printer take its
    // count from the wrong number.
    static const TIFFFieldInfo kInfo[] = {
        {65100, 6, 2, TIFF_SHORT, FIELD_CUSTOM, 1, 0, const_cast<char*>("Short")},
        {65101, -2, 1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 0, const_cast<char*>("PerSample")},
    };
    NewDir d;
    ASSERT_EQ(TIFFMergeFieldInfo(d.tif, kInfo, std::size(kInfo)), 0);
    const uint16_t two[] = {7, 8};
    ASSERT_EQ(TIFFSetField(d.tif, 65100, two), 1);
    ASSERT_EQ(TIFFSetField(d.tif, 65101, 2.5), 1);
    // Set after the value, so the sample count (4) differs from the single stored double.
    ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_SAMPLESPERPIXEL, 4), 1);
    EXPECT_EQ(d.Print(),
              std::string(kHeader) + "  Samples/Pixel: 4\n  Short: 7,8\n  PerSample: 2.500000\n");
}

// Every custom value is printed, however long the list: a 16-bit count would
// hide lists of 32768 values and more.
TEST(PrintCustom, LongListPrintedWhole) {
    NewDir d;
    ASSERT_EQ(TIFFSetField(d.tif, TIFFTAG_SOFTWARE, "x"), 1);
    TIFFDir& td = d.tif->tif_dir;
    ASSERT_EQ(td.td_customvaluecount, 1);
    // The same value many times over, lent to the directory while printing.
    std::vector<TIFFTagValue> many(40000, td.td_customvalues[0]);
    TIFFTagValue* const own = td.td_customvalues;
    td.td_customvalues = many.data();
    td.td_customvaluecount = static_cast<int>(many.size());
    const std::string text = d.Print();
    // Restored right after printing and before any check, so a failing expectation cannot leave
    // the vector's storage in the directory when the handle is closed.
    td.td_customvalues = own;
    td.td_customvaluecount = 1;
    std::string expected = kHeader;
    for (size_t i = 0; i < many.size(); ++i) expected += "  Software: x\n";
    // A plain == avoids dumping over half a megabyte on failure: 40000 lines of 14 bytes plus the
    // 33-byte header is 560033 bytes. Only the two sizes are reported.
    EXPECT_TRUE(text == expected) << text.size() << " bytes instead of " << expected.size();
}

// An EXIF directory prints its tags under the EXIF table's names.
TEST(PrintCustom, ExifDirectory) {
    NewDir d;
    TIFF* t = d.tif;
    // 0 means the EXIF directory was created; the fields below are then looked up in the EXIF
    // table.
    ASSERT_EQ(TIFFCreateEXIFDirectory(t), 0);
    const uint16_t iso[] = {100, 200};
    ASSERT_EQ(TIFFSetField(t, EXIFTAG_EXPOSURETIME, 0.004), 1);
    ASSERT_EQ(TIFFSetField(t, EXIFTAG_ISOSPEEDRATINGS, 2, iso), 1);
    // This value prints as one hex byte per character, like other UNDEFINED values.
    ASSERT_EQ(TIFFSetField(t, EXIFTAG_EXIFVERSION, "0232"), 1);
    ASSERT_EQ(TIFFSetField(t, EXIFTAG_DATETIMEORIGINAL, "2026:12:16 16:00:00"), 1);
    ASSERT_EQ(TIFFSetField(t, EXIFTAG_FLASH, 1), 1);
    // All three table flags are set, yet nothing extra prints, because this directory has no
    // strips, colour map or curves.
    EXPECT_EQ(d.Print(TIFFPRINT_STRIPS | TIFFPRINT_CURVES | TIFFPRINT_COLORMAP),
              // A new directory, EXIF or not, starts with Compression set.
              std::string(kHeader) +
                  "  Compression Scheme: None\n"
                  "  ExposureTime: 0.004000\n"
                  "  ISOSpeedRatings: 100,200\n"
                  "  ExifVersion: 0x30,0x32,0x33,0x32\n"
                  "  DateTimeOriginal: 2026:12:16 16:00:00\n"
                  "  Flash: 1\n");
}

// ---- Directories read from files --------------------------------------

std::string ReadAndPrint(const std::vector<uint8_t>& bytes, const char* mode, long flags,
                         MessageLog& log) {
    // The MemFile is local, so the handle is closed before it goes out of scope. On a failed open
    // a marker string takes the place of the text.
    MemFile file(bytes);
    TIFF* tif = file.Open(mode, log.Options());
    if (!tif) return "<open failed>";
    std::string text = PrintToString(tif, flags);
    TIFFClose(tif);
    return text;
}

// The last `lines` lines of text.
std::string Suffix(const std::string& text, size_t lines) {
    size_t at = text.size();
    for (size_t i = 0; i <= lines && at > 0; ++i) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Flag 1 prints the strip or tile table last, through the strile accessors
// (which load deferred arrays).
TEST(PrintFromFile, StripAndTileTables) {
    // A full load, a deferred load and lazy per-page fetching must all print the same table,
    // because the printer reads through the strile accessors.
    for (const char* mode : {"r", "rD", "rO"}) {
        TiffBytes b(kLittle, kClassic);
        // A 32 by 32 image cut into 16 by 16 tiles gives 4 tiles, each 16 x 16 x 1 = 256 bytes of
        // this 1024-byte blob.
        const Ref data = b.blob(std::vector<uint8_t>(1024, 0));
        b.ifd()
            .entry(256, kLong, 1, 32)
            .entry(257, kLong, 1, 32)
            .entry(258, kShort, 1, 8)
            .entry(259, kShort, 1, 1)
            .entry(262, kShort, 1, 1)
            .entry(322, kShort, 1, 16)
            .entry(323, kShort, 1, 16)
            .entry(324, kLong, 4, data, data + 256, data + 512, data + 768)
            .entry(325, kLong, 4, 256, 256, 256, 256);
        const std::vector<uint8_t> tiled = b.build();
        // The expected offsets come from where the blob lands in the built bytes, so they follow
        // any change to the builder's layout.
        const uint64_t at = b.offsetOf(data);
        char expected[256];
        // %8llu reproduces the printer's right-aligned eight-column offsets.
        std::snprintf(
            expected, sizeof expected,
            "  4 Tiles:\n      0: [%8llu,      256]\n      1: [%8llu,      256]\n"
            "      2: [%8llu,      256]\n      3: [%8llu,      256]\n",
            static_cast<unsigned long long>(at), static_cast<unsigned long long>(at + 256),
            static_cast<unsigned long long>(at + 512), static_cast<unsigned long long>(at + 768));
        MessageLog log;
        const std::string text = ReadAndPrint(tiled, mode, TIFFPRINT_STRIPS, log);
        // Five lines: the "4 Tiles:" heading and one row per tile.
        EXPECT_EQ(Suffix(text, 5), expected) << mode << "\n" << text;
        char header[64];
        // A directory read from a file reports its real position, in hex and in decimal.
        const uint64_t dir = b.offsetOf(IfdOffset(0));
        std::snprintf(header, sizeof header, "TIFF Directory at offset 0x%llx (%llu)\n",
                      static_cast<unsigned long long>(dir), static_cast<unsigned long long>(dir));
        EXPECT_EQ(text.substr(0, std::strlen(header)), header);
        // TIFFPRINT_CURVES alone does not print the table.
        EXPECT_EQ(ReadAndPrint(tiled, mode, TIFFPRINT_CURVES, log).find("Tiles"),
                  std::string::npos);
    }
    // A single strip: its pixels are the first thing after the 16-byte header.
    TiffBytes s(kBig, kBigTIFF);
    s.image(2, 2, {1, 2, 3, 4});
    MessageLog log;
    EXPECT_EQ(Suffix(ReadAndPrint(s.build(), "r", TIFFPRINT_STRIPS, log), 2),
              "  1 Strips:\n      0: [      16,        4]\n");
}

// Tags nobody declared get anonymous definitions named "Tag %d"; their
// values print by the entry's type.
TEST(PrintFromFile, AnonymousTagsOfEveryType) {
    // Each entry's count includes its values as stored, for instance 8 for the ASCII value with
    // its terminator.
    TiffBytes b(kLittle, kBigTIFF);
    b.image(1, 1, {0})
        .entry(42112, kAscii, 8, 'm', 'e', 't', 'a', 'd', 'a', 't', 0)
        .entry(42113, kAscii, 3, '-', '1', 0)
        .entry(65000, kByte, 2, 1, 255)
        .entry(65001, kSByte, 1, -3)
        .entry(65002, kUndefined, 2, 0xab, 1)
        .entry(65003, kShort, 3, 1, 2, 3)
        .entry(65004, kSShort, 1, -2)
        .entry(65005, kLong, 1, 70000)
        .entry(65006, kSLong, 2, -70000, 1)
        .entry(65007, kRational, 1, 1, 2)
        .entry(65008, kSRational, 1, -1, 4)
        .entry(65009, kFloat, 1, 1.5)
        .entry(65010, kDouble, 1, 2.25)
        .entry(65011, kLong8, 1, uint64_t{1} << 40)
        .entry(65012, kSLong8, 1, -9)
        .entry(65013, kAscii, 3, 'h', 'i', 0)
        .sortEntries();
    MessageLog log;
    const std::string text = ReadAndPrint(b.build(), "r", 0, log);
    // Rationals print as their quotient (1/2 is 0.500000, -1/4 is -0.250000), and 1 << 40 prints
    // as 1099511627776.
    const std::string expected =
        "  GDAL Metadata: metadat\n"
        "  GDAL NoDataValue: -1\n"
        "  Tag 65000: 1,255\n"
        "  Tag 65001: -3\n"
        "  Tag 65002: 0xab,0x1\n"
        "  Tag 65003: 1,2,3\n"
        "  Tag 65004: -2\n"
        "  Tag 65005: 70000\n"
        "  Tag 65006: -70000,1\n"
        "  Tag 65007: 0.500000\n"
        "  Tag 65008: -0.250000\n"
        "  Tag 65009: 1.500000\n"
        "  Tag 65010: 2.250000\n"
        "  Tag 65011: 1099511627776\n"
        "  Tag 65012: -9\n"
        "  Tag 65013: hi\n";
    // Only the end of the print is compared, since the core fields of the image come first. The
    // ASSERT keeps substr from being given a start beyond the text.
    ASSERT_GE(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
}

TEST(PrintArguments, NullHandleOrStreamPrintsNothing) {
    // Passing means the call returned without crashing; what reaches stdout is not captured.
    TIFFPrintDirectory(nullptr, stdout, 0);
    NewDir d;
    // A valid handle with no stream must likewise return without writing anywhere.
    TIFFPrintDirectory(d.tif, nullptr, 0);
}

}  // namespace
}  // namespace quarvel::test
