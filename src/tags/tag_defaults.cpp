// Tag queries with the defaults of the TIFF rules, the tag extender and
// client information.
#include "tags/tag_defaults.h"

#include <cmath>
#include <cstring>

namespace {

// Process-wide and shared by every handle; changed only through TIFFSetTagExtender.
constinit TIFFExtendProc gTagExtender = nullptr;

constexpr float kDefaultWhitePoint[2] = {0.34574193f, 0.35856044f};
constexpr float kDefaultYCbCrCoefficients[3] = {0.299f, 0.587f, 0.114f};

// Colour samples: SamplesPerPixel without the extra samples (signed).
int AuxColorChannels(const TIFFDir* td) {
    // Signed, so SamplesPerPixel below ExtraSamples gives a negative count instead of wrapping
    // around.
    return static_cast<int>(td->td_samplesperpixel) - static_cast<int>(td->td_extrasamples);
}

// The gamma 2.2 curve, built once per directory and kept without its field bit.
[[nodiscard]] bool AuxBuildTransferFunction(TIFF* tif) {
    TIFFDir* td = &tif->tif_dir;
    // The slots are cleared first, so a failure leaves no curve pointers.
    td->td_transferfunction[0] = td->td_transferfunction[1] = td->td_transferfunction[2] = nullptr;
    // More than 24 bits is refused, since the table holds 2^bits uint16 values.
    if (td->td_bitspersample > 24) return false;
    const tmsize n = tmsize{1} << td->td_bitspersample;
    const tmsize bytes = n * static_cast<tmsize>(sizeof(uint16_t));
    auto* tf = static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes));
    if (!tf) return false;
    tf[0] = 0;
    if (td->td_bitspersample != 0) {
        for (tmsize i = 1; i < n; ++i) {
            // Example: 8 bits gives n 256 and tf[i] = floor(65535 * (i/255)^2.2 + 0.5), so tf[255]
            // is 65535. With 0 bits, n is 1 and only tf[0] = 0 is written.
            const double t = static_cast<double>(i) / static_cast<double>(n - 1);
            tf[i] = static_cast<uint16_t>(std::floor(65535.0 * std::pow(t, 2.2) + 0.5));
        }
    }
    td->td_transferfunction[0] = tf;
    // Two or more colour channels get two identical copies as curves 1 and 2. If either allocation
    // fails, everything is freed and slot 0 is cleared.
    if (AuxColorChannels(td) >= 2) {
        auto* tf1 = static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes));
        auto* tf2 = tf1 ? static_cast<uint16_t*>(_TIFFmallocExt(tif, bytes)) : nullptr;
        if (!tf1 || !tf2) {
            _TIFFfreeExt(tif, tf);
            _TIFFfreeExt(tif, tf1);
            td->td_transferfunction[0] = nullptr;
            return false;
        }
        std::memcpy(tf1, tf, static_cast<size_t>(bytes));
        std::memcpy(tf2, tf, static_cast<size_t>(bytes));
        td->td_transferfunction[1] = tf1;
        td->td_transferfunction[2] = tf2;
    }
    return true;
}

[[nodiscard]] bool AuxBuildRefBlackWhite(TIFF* tif) {
    TIFFDir* td = &tif->tif_dir;
    auto* rbw = static_cast<float*>(_TIFFmallocExt(tif, 6 * sizeof(float)));
    if (!rbw) return false;
    if (td->td_photometric == 6 /* YCbCr */) {
        const float ycbcr[6] = {0.0f, 255.0f, 128.0f, 255.0f, 128.0f, 255.0f};
        std::memcpy(rbw, ycbcr, sizeof ycbcr);
    } else {
        // Otherwise each of the three components runs from 0 to 2^bits - 1; for example, 8 bits
        // gives {0, 255, 0, 255, 0, 255}. 64 bits or more saturate instead of shifting past the
        // width.
        const uint64_t top =
            td->td_bitspersample >= 64 ? ~uint64_t{0} : (uint64_t{1} << td->td_bitspersample) - 1;
        const auto m = static_cast<float>(top);
        for (size_t i = 0; i < 3; ++i) {
            rbw[2 * i] = 0.0f;
            rbw[2 * i + 1] = m;
        }
    }
    td->td_refblackwhite = rbw;
    return true;
}

