// YCbCr and CIE L*a*b* conversion against values worked out from the
// conversion formulas (in single precision where the library computes so).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quarvel.h"
#include "rgba/color.h"

namespace quarvel::test {
namespace {

// Channels are uint32_t because the conversion functions write through uint32_t pointers. The
// defaulted == lets EXPECT_EQ compare whole triples.
struct Rgb {
    uint32_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// gtest finds PrintTo by argument-dependent lookup in this namespace, so a failing EXPECT_EQ
// prints the triple as (r, g, b).
void PrintTo(const Rgb& c, std::ostream* os) {
    *os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// The caller-allocated block: record, clamp table and five int32 tables.
std::vector<uint64_t> YCbCrBlock() { return std::vector<uint64_t>(6192 / 8 + 1); }

TEST(YCbCrToRGB, TableOfConversions) {
    struct Case {
        float luma[3];
        // Six reference values in pairs. The first pair is luma black and white, as the
        // studio-range cases 16 and 235 show.
        float rbw[6];
        int32_t y, cb, cr;
        Rgb want;
    };
    const Case cases[] = {
        // Full-range references: white and black stay exact.
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 255, 128, 128, {255, 255, 255}},
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 0, 128, 128, {0, 0, 0}},
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 100, 128, 200, {201, 49, 100}},
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 100, 50, 128, {100, 127, 0}},
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 76, 85, 255, {254, 0, 0}},
        // Chroma outside 0..255 is clamped before the lookup.
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 200, 300, -5, {21, 248, 255}},
        // Luma above 255 is limited to 255.
        {{0.299F, 0.587F, 0.114F}, {0, 255, 128, 255, 128, 255}, 1000, 128, 128, {255, 255, 255}},
        // Studio range: 16 and 235 are black and white.
        {{0.299F, 0.587F, 0.114F}, {16, 235, 128, 240, 128, 240}, 16, 128, 128, {0, 0, 0}},
        {{0.299F, 0.587F, 0.114F}, {16, 235, 128, 240, 128, 240}, 235, 128, 128, {255, 255, 255}},
        {{0.299F, 0.587F, 0.114F}, {16, 235, 128, 240, 128, 240}, 128, 200, 60, {22, 157, 255}},
        {{0.2126F, 0.7152F, 0.0722F}, {0, 255, 128, 255, 128, 255}, 128, 100, 180, {210, 109, 76}},
        // Equal black and white use a span of 1 rather than dividing by 0.
        {{0.299F, 0.587F, 0.114F}, {10, 10, 128, 128, 128, 128}, 9, 128, 128, {0, 0, 0}},
        {{0.299F, 0.587F, 0.114F}, {10, 10, 128, 128, 128, 128}, 11, 129, 127, {77, 255, 255}},
    };
    for (const Case& c : cases) {
        // A fresh block per case keeps one case's tables from leaking into the next. 6192/8+1 =
        // 775 words, or 6200 bytes, so the 6192-byte region is covered, and uint64_t storage keeps
        // it 8-byte aligned for the cast.
        auto block = YCbCrBlock();
        auto* state = reinterpret_cast<TIFFYCbCrToRGB*>(block.data());
        float luma[3] = {c.luma[0], c.luma[1], c.luma[2]};
        float rbw[6];
        for (int i = 0; i < 6; ++i) rbw[i] = c.rbw[i];
        // ASSERT_EQ inside the loop ends the whole test on the first failed init, since later
        // cases would read uninitialised tables.
        ASSERT_EQ(TIFFYCbCrToRGBInit(state, luma, rbw), 0);
        Rgb got{};
        // Cb and Cr stay signed so values like 300 and -5 reach the function and exercise its
        // clamping. Only luma is passed unsigned.
        TIFFYCbCrtoRGB(state, static_cast<uint32_t>(c.y), c.cb, c.cr, &got.r, &got.g, &got.b);
        EXPECT_EQ(got, c.want) << "YCbCr " << c.y << " " << c.cb << " " << c.cr << " rbw "
                               << c.rbw[0];
    }
}

