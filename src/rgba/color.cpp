// CIE L*a*b* to XYZ to display RGB, and YCbCr to RGB through integer tables.
// All costly work happens when the state is initialised; the per-pixel paths
// are table lookups.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "quarvel.h"
#include "rgba/color.h"

namespace {

constexpr float kLinearThreshold = 0.2069F;  // t below this takes the linear segment
constexpr float kLinearOffset = 0.13793F;    // not quite 16/116, kept as files expect
constexpr float kFyOffset = 0.13793103F;     // 16/116

// Rounded half away from zero in double precision; negatives give 0.
uint32_t RoundToUnsigned(float value) {
    // Adding ±0.5 before truncation rounds half away from zero: 2.5 gives 3, -0.3 gives 0, and NaN
    // fails the d > 0 test and also gives 0.
    double d = static_cast<double>(value);
    d += d > 0.0 ? 0.5 : -0.5;
    if (!(d > 0.0)) return 0;
    if (d >= 4294967295.0) return 4294967295U;
    return static_cast<uint32_t>(d);
}

// A coefficient clamped to [0, 2] (NaN gives 0) in 16.16 fixed point.
int32_t Fixed(float value) {
    // The negated test also sends NaN to 0. Example: 1.402 becomes floor(91881.47 + 0.5) = 91881.
    if (!(value >= 0.0F)) value = 0.0F;
    if (value > 2.0F) value = 2.0F;
    return static_cast<int32_t>(std::floor(value * 65536.0F + 0.5F));
}

// Code c mapped through a black..white span onto 0..scale, clamped to
// [-4096, 4096]; a zero span counts as 1 so that equal ends do not divide by 0.
int32_t CodeValue(int32_t c, float black, float white, float scale) {
    float span = white - black;
    if (span == 0.0F) span = 1.0F;
    // black is truncated toward zero before the subtraction. With chroma ends 0 and 127, c = 127
    // gives 127 and c = -128 gives -128.
    const float v = static_cast<float>(c - static_cast<int32_t>(black)) * scale / span;
    // NaN fails both clamp comparisons, so it is caught here first.
    if (std::isnan(v)) return 0;
    if (v < -4096.0F) return -4096;
    if (v > 4096.0F) return 4096;
    return static_cast<int32_t>(v);
}

}  // namespace