// The largest sample value, 2^BitsPerSample - 1, as the 16-bit tags hold it.
uint16_t AuxMaxSampleValue(uint16_t bits) {
    // Example: 8 bits gives 255. 16 bits or more saturate at 0xFFFF, the tag's range.
    if (bits == 0) return 0;
    if (bits >= 16) return 0xFFFF;
    return static_cast<uint16_t>((1u << bits) - 1);
}

// Writes a tag's default through the caller's output pointers. Tags without a default return 0 and
// read no argument. Several cases return the directory member, which holds whatever it was
// initialised to.
[[nodiscard]] int AuxDefault(TIFF* tif, uint32_t tag, va_list ap) {
    TIFFDir* td = &tif->tif_dir;
    switch (tag) {
        case 254:  // SubfileType
            *va_arg(ap, uint32_t*) = td->td_subfiletype;
            return 1;
        case 258:  // BitsPerSample
            *va_arg(ap, uint16_t*) = td->td_bitspersample;
            return 1;
        case 263:  // Threshholding
            *va_arg(ap, uint16_t*) = td->td_threshholding;
            return 1;
        case 266:  // FillOrder
            *va_arg(ap, uint16_t*) = td->td_fillorder;
            return 1;
        case 274:  // Orientation
            *va_arg(ap, uint16_t*) = td->td_orientation;
            return 1;
        case 277:  // SamplesPerPixel
            *va_arg(ap, uint16_t*) = td->td_samplesperpixel;
            return 1;
        case 278:  // RowsPerStrip
            *va_arg(ap, uint32_t*) = td->td_rowsperstrip;
            return 1;
        case 280:  // MinSampleValue
            *va_arg(ap, uint16_t*) = td->td_minsamplevalue;
            return 1;
        case 281:  // MaxSampleValue
            *va_arg(ap, uint16_t*) = AuxMaxSampleValue(td->td_bitspersample);
            return 1;
        case 284:  // PlanarConfiguration
            *va_arg(ap, uint16_t*) = td->td_planarconfig;
            return 1;
        case 296:  // ResolutionUnit
            *va_arg(ap, uint16_t*) = td->td_resolutionunit;
            return 1;
        case 301:  // TransferFunction
            // The curves are built once: later calls find slot 0 set and reuse them.
            if (!td->td_transferfunction[0] && !AuxBuildTransferFunction(tif)) {
                return quarvel::fail(tif, tif->tif_name, "No space for \"TransferFunction\" tag");
            }
            *va_arg(ap, const uint16_t**) = td->td_transferfunction[0];
            // The same count rule as in the build applies. Curves 1 and 2 are written only for two
            // or more colour channels, and the caller must then pass three pointers.
            if (AuxColorChannels(td) > 1) {
                *va_arg(ap, const uint16_t**) = td->td_transferfunction[1];
                *va_arg(ap, const uint16_t**) = td->td_transferfunction[2];
            }
            return 1;
        case 317:  // Predictor
            // Every codec that takes a predictor keeps its state first in its
            // private record, and that state starts with the tag's value.
            if (tif->tif_codecstate) {
                int predictor;
                std::memcpy(&predictor, tif->tif_codecstate, sizeof predictor);
                *va_arg(ap, uint16_t*) = static_cast<uint16_t>(predictor);
                return 1;
            }
            // Without codec state, the output gets 0 and the call fails.
            TIFFErrorExtR(tif, tif->tif_name,
                          "Cannot get \"Predictor\" tag as plugin is not configured");
            *va_arg(ap, uint16_t*) = 0;
            return 0;
        case 318:  // WhitePoint
            *va_arg(ap, const float**) = kDefaultWhitePoint;
            return 1;
        case 332:  // InkSet
            *va_arg(ap, uint16_t*) = 1;
            return 1;
        case 334:  // NumberOfInks
            *va_arg(ap, uint16_t*) = 4;
            return 1;
        case 336: {  // DotRange
            *va_arg(ap, uint16_t*) = 0;
            // Takes the low 16 bits of the all-ones maximum. Example: 8 bits gives 0 and 255; 16
            // bits or more give 0 and 65535.
            const uint64_t top = td->td_bitspersample >= 64
                                     ? ~uint64_t{0}
                                     : (uint64_t{1} << td->td_bitspersample) - 1;
            *va_arg(ap, uint16_t*) = static_cast<uint16_t>(top & 0xFFFF);
            return 1;
        }
        case 338:  // ExtraSamples
            *va_arg(ap, uint16_t*) = td->td_extrasamples;
            *va_arg(ap, const uint16_t**) = td->td_sampleinfo;
            return 1;
        case 339:  // SampleFormat
            *va_arg(ap, uint16_t*) = td->td_sampleformat;
            return 1;
        case 529:  // YCbCrCoefficients
            *va_arg(ap, const float**) = kDefaultYCbCrCoefficients;
            return 1;
        case 530:  // YCbCrSubsampling
            *va_arg(ap, uint16_t*) = td->td_ycbcrsubsampling[0];
            *va_arg(ap, uint16_t*) = td->td_ycbcrsubsampling[1];
            return 1;
        case 531:  // YCbCrPositioning
            *va_arg(ap, uint16_t*) = td->td_ycbcrpositioning;
            return 1;
        case 532:  // ReferenceBlackWhite
            // Built on first use and kept in the directory.
            if (!td->td_refblackwhite && !AuxBuildRefBlackWhite(tif)) return 0;
            *va_arg(ap, const float**) = td->td_refblackwhite;
            return 1;
        case 32995:  // Matteing
            *va_arg(ap, uint16_t*) =
                (td->td_extrasamples == 1 && td->td_sampleinfo && td->td_sampleinfo[0] == 1) ? 1
                                                                                             : 0;
            return 1;
        case 32996:  // DataType
            *va_arg(ap, uint16_t*) = static_cast<uint16_t>(td->td_sampleformat - 1);
            return 1;
        case 32997:  // ImageDepth
            *va_arg(ap, uint32_t*) = td->td_imagedepth;
            return 1;
        case 32998:  // TileDepth
            *va_arg(ap, uint32_t*) = td->td_tiledepth;
            return 1;
        default:
            return 0;
    }
}

}  // namespace