// The clamp table is indexed from -256 to 767. Reads below 0 give 0, reads from 0 to 255 give the
// index, and reads above 255 give 255. The bounds checks confirm that everything from clamptab-256
// to y_tab+256 sits inside the caller's 6192 bytes.
TEST(YCbCrToRGB, ClampTableAndTablesLieInTheCallersBlock) {
    auto block = YCbCrBlock();
    auto* state = reinterpret_cast<TIFFYCbCrToRGB*>(block.data());
    float luma[3] = {0.299F, 0.587F, 0.114F};
    float rbw[6] = {0, 255, 128, 255, 128, 255};
    ASSERT_EQ(TIFFYCbCrToRGBInit(state, luma, rbw), 0);
    const auto* begin = reinterpret_cast<const uint8_t*>(block.data());
    const auto* end = begin + 6192;
    EXPECT_EQ(state->clamptab[-256], 0);
    EXPECT_EQ(state->clamptab[-1], 0);
    EXPECT_EQ(state->clamptab[77], 77);
    EXPECT_EQ(state->clamptab[256], 255);
    EXPECT_EQ(state->clamptab[767], 255);
    EXPECT_GE(reinterpret_cast<const uint8_t*>(state->clamptab - 256), begin);
    EXPECT_LE(reinterpret_cast<const uint8_t*>(state->y_tab + 256), end);
}

// The fixed display the reader converts L*a*b* for.
TIFFDisplay ReaderDisplay() {
    // The 3x3 rows map XYZ to linear RGB. The per-channel triples that follow are equal across
    // channels here, so each channel converts alike.
    return TIFFDisplay{
        {{3.2410F, -1.5374F, -0.4986F}, {-0.9692F, 1.8760F, 0.0416F}, {0.0556F, -0.2040F, 1.0570F}},
        {100.0F, 100.0F, 100.0F},
        {255, 255, 255},
        {1.0F, 1.0F, 1.0F},
        {2.4F, 2.4F, 2.4F}};
}