extern "C" {

int TIFFCIELabToRGBInit(TIFFCIELabToRGB* cielab, const TIFFDisplay* display, float* refWhite) {
    static constexpr int kRange = 1500;
    cielab->range = kRange;
    std::memcpy(&cielab->dispinfo, display, sizeof(TIFFDisplay));
    const TIFFDisplay& d = cielab->dispinfo;
    float* steps[3] = {&cielab->rstep, &cielab->gstep, &cielab->bstep};
    float* tables[3] = {cielab->table_r, cielab->table_g, cielab->table_b};
    // Per channel: the luminance covered by one table slot, then 1501 entries of whiteV * (i /
    // 1500)^(1 / gamma), so each table must hold kRange + 1 floats. With whiteY 100 and blackY 1
    // the step is 0.066.
    for (int c = 0; c < 3; ++c) {
        *steps[c] = (d.d_whiteY[c] - d.d_blackY[c]) / static_cast<float>(kRange);
        const double inverse_gamma = 1.0 / static_cast<double>(d.d_gamma[c]);
        for (int i = 0; i <= kRange; ++i) {
            const auto curve = static_cast<float>(
                std::pow(static_cast<double>(i) / static_cast<double>(kRange), inverse_gamma));
            tables[c][i] = static_cast<float>(d.d_whiteV[c]) * curve;
        }
    }
    cielab->whiteX = refWhite[0];
    cielab->whiteY = refWhite[1];
    cielab->whiteZ = refWhite[2];
    return 0;
}

void TIFFCIELabToXYZ(TIFFCIELabToRGB* cielab, uint32_t l, int32_t a, int32_t b, float* X, float* Y,
                     float* Z) {
    // l * 257 maps 255 to 65535, and a and b times 256 put them in the 1/256 units of the 16-bit
    // form.
    _TIFFCIELab16ToXYZ(cielab, l * 257, a * 256, b * 256, X, Y, Z);
}

void TIFFXYZToRGB(TIFFCIELabToRGB* cielab, float X, float Y, float Z, uint32_t* r, uint32_t* g,
                  uint32_t* b) {
    const TIFFDisplay& d = cielab->dispinfo;
    const float steps[3] = {cielab->rstep, cielab->gstep, cielab->bstep};
    const float* tables[3] = {cielab->table_r, cielab->table_g, cielab->table_b};
    uint32_t* out[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        const float* m = d.d_mat[c];
        float lum = m[0] * X + m[1] * Y + m[2] * Z;
        // The negated tests send a NaN luminance to blackY.
        if (!(lum > d.d_blackY[c])) lum = d.d_blackY[c];
        if (!(lum < d.d_whiteY[c])) lum = d.d_whiteY[c];
        // Example: blackY 1, step 0.066 and lum 50 give position 742.4 and index 742; the index is
        // capped at 1500, the last slot.
        const float position = (lum - d.d_blackY[c]) / steps[c];
        uint32_t index = 0;
        if (position > 0.0F) index = position >= 1500.0F ? 1500U : static_cast<uint32_t>(position);
        uint32_t value = RoundToUnsigned(tables[c][index]);
        if (value > d.d_whiteV[c]) value = d.d_whiteV[c];
        *out[c] = value;
    }
}

int TIFFYCbCrToRGBInit(TIFFYCbCrToRGB* ycbcr, float* luma, float* refBlackWhite) {
    // The tables follow the record in the caller's block.
    auto* block = reinterpret_cast<uint8_t*>(ycbcr);
    // The record's size rounded up to 8; after it come 1024 clamp bytes and five 256-entry int32
    // tables, which the caller's block must hold.
    constexpr size_t kHead = (sizeof(TIFFYCbCrToRGB) + 7) & ~static_cast<size_t>(7);
    uint8_t* clamp = block + kHead;
    std::memset(clamp, 0, 256);
    // clamptab sits 256 bytes in, so indexes -256..767 are valid: 0 below, identity for 0..255,
    // 255 above.
    ycbcr->clamptab = clamp + 256;
    for (int i = 0; i < 256; ++i) ycbcr->clamptab[i] = static_cast<uint8_t>(i);
    std::memset(clamp + 512, 255, 512);
    auto* tables = reinterpret_cast<int32_t*>(clamp + 1024);
    ycbcr->cr_r = tables;
    ycbcr->cb_b = tables + 256;
    ycbcr->cr_g = tables + 512;
    ycbcr->cb_g = tables + 768;
    ycbcr->y_tab = tables + 1024;

    const float luma_red = luma[0];
    const float luma_green = luma[1];
    const float luma_blue = luma[2];
    // 16.16 multipliers for Cr to red, Cr to green, Cb to blue and Cb to green; luma[1] is a
    // divisor. With luma_red 0.299, d1 is 91881.
    const int32_t d1 = Fixed(2.0F - 2.0F * luma_red);
    const int32_t d2 = -Fixed(luma_red * (2.0F - 2.0F * luma_red) / luma_green);
    const int32_t d3 = Fixed(2.0F - 2.0F * luma_blue);
    const int32_t d4 = -Fixed(luma_blue * (2.0F - 2.0F * luma_blue) / luma_green);
    for (int i = 0; i < 256; ++i) {
        const int32_t x = i - 128;
        const int32_t cr =
            CodeValue(x, refBlackWhite[4] - 128.0F, refBlackWhite[5] - 128.0F, 127.0F);
        const int32_t cb =
            CodeValue(x, refBlackWhite[2] - 128.0F, refBlackWhite[3] - 128.0F, 127.0F);
        // Green keeps the full 16.16 products, with the rounding constant folded into cb_g, so the
        // Cb and Cr parts are summed before one shift.
        ycbcr->cr_r[i] = (d1 * cr + 32768) >> 16;
        ycbcr->cb_b[i] = (d3 * cb + 32768) >> 16;
        ycbcr->cr_g[i] = d2 * cr;
        ycbcr->cb_g[i] = d4 * cb + 32768;
        // Luma references 0 and 255 map each code to itself.
        ycbcr->y_tab[i] = CodeValue(i, refBlackWhite[0], refBlackWhite[1], 255.0F);
    }
    return 0;
}

void TIFFYCbCrtoRGB(TIFFYCbCrToRGB* ycbcr, uint32_t Y, int32_t Cb, int32_t Cr, uint32_t* r,
                    uint32_t* g, uint32_t* b) {
    // Clamped first so each index stays inside the 256-entry tables.
    if (Y > 255) Y = 255;
    Cb = Cb < 0 ? 0 : (Cb > 255 ? 255 : Cb);
    Cr = Cr < 0 ? 0 : (Cr > 255 ? 255 : Cr);
    const int32_t y = ycbcr->y_tab[Y];
    // Clamped directly: with extreme ReferenceBlackWhite values the sums
    // reach past the clamp table's -256..767.
    auto clamp = [](int32_t v) { return static_cast<uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    *r = clamp(y + ycbcr->cr_r[Cr]);
    *g = clamp(y + ((ycbcr->cb_g[Cb] + ycbcr->cr_g[Cr]) >> 16));
    *b = clamp(y + ycbcr->cb_b[Cb]);
}

}  // extern "C"

void _TIFFCIELab16ToXYZ(TIFFCIELabToRGB* cielab, uint32_t l, int32_t a, int32_t b, float* X,
                        float* Y, float* Z) {
    const float lstar = static_cast<float>(l) * 100.0F / 65535.0F;
    float fy = 0.0F;
    // Below L* 8.856 the linear part of the L* formula gives Y, and fy is rebuilt from Y / whiteY.
    if (lstar < 8.856F) {
        *Y = lstar * cielab->whiteY / 903.292F;
        fy = 7.787F * (*Y / cielab->whiteY) + kFyOffset;
    } else {
        fy = (lstar + 16.0F) / 116.0F;
        *Y = cielab->whiteY * fy * fy * fy;
    }
    float t = static_cast<float>(a) / 256.0F / 500.0F + fy;
    *X = t < kLinearThreshold ? cielab->whiteX * (t - kLinearOffset) / 7.787F
                              : cielab->whiteX * t * t * t;
    t = fy - static_cast<float>(b) / 256.0F / 200.0F;
    *Z = t < kLinearThreshold ? cielab->whiteZ * (t - kLinearOffset) / 7.787F
                              : cielab->whiteZ * t * t * t;
}