namespace quarvel {

void CallTagExtender(TIFF* tif) {
    if (gTagExtender) gTagExtender(tif);
}

}  // namespace quarvel

extern "C" {

int TIFFVGetFieldDefaulted(TIFF* tif, uint32_t tag, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // TIFFVGetField consumes arguments from its own copy, so ap still points at the first output
    // pointer when AuxDefault needs it.
    const int got = TIFFVGetField(tif, tag, copy);
    va_end(copy);
    // Only a result of exactly 1 counts as found.
    if (got == 1) return 1;
    return AuxDefault(tif, tag, ap);
}

int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int ok = TIFFVGetFieldDefaulted(tif, tag, ap);
    va_end(ap);
    return ok;
}

TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc extender) {
    // Returns the old extender, so the new one can call it or it can be restored later.
    const TIFFExtendProc prev = gTagExtender;
    gTagExtender = extender;
    return prev;
}

void* TIFFGetClientInfo(TIFF* tif, const char* name) {
    // Linear search for an exact name match; the first match wins.
    for (TIFFClientInfoLink* link = tif->tif_clientinfo; link; link = link->next)
        if (std::strcmp(link->name, name) == 0) return link->data;
    return nullptr;
}

void TIFFSetClientInfo(TIFF* tif, void* data, const char* name) {
    // An existing name gets its data replaced, with no new link.
    for (TIFFClientInfoLink* link = tif->tif_clientinfo; link; link = link->next) {
        if (std::strcmp(link->name, name) == 0) {
            link->data = data;
            return;
        }
    }
    // On an allocation failure the list stays as it was; the allocator has
    // reported any limit it hit.
    auto* link = static_cast<TIFFClientInfoLink*>(_TIFFmallocExt(tif, sizeof(TIFFClientInfoLink)));
    if (!link) return;
    // The name is copied with its terminator. The new link is prepended to the list.
    const size_t len = std::strlen(name) + 1;
    link->name = static_cast<char*>(_TIFFmallocExt(tif, static_cast<tmsize>(len)));
    if (!link->name) {
        _TIFFfreeExt(tif, link);
        return;
    }
    std::memcpy(link->name, name, len);
    link->data = data;
    link->next = tif->tif_clientinfo;
    tif->tif_clientinfo = link;
}

}  // extern "C"