TEST(CIELabToRGB, TableOfConversionsUnderD65) {
    struct Case {
        uint32_t l;
        int32_t a, b;
        float X, Y, Z;
        Rgb want;
    };
    const Case cases[] = {
        {255, 0, 0, 95.04559F, 100.0F, 108.90578F, {255, 255, 255}},
        {128, 0, 0, 17.662603F, 18.583298F, 20.238285F, {124, 124, 124}},
        {0, 0, 0, 1.25496e-05F, 0.0F, 1.43797e-05F, {0, 0, 0}},
        {50, 20, -30, 3.969957F, 2.892431F, 10.391957F, {52, 37, 96}},
        {200, -60, 80, 31.778229F, 53.947952F, 7.731288F, {117, 220, 0}},
        {20, 127, -128, 9.223891F, 0.868284F, 65.83548F, {0, 0, 219}},
        // L* 8.63, just below 8.856: the linear branch.
        {22, 0, 0, 0.909529F, 0.955112F, 1.042162F, {0, 0, 0}},
    };
    // Static storage keeps the state object off the stack.
    static TIFFCIELabToRGB state;
    TIFFDisplay display = ReaderDisplay();
    const float x = 0.3127F, y = 0.329F;
    // From the D65 chromaticity, X = 0.3127/0.329*100 ≈ 95.0456 and Z = 0.3583/0.329*100 ≈
    // 108.9058. These match the X and Z expected for l = 255.
    float white[3] = {x / y * 100.0F, 100.0F, (1.0F - x - y) / y * 100.0F};
    ASSERT_EQ(TIFFCIELabToRGBInit(&state, &display, white), 0);
    // The second test checks gstep against white light / 1500, which ties the step size to this
    // range.
    EXPECT_EQ(state.range, 1500);
    // l encodes L* as l*100/255. So 128 gives L* ≈ 50.2, and 22 gives ≈ 8.627, which is below
    // 8.856 and so takes the linear branch.
    for (const Case& c : cases) {
        float X = -1, Y = -1, Z = -1;
        TIFFCIELabToXYZ(&state, c.l, c.a, c.b, &X, &Y, &Z);
        // The tolerance grows with the value, so large components like Z ≈ 108.9 get
        // proportionally more room for float rounding.
        EXPECT_NEAR(X, c.X, 1e-4F * (1 + c.X)) << "L " << c.l << " a " << c.a << " b " << c.b;
        EXPECT_NEAR(Y, c.Y, 1e-4F * (1 + c.Y)) << "L " << c.l;
        EXPECT_NEAR(Z, c.Z, 1e-4F * (1 + c.Z)) << "L " << c.l;
        // At l = 0, X and Z come out only near zero (about 1e-05), but Y must be exactly 0.
        if (c.l == 0) {
            EXPECT_EQ(Y, 0.0F);
        }
        Rgb got{};
        TIFFXYZToRGB(&state, X, Y, Z, &got.r, &got.g, &got.b);
        EXPECT_EQ(got, c.want) << "L " << c.l << " a " << c.a << " b " << c.b;
    }
    // The 16-bit form takes a and b in 1/256 units.
    float X16 = 0, Y16 = 0, Z16 = 0, X8 = 0, Y8 = 0, Z8 = 0;
    // 50*257 puts L in 16-bit scale, since 65535 = 255*257. So it should agree with the 8-bit call
    // using l = 50.
    _TIFFCIELab16ToXYZ(&state, 50 * 257, 20 * 256, -30 * 256, &X16, &Y16, &Z16);
    TIFFCIELabToXYZ(&state, 50, 20, -30, &X8, &Y8, &Z8);
    EXPECT_EQ(X16, X8);
    EXPECT_EQ(Z16, Z8);
}

TEST(CIELabToRGB, EachChannelUsesItsOwnDisplayRange) {
    // Green has half the white light, a lower white value and gamma 1.
    TIFFDisplay display = ReaderDisplay();
    // With zero black light, only the white light sets each channel's span.
    for (int c = 0; c < 3; ++c) display.d_blackY[c] = 0.0F;
    display.d_whiteY[1] = 50.0F;
    display.d_whiteV[1] = 200;
    display.d_gamma[1] = 1.0F;
    static TIFFCIELabToRGB state;
    float white[3] = {95.047F, 100.0F, 108.883F};
    ASSERT_EQ(TIFFCIELabToRGBInit(&state, &display, white), 0);
    // Green's white light is 50 and the range is 1500, so gstep = 50/1500.
    EXPECT_FLOAT_EQ(state.gstep, 50.0F / 1500.0F);
    struct Case {
        float X, Y, Z;
        Rgb want;
    } const cases[] = {
        {0, 0, 0, {0, 0, 0}},
        {20, 20, 20, {141, 76, 125}},
        // At or above the white light: exactly the white value.
        {95, 100, 108, {255, 200, 254}},
        {5, 30, 5, {0, 200, 0}},
        {1e30F, 1e30F, 1e30F, {255, 200, 255}},
    };
    // Case {5, 30, 5}: green is -0.9692*5 + 1.876*30 + 0.0416*5 ≈ 51.6, which is at least 50, so
    // green gives the white value 200. Red is 3.241*5 - 1.5374*30 - 0.4986*5 < 0, so red gives 0.
    // The 1e30 case likewise saturates at 255, 200, 255.
    for (const auto& c : cases) {
        Rgb got{};
        TIFFXYZToRGB(&state, c.X, c.Y, c.Z, &got.r, &got.g, &got.b);
        EXPECT_EQ(got, c.want) << c.X << " " << c.Y << " " << c.Z;
    }
}

}  // namespace
}  // namespace quarvel::test
