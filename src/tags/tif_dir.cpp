// The in-memory directory: TIFFSetField/TIFFGetField with the per-tag rules,
// custom values, the reset to defaults, release, and new directories.
//
// Every array the directory holds is a private copy made through the
// accounting allocator.  A set builds its new copies before touching the
// directory, so a set that fails leaves the directory as it was (apart from
// the documented cancellations of SamplesPerPixel and ExtraSamples).
#include <fcntl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/handle.h"
#include "tags/strile_tree.h"
#include "tags/tag_defaults.h"
#include "tags/tif_dir.h"

namespace {

constexpr char kSetModule[] = "_TIFFVSetField";
constexpr char kGetModule[] = "_TIFFVGetField";
constexpr char kCustomValueReason[] = "custom tag binary object";

// The directory owns a block from the accounting allocator until release().
class DirOwned {
  public:
    DirOwned(TIFF* tif, void* p) : tif_(tif), p_(p) {}
    ~DirOwned() { _TIFFfreeExt(tif_, p_); }
    DirOwned(const DirOwned&) = delete;
    DirOwned& operator=(const DirOwned&) = delete;
    void* get() const { return p_; }
    void* release() {
        void* p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    TIFF* tif_;
    void* p_;
};

const char* DirPseudoPrefix(uint32_t tag) { return tag > 0xFFFF ? "pseudo-" : ""; }
const char* DirTagName(const TIFFField* fip) {
    return fip && fip->field_name ? fip->field_name : "Unknown";
}

// Application definitions may carry any 16-bit field bit; the mask has 128.
bool DirFieldIsSet(const TIFF* tif, unsigned bit) {
    return bit <= FIELD_LAST && TIFFFieldSet(tif, bit);
}
void DirSetBit(TIFF* tif, unsigned bit) {
    if (bit <= FIELD_LAST) TIFFSetFieldBit(tif, bit);
}
void DirClrBit(TIFF* tif, unsigned bit) {
    if (bit <= FIELD_LAST) TIFFClrFieldBit(tif, bit);
}

// 8- and 16-bit values travel promoted to int; only the low 16 bits count.
// Arguments are read with va_arg in the function that owns the list: where a
// va_list is passed by value (AArch64), a callee's va_arg does not advance
// the caller's list.
constexpr uint16_t DirLow16(int v) { return static_cast<uint16_t>(v); }

int DirBadValue(TIFF* tif, const TIFFField* fip, uint32_t value) {
    return quarvel::fail(tif, kSetModule, "%s: Bad value %u for \"%s\" tag", tif->tif_name, value,
                         DirTagName(fip));
}

int DirBadValueDouble(TIFF* tif, const TIFFField* fip, double value) {
    return quarvel::fail(tif, kSetModule, "%s: Bad value %f for \"%s\" tag", tif->tif_name, value,
                         DirTagName(fip));
}

int DirNullValue(TIFF* tif, const TIFFField* fip) {
    return quarvel::fail(tif, kSetModule, "%s: Null pointer value for \"%s\" tag", tif->tif_name,
                         DirTagName(fip));
}

int DirBadFieldType(TIFF* tif, const TIFFField* fip) {
    return quarvel::fail(tif, kSetModule, "%s: Bad field type %d for \"%s\"", tif->tif_name,
                         static_cast<int>(fip->field_type), DirTagName(fip));
}

template <typename T>
void DirFree(TIFF* tif, T*& member) {
    _TIFFfreeExt(tif, member);
    member = nullptr;
}

// A private copy of count values.  count 0 gives null and succeeds; a null
// source for a non-empty array fails, as does the allocation.
template <typename T>
[[nodiscard]] bool DirCopyArray(TIFF* tif, const TIFFField* fip, const T* src, uint64_t count,
                                T*& out) {
    out = nullptr;
    if (count == 0) return true;
    if (!src) return DirNullValue(tif, fip);
    if (count > static_cast<uint64_t>(std::numeric_limits<tmsize>::max()))
        return DirBadValue(tif, fip, std::numeric_limits<uint32_t>::max());
    out = static_cast<T*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize>(count), sizeof(T), DirTagName(fip)));
    if (!out) return false;
    std::memcpy(out, src, static_cast<size_t>(count) * sizeof(T));
    return true;
}

// ColorMap and TransferFunction hold 2^BitsPerSample entries per array.
[[nodiscard]] bool DirEntriesPerBits(TIFF* tif, const TIFFField* fip, uint64_t& entries) {
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    if (bits >= 32) {
        return quarvel::fail(tif, kSetModule, "%s: BitsPerSample %u is too large for \"%s\" tag",
                             tif->tif_name, static_cast<unsigned>(bits), DirTagName(fip));
    }
    entries = uint64_t{1} << bits;
    return true;
}

// Reads n uint16 array pointers and copies 2^BitsPerSample entries from each.
[[nodiscard]] bool DirCopyPerBitsArrays(TIFF* tif, const TIFFField* fip, va_list ap, int n,
                                        uint16_t* (&out)[3]) {
    const uint16_t* src[3] = {};
    for (int i = 0; i < n; ++i) src[i] = va_arg(ap, const uint16_t*);
    uint64_t entries = 0;
    if (!DirEntriesPerBits(tif, fip, entries)) return false;
    for (int i = 0; i < 3; ++i) out[i] = nullptr;
    for (int i = 0; i < n; ++i) {
        if (!src[i]) {
            for (int j = 0; j < i; ++j) DirFree(tif, out[j]);
            return DirNullValue(tif, fip);
        }
        if (!DirCopyArray(tif, fip, src[i], entries, out[i])) {
            for (int j = 0; j < i; ++j) DirFree(tif, out[j]);
            return false;
        }
    }
    return true;
}

void DirFreeTransferFunction(TIFF* tif) {
    for (uint16_t*& table : tif->tif_dir.td_transferfunction) DirFree(tif, table);
}

// BitsPerSample is about to change to value: Colormap and TransferFunction
// hold 2^BitsPerSample entries per table, counted when they were set, so
// they no longer match (a larger value would make every later user read
// past their ends).
void DirBitsPerSampleChanging(TIFF* tif, uint16_t value) {
    TIFFDir& td = tif->tif_dir;
    if (value == td.td_bitspersample) return;
    if (td.td_colormap[0] || td.td_colormap[1] || td.td_colormap[2]) {
        TIFFWarningExtR(tif, kSetModule,
                        "BitsPerSample tag value is changing, but Colormap was set with a "
                        "different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_COLORMAP);
        for (uint16_t*& table : td.td_colormap) DirFree(tif, table);
    }
    if (td.td_transferfunction[0]) {
        TIFFWarningExtR(tif, kSetModule,
                        "BitsPerSample tag value is changing, but TransferFunction was set with a "
                        "different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_TRANSFERFUNCTION);
        DirFreeTransferFunction(tif);
    }
}

// SamplesPerPixel is about to change to value: per-sample values read for the
// old count no longer fit.
void DirSamplesPerPixelChanging(TIFF* tif, uint16_t value) {
    TIFFDir& td = tif->tif_dir;
    if (td.td_sminsamplevalue) {
        TIFFWarningExtR(tif, kSetModule,
                        "SamplesPerPixel tag value is changing, but SMinSampleValue tag was read "
                        "with a different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_SMINSAMPLEVALUE);
        DirFree(tif, td.td_sminsamplevalue);
    }
    if (td.td_smaxsamplevalue) {
        TIFFWarningExtR(tif, kSetModule,
                        "SamplesPerPixel tag value is changing, but SMaxSampleValue tag was read "
                        "with a different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_SMAXSAMPLEVALUE);
        DirFree(tif, td.td_smaxsamplevalue);
    }
    // One transfer function would now have to be three.
    if (td.td_transferfunction[0] && static_cast<uint32_t>(value - td.td_extrasamples) >= 2 &&
        td.td_samplesperpixel - td.td_extrasamples <= 1) {
        TIFFWarningExtR(tif, kSetModule,
                        "SamplesPerPixel tag value is changing, but TransferFunction was read with "
                        "a different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_TRANSFERFUNCTION);
        DirFreeTransferFunction(tif);
    }
}

int DirSetExtraSamples(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t count = DirLow16(va_arg(ap, int));
    if (count > td.td_samplesperpixel) return DirBadValue(tif, fip, count);
    const uint16_t* values = va_arg(ap, const uint16_t*);
    if (count > 0 && !values) return DirBadValue(tif, fip, count);
    for (uint16_t i = 0; i < count; ++i) {
        // 999 stands for unassociated alpha in files of some writers.
        if (values[i] > EXTRASAMPLE_UNASSALPHA && values[i] != 999)
            return DirBadValue(tif, fip, count);
    }
    uint16_t* info = nullptr;
    if (!DirCopyArray(tif, fip, values, count, info)) return 0;
    for (uint16_t i = 0; i < count; ++i)
        if (info[i] == 999) info[i] = EXTRASAMPLE_UNASSALPHA;

    if (td.td_transferfunction[0] && td.td_samplesperpixel - count >= 2 &&
        td.td_samplesperpixel - td.td_extrasamples <= 1) {
        TIFFWarningExtR(tif, "setExtraSamples",
                        "ExtraSamples tag value is changing, but TransferFunction was read with a "
                        "different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_TRANSFERFUNCTION);
        DirFreeTransferFunction(tif);
    }
    _TIFFfreeExt(tif, td.td_sampleinfo);
    td.td_sampleinfo = info;
    td.td_extrasamples = count;
    return 1;
}

// The number of zero-terminated names filling exactly len bytes, or 0 after
// reporting.
uint16_t DirCountInkNames(TIFF* tif, uint16_t len, const char* names) {
    uint16_t n = 0;
    if (len > 0 && names) {
        const char* cp = names;
        const char* const end = names + len;
        for (;;) {
            while (cp < end && *cp != '\0') ++cp;
            if (cp >= end) break;
            ++cp;
            ++n;
            if (cp == end) return n;
        }
    }
    TIFFErrorExtR(
        tif, "TIFFSetField",
        "%s: Invalid InkNames value; no null at given buffer end location %u, after %u ink",
        tif->tif_name, static_cast<unsigned>(len), static_cast<unsigned>(n));
    return 0;
}

int DirSetInkNames(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t len = DirLow16(va_arg(ap, int));
    const char* names = va_arg(ap, const char*);
    const uint16_t ninks = DirCountInkNames(tif, len, names);
    if (ninks == 0) return 0;
    char* copy = nullptr;
    if (!DirCopyArray(tif, fip, names, len, copy)) return 0;
    _TIFFfreeExt(tif, td.td_inknames);
    td.td_inknames = copy;
    td.td_inknameslen = len;
    if (TIFFFieldSet(tif, FIELD_NUMBEROFINKS)) {
        if (td.td_numberofinks != ninks) {
            TIFFErrorExtR(tif, kSetModule,
                          "Warning %s; Tag %s:\n  Value %u of NumberOfInks is different from the "
                          "number of inks %u.\n  -> NumberOfInks value adapted to %u",
                          tif->tif_name, DirTagName(fip), static_cast<unsigned>(td.td_numberofinks),
                          static_cast<unsigned>(ninks), static_cast<unsigned>(ninks));
            td.td_numberofinks = ninks;
        }
    } else {
        td.td_numberofinks = ninks;
        TIFFSetFieldBit(tif, FIELD_NUMBEROFINKS);
    }
    if (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL) && td.td_numberofinks != td.td_samplesperpixel) {
        TIFFErrorExtR(tif, kSetModule,
                      "Warning %s; Tag %s:\n  Value %u of NumberOfInks is different from the "
                      "SamplesPerPixel value %u",
                      tif->tif_name, DirTagName(fip), static_cast<unsigned>(td.td_numberofinks),
                      static_cast<unsigned>(td.td_samplesperpixel));
    }
    return 1;
}

int DirSetNumberOfInks(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    if (TIFFFieldSet(tif, FIELD_INKNAMES)) {
        if (value != td.td_numberofinks) {
            return quarvel::fail(
                tif, kSetModule,
                "Error %s; Tag %s:\n  It is not possible to set the value %u for "
                "NumberOfInks\n  which is different from the number of inks in the "
                "InkNames tag (%u)",
                tif->tif_name, DirTagName(fip), static_cast<unsigned>(value),
                static_cast<unsigned>(td.td_numberofinks));
        }
        return 1;
    }
    td.td_numberofinks = value;
    if (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL) && value != td.td_samplesperpixel) {
        TIFFErrorExtR(tif, kSetModule,
                      "Warning %s; Tag %s:\n  Value %u of NumberOfInks is different from the "
                      "SamplesPerPixel value %u",
                      tif->tif_name, DirTagName(fip), static_cast<unsigned>(value),
                      static_cast<unsigned>(td.td_samplesperpixel));
    }
    return 1;
}

int DirSetCompression(TIFF* tif, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    if (TIFFFieldSet(tif, FIELD_COMPRESSION)) {
        if (td.td_compression == value) return 1;
        tif->tif_codeccleanup(tif);
        tif->tif_flags &= ~TIFF_CODERREADY;
    }
    // The codec framework installs the codec's slots and merges its tags.
    const int status = TIFFSetCompressionScheme(tif, value);
    if (status) td.td_compression = value;
    return status;
}

void DirChoosePostDecode(TIFF* tif) {
    if (!(tif->tif_flags & TIFF_SWAB)) return;
    switch (tif->tif_dir.td_bitspersample) {
        case 8:
            tif->tif_postdecode = _TIFFPostDecodeNone;
            break;
        case 16:
            tif->tif_postdecode = _TIFFPostDecodeSwab16;
            break;
        case 24:
            tif->tif_postdecode = _TIFFPostDecodeSwab24;
            break;
        case 32:
            tif->tif_postdecode = _TIFFPostDecodeSwab32;
            break;
        case 64:
        case 128:
            tif->tif_postdecode = _TIFFPostDecodeSwab64;
            break;
        default:
            break;
    }
}

int DirSetSampleFormat(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    if (value < SAMPLEFORMAT_UINT || value > SAMPLEFORMAT_COMPLEXIEEEFP)
        return DirBadValue(tif, fip, value);
    td.td_sampleformat = value;
    // Complex samples swap each half on its own.
    if (value == SAMPLEFORMAT_COMPLEXINT && td.td_bitspersample == 32 &&
        tif->tif_postdecode == _TIFFPostDecodeSwab32) {
        tif->tif_postdecode = _TIFFPostDecodeSwab16;
    } else if ((value == SAMPLEFORMAT_COMPLEXINT || value == SAMPLEFORMAT_COMPLEXIEEEFP) &&
               td.td_bitspersample == 64 && tif->tif_postdecode == _TIFFPostDecodeSwab64) {
        tif->tif_postdecode = _TIFFPostDecodeSwab32;
    }
    return 1;
}

int DirSetSampleValues(TIFF* tif, const TIFFField* fip, va_list ap, double*& member) {
    const uint16_t n = tif->tif_dir.td_samplesperpixel;
    double* copy = nullptr;
    if (tif->tif_flags & TIFF_PERSAMPLE) {
        if (!DirCopyArray(tif, fip, va_arg(ap, const double*), n, copy)) return 0;
    } else {
        const double value = va_arg(ap, double);
        if (n > 0) {
            copy = static_cast<double*>(_TIFFCheckMalloc(tif, n, sizeof(double), DirTagName(fip)));
            if (!copy) return 0;
            std::fill(copy, copy + n, value);
        }
    }
    _TIFFfreeExt(tif, member);
    member = copy;
    return 1;
}

// Tags kept in TIFFDir members.
int DirSetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    switch (tag) {
        case TIFFTAG_SUBFILETYPE:
            td.td_subfiletype = va_arg(ap, uint32_t);
            return 1;
        case TIFFTAG_IMAGEWIDTH:
            td.td_imagewidth = va_arg(ap, uint32_t);
            return 1;
        case TIFFTAG_IMAGELENGTH:
            td.td_imagelength = va_arg(ap, uint32_t);
            return 1;
        case TIFFTAG_IMAGEDEPTH:
            td.td_imagedepth = va_arg(ap, uint32_t);
            return 1;
        case TIFFTAG_BITSPERSAMPLE: {
            const uint16_t value = DirLow16(va_arg(ap, int));
            DirBitsPerSampleChanging(tif, value);
            td.td_bitspersample = value;
            DirChoosePostDecode(tif);
            return 1;
        }
        case TIFFTAG_COMPRESSION:
            return DirSetCompression(tif, ap);
        case TIFFTAG_PHOTOMETRIC:
            td.td_photometric = DirLow16(va_arg(ap, int));
            return 1;
        case TIFFTAG_THRESHHOLDING:
            td.td_threshholding = DirLow16(va_arg(ap, int));
            return 1;
        case TIFFTAG_MINSAMPLEVALUE:
            td.td_minsamplevalue = DirLow16(va_arg(ap, int));
            return 1;
        case TIFFTAG_MAXSAMPLEVALUE:
            td.td_maxsamplevalue = DirLow16(va_arg(ap, int));
            return 1;
        case TIFFTAG_YCBCRPOSITIONING:
            td.td_ycbcrpositioning = DirLow16(va_arg(ap, int));
            return 1;
        case TIFFTAG_FILLORDER: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v != FILLORDER_MSB2LSB && v != FILLORDER_LSB2MSB) return DirBadValue(tif, fip, v);
            td.td_fillorder = v;
            return 1;
        }
        case TIFFTAG_ORIENTATION: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v < ORIENTATION_TOPLEFT || v > ORIENTATION_LEFTBOT) return DirBadValue(tif, fip, v);
            td.td_orientation = v;
            return 1;
        }
        case TIFFTAG_PLANARCONFIG: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v != PLANARCONFIG_CONTIG && v != PLANARCONFIG_SEPARATE)
                return DirBadValue(tif, fip, v);
            td.td_planarconfig = v;
            return 1;
        }
        case TIFFTAG_RESOLUTIONUNIT: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v < RESUNIT_NONE || v > RESUNIT_CENTIMETER) return DirBadValue(tif, fip, v);
            td.td_resolutionunit = v;
            return 1;
        }
        case TIFFTAG_SAMPLESPERPIXEL: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v == 0) return DirBadValue(tif, fip, v);
            if (v != td.td_samplesperpixel) DirSamplesPerPixelChanging(tif, v);
            td.td_samplesperpixel = v;
            return 1;
        }
        case TIFFTAG_ROWSPERSTRIP: {
            const uint32_t v = va_arg(ap, uint32_t);
            if (v == 0) return DirBadValue(tif, fip, v);
            td.td_rowsperstrip = v;
            if (!TIFFFieldSet(tif, FIELD_TILEDIMENSIONS)) {
                td.td_tilelength = v;
                td.td_tilewidth = td.td_imagewidth;
            }
            return 1;
        }
        case TIFFTAG_TILEWIDTH:
        case TIFFTAG_TILELENGTH: {
            const uint32_t v = va_arg(ap, uint32_t);
            const bool width = tag == TIFFTAG_TILEWIDTH;
            if (v % 16 != 0) {
                if (tif->tif_mode != O_RDONLY) return DirBadValue(tif, fip, v);
                TIFFWarningExtR(tif, tif->tif_name,
                                width ? "Nonstandard tile width %u, convert file"
                                      : "Nonstandard tile length %u, convert file",
                                v);
            }
            (width ? td.td_tilewidth : td.td_tilelength) = v;
            tif->tif_flags |= TIFF_TILED;
            return 1;
        }
        case TIFFTAG_TILEDEPTH: {
            const uint32_t v = va_arg(ap, uint32_t);
            if (v == 0) return DirBadValue(tif, fip, v);
            td.td_tiledepth = v;
            return 1;
        }
        case TIFFTAG_XRESOLUTION:
        case TIFFTAG_YRESOLUTION: {
            const double v = va_arg(ap, double);
            if (std::isnan(v) || v < 0) return DirBadValueDouble(tif, fip, v);
            (tag == TIFFTAG_XRESOLUTION ? td.td_xresolution : td.td_yresolution) =
                _TIFFClampDoubleToFloat(v);
            return 1;
        }
        case TIFFTAG_XPOSITION:
            td.td_xposition = _TIFFClampDoubleToFloat(va_arg(ap, double));
            return 1;
        case TIFFTAG_YPOSITION:
            td.td_yposition = _TIFFClampDoubleToFloat(va_arg(ap, double));
            return 1;
        case TIFFTAG_PAGENUMBER:
        case TIFFTAG_HALFTONEHINTS:
        case TIFFTAG_YCBCRSUBSAMPLING: {
            uint16_t* pair = tag == TIFFTAG_PAGENUMBER      ? td.td_pagenumber
                             : tag == TIFFTAG_HALFTONEHINTS ? td.td_halftonehints
                                                            : td.td_ycbcrsubsampling;
            pair[0] = DirLow16(va_arg(ap, int));
            pair[1] = DirLow16(va_arg(ap, int));
            return 1;
        }
        case TIFFTAG_SMINSAMPLEVALUE:
            return DirSetSampleValues(tif, fip, ap, td.td_sminsamplevalue);
        case TIFFTAG_SMAXSAMPLEVALUE:
            return DirSetSampleValues(tif, fip, ap, td.td_smaxsamplevalue);
        case TIFFTAG_COLORMAP: {
            uint16_t* copy[3];
            if (!DirCopyPerBitsArrays(tif, fip, ap, 3, copy)) return 0;
            for (int i = 0; i < 3; ++i) {
                _TIFFfreeExt(tif, td.td_colormap[i]);
                td.td_colormap[i] = copy[i];
            }
            return 1;
        }
        case TIFFTAG_TRANSFERFUNCTION: {
            // One curve for all samples, or one per colour channel.
            const int n = td.td_samplesperpixel - td.td_extrasamples > 1 ? 3 : 1;
            uint16_t* copy[3];
            if (!DirCopyPerBitsArrays(tif, fip, ap, n, copy)) return 0;
            for (int i = 0; i < 3; ++i) {
                _TIFFfreeExt(tif, td.td_transferfunction[i]);
                td.td_transferfunction[i] = copy[i];
            }
            return 1;
        }
        case TIFFTAG_REFERENCEBLACKWHITE: {
            const float* src = va_arg(ap, const float*);
            float* copy = nullptr;
            if (!DirCopyArray(tif, fip, src, 6, copy)) return 0;
            _TIFFfreeExt(tif, td.td_refblackwhite);
            td.td_refblackwhite = copy;
            return 1;
        }
        case TIFFTAG_EXTRASAMPLES:
            return DirSetExtraSamples(tif, fip, ap);
        case TIFFTAG_MATTEING: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            if (v == 0) {
                td.td_extrasamples = 0;
                DirFree(tif, td.td_sampleinfo);
                return 1;
            }
            static constexpr uint16_t kAssocAlpha = EXTRASAMPLE_ASSOCALPHA;
            uint16_t* info = nullptr;
            if (!DirCopyArray(tif, fip, &kAssocAlpha, 1, info)) return 0;
            _TIFFfreeExt(tif, td.td_sampleinfo);
            td.td_sampleinfo = info;
            td.td_extrasamples = 1;
            return 1;
        }
        case TIFFTAG_SAMPLEFORMAT:
            return DirSetSampleFormat(tif, fip, ap);
        case TIFFTAG_DATATYPE: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            static constexpr uint16_t kFormatOfDataType[] = {
                SAMPLEFORMAT_VOID, SAMPLEFORMAT_INT, SAMPLEFORMAT_UINT, SAMPLEFORMAT_IEEEFP};
            if (v > 3) return DirBadValue(tif, fip, v);
            td.td_sampleformat = kFormatOfDataType[v];
            return 1;
        }
        case TIFFTAG_SUBIFD: {
            if (tif->tif_flags & TIFF_INSUBIFD)
                return quarvel::fail(tif, kSetModule, "%s: Sorry, cannot nest SubIFDs",
                                     tif->tif_name);
            const uint16_t count = DirLow16(va_arg(ap, int));
            const uint64_t* offsets = va_arg(ap, const uint64_t*);
            if (count > 0 && !offsets) return DirBadValue(tif, fip, count);
            uint64_t* copy = nullptr;
            if (!DirCopyArray(tif, fip, offsets, count, copy)) return 0;
            _TIFFfreeExt(tif, td.td_subifdoffsets);
            td.td_subifdoffsets = copy;
            td.td_subifdcount = count;
            return 1;
        }
        case TIFFTAG_INKNAMES:
            return DirSetInkNames(tif, fip, ap);
        case TIFFTAG_NUMBEROFINKS:
            return DirSetNumberOfInks(tif, fip, ap);
        case TIFFTAG_PERSAMPLE:
            if (DirLow16(va_arg(ap, int)) == 1)
                tif->tif_flags |= TIFF_PERSAMPLE;
            else
                tif->tif_flags &= ~TIFF_PERSAMPLE;
            return 1;
        default:
            break;
    }
    if (fip->field_bit == FIELD_IGNORE) {
        return quarvel::fail(tif, kSetModule, "%s: Ignored %stag \"%s\" (not supported by quarvel)",
                             tif->tif_name, DirPseudoPrefix(tag), DirTagName(fip));
    }
    return quarvel::fail(tif, kSetModule, "%s: Invalid %stag \"%s\" (not supported by codec)",
                         tif->tif_name, DirPseudoPrefix(tag), DirTagName(fip));
}

// ---- Custom values ----

int DirFindCustom(const TIFFDir& td, uint32_t tag) {
    for (int i = 0; i < td.td_customvaluecount; ++i)
        if (td.td_customvalues[i].info->field_tag == tag) return i;
    return -1;
}

bool DirIsDotRange(const TIFFField* fip) {
    return fip->field_tag == TIFFTAG_DOTRANGE && fip->field_name &&
           std::strcmp(fip->field_name, "DotRange") == 0;
}

// Values are stored in size bytes per value; a definition whose set/get size
// is smaller than the data type's width keeps only the leading bytes.
template <typename T>
void DirStore(void* dst, int size, T value) {
    std::memcpy(dst, &value, std::min(static_cast<size_t>(size), sizeof value));
}

template <typename T>
T DirLoad(const void* src, int size) {
    T value{};
    std::memcpy(&value, src, std::min(static_cast<size_t>(size), sizeof value));
    return value;
}

// A double as float without clamping: out-of-range values become infinite.
float DirDoubleToFloat(double v) {
    if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// One value of a custom tag, read as its data type travels.
int DirSetCustomScalar(TIFF* tif, const TIFFField* fip, void* val, int size, va_list ap) {
    const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
    switch (fip->field_type) {
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            DirStore(val, size, static_cast<uint8_t>(va_arg(ap, int)));
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            DirStore(val, size, static_cast<uint16_t>(va_arg(ap, int)));
            return 1;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD:
            DirStore(val, size, va_arg(ap, uint32_t));
            return 1;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL: {
            const double v = va_arg(ap, double);
            if (size == 8) {
                DirStore(val, size, v);
                return 1;
            }
            if (size != 4)
                TIFFErrorExtR(tif, kSetModule,
                              "Rational2Double: .set_get_field_type in not 4 but %d", size);
            DirStore(val, size, DirDoubleToFloat(v));
            return 1;
        }
        case TIFF_FLOAT:
            DirStore(val, size, _TIFFClampDoubleToFloat(va_arg(ap, double)));
            return 1;
        case TIFF_DOUBLE:
            DirStore(val, size, va_arg(ap, double));
            return 1;
        case TIFF_LONG8:
        case TIFF_IFD8: {
            const uint64_t v = va_arg(ap, uint64_t);
            if (!big && v > 0xFFFFFFFFu) {
                return quarvel::fail(
                    tif, kSetModule,
                    "%s: Bad LONG8 or IFD8 value %lu for \"%s\" tag %d in ClassicTIFF. "
                    "Tag won't be written to file",
                    tif->tif_name, static_cast<unsigned long>(v), DirTagName(fip),
                    static_cast<int>(fip->field_tag));
            }
            DirStore(val, size, v);
            return 1;
        }
        case TIFF_SLONG8: {
            const int64_t v = va_arg(ap, int64_t);
            if (!big && (v < INT32_MIN || v > INT32_MAX)) {
                return quarvel::fail(
                    tif, kSetModule,
                    "%s: Bad SLONG8 value %li for \"%s\" tag %d in ClassicTIFF. Tag "
                    "won't be written to file",
                    tif->tif_name, static_cast<long>(v), DirTagName(fip),
                    static_cast<int>(fip->field_tag));
            }
            DirStore(val, size, v);
            return 1;
        }
        default:
            std::memset(val, 0, static_cast<size_t>(size));
            return DirBadFieldType(tif, fip);
    }
}

// Classic TIFF stores LONG8 and SLONG8 values in 32 bits.
int DirCheckClassicArray(TIFF* tif, const TIFFField* fip, const void* values, uint32_t count,
                         int size) {
    if ((tif->tif_flags & TIFF_BIGTIFF) || size != 8) return 1;
    const auto* bytes = static_cast<const uint8_t*>(values);
    for (uint32_t i = 0; i < count; ++i) {
        if (fip->field_type == TIFF_LONG8) {
            const uint64_t v = DirLoad<uint64_t>(bytes + uint64_t{8} * i, 8);
            if (v > 0xFFFFFFFFu) {
                return quarvel::fail(
                    tif, kSetModule,
                    "%s: Bad LONG8 value %lu at %d. array position for \"%s\" tag %d "
                    "in ClassicTIFF. Tag won't be written to file",
                    tif->tif_name, static_cast<unsigned long>(v), static_cast<int>(i),
                    DirTagName(fip), static_cast<int>(fip->field_tag));
            }
        } else if (fip->field_type == TIFF_SLONG8) {
            const int64_t v = DirLoad<int64_t>(bytes + uint64_t{8} * i, 8);
            if (v < INT32_MIN || v > INT32_MAX) {
                return quarvel::fail(
                    tif, kSetModule,
                    "%s: Bad SLONG8 value %li at %d. array position for \"%s\" tag %d "
                    "in ClassicTIFF. Tag won't be written to file",
                    tif->tif_name, static_cast<long>(v), static_cast<int>(i), DirTagName(fip),
                    static_cast<int>(fip->field_tag));
            }
        } else {
            return 1;
        }
    }
    return 1;
}

// Stores a finished value in the tag's entry (made at the end of the list
// when the tag has none yet), replacing the old value.
int DirStoreCustom(TIFF* tif, const TIFFField* fip, uint32_t count, DirOwned& value) {
    TIFFDir& td = tif->tif_dir;
    int at = DirFindCustom(td, fip->field_tag);
    if (at < 0) {
        const tmsize bytes = static_cast<tmsize>(td.td_customvaluecount + 1) *
                             static_cast<tmsize>(sizeof(TIFFTagValue));
        auto* list = static_cast<TIFFTagValue*>(_TIFFreallocExt(tif, td.td_customvalues, bytes));
        if (!list) {
            return quarvel::fail(tif, kSetModule,
                                 "%s: Failed to allocate space for list of custom values",
                                 tif->tif_name);
        }
        td.td_customvalues = list;
        at = td.td_customvaluecount++;
        list[at] = TIFFTagValue{fip, 0, nullptr};
    }
    TIFFTagValue& tv = td.td_customvalues[at];
    _TIFFfreeExt(tif, tv.value);
    tv.count = static_cast<int>(count);
    tv.value = value.release();
    return 1;
}

int DirSetCustom(TIFF* tif, const TIFFField* fip, va_list ap) {
    const int size = TIFFFieldSetGetSize(fip);
    if (size == 0) return DirBadFieldType(tif, fip);
    DirOwned value(tif, nullptr);
    uint32_t count = 0;

    if (fip->field_type == TIFF_ASCII) {
        const char* text;
        if (fip->field_passcount) {
            count = va_arg(ap, uint32_t);
            text = va_arg(ap, const char*);
        } else {
            text = va_arg(ap, const char*);
            if (!text) return DirNullValue(tif, fip);
            const size_t len = std::strlen(text) + 1;
            count = len >= 0x80000000u ? 0x80000000u : static_cast<uint32_t>(len);
        }
        if (count >= 0x80000000u) {
            return quarvel::fail(tif, kSetModule,
                                 "%s: Too long string value for \"%s\". Maximum supported is "
                                 "2147483647 bytes",
                                 tif->tif_name, DirTagName(fip));
        }
        if (count > 0) {
            if (!text) return DirNullValue(tif, fip);
            DirOwned copy(tif, _TIFFCheckMalloc(tif, count, 1, kCustomValueReason));
            if (!copy.get()) return 0;
            std::memcpy(copy.get(), text, count);
            return DirStoreCustom(tif, fip, count, copy);
        }
        return DirStoreCustom(tif, fip, 0, value);
    }

    const int16_t wc = fip->field_writecount;
    const bool variable =
        wc == TIFF_COUNT_VARIABLE || wc == TIFF_COUNT_PER_SAMPLE || wc == TIFF_COUNT_VARIABLE32;
    if (fip->field_passcount)
        count = va_arg(ap, uint32_t);
    else if (wc == TIFF_COUNT_VARIABLE || wc == TIFF_COUNT_VARIABLE32)
        count = 1;
    else if (wc == TIFF_COUNT_PER_SAMPLE)
        count = tif->tif_dir.td_samplesperpixel;
    else
        count = wc > 0 ? static_cast<uint32_t>(wc) : 0;
    if (count == 0) {
        TIFFWarningExtR(tif, kSetModule,
                        "%s: Null count for \"%s\" (type %d, writecount %d, passcount %d)",
                        tif->tif_name, DirTagName(fip), static_cast<int>(fip->field_type), wc,
                        fip->field_passcount);
        return DirStoreCustom(tif, fip, 0, value);
    }
    if (count > static_cast<uint32_t>(INT32_MAX)) return DirBadValue(tif, fip, count);
    DirOwned copy(tif, _TIFFCheckMalloc(tif, count, size, kCustomValueReason));
    if (!copy.get()) return 0;
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    std::memset(copy.get(), 0, bytes);

    if (DirIsDotRange(fip)) {
        if (bytes < 2 * sizeof(uint16_t)) return DirBadFieldType(tif, fip);
        const uint16_t pair[2] = {DirLow16(va_arg(ap, int)), DirLow16(va_arg(ap, int))};
        std::memcpy(copy.get(), pair, sizeof pair);
    } else if (fip->field_passcount || variable || count > 1) {
        const void* src = va_arg(ap, const void*);
        if (!src) return DirNullValue(tif, fip);
        std::memcpy(copy.get(), src, bytes);
        if (!DirCheckClassicArray(tif, fip, copy.get(), count, size)) return 0;
    } else if (!DirSetCustomScalar(tif, fip, copy.get(), size, ap)) {
        return 0;
    }
    return DirStoreCustom(tif, fip, count, copy);
}

int DirGetCustom(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap) {
    const TIFFDir& td = tif->tif_dir;
    const int at = DirFindCustom(td, tag);
    if (at < 0) return 0;
    const TIFFTagValue& tv = td.td_customvalues[at];
    const int size = TIFFFieldSetGetSize(tv.info);
    if (fip->field_passcount) {
        if (fip->field_readcount == TIFF_COUNT_VARIABLE32)
            *va_arg(ap, uint32_t*) = static_cast<uint32_t>(tv.count);
        else
            *va_arg(ap, uint16_t*) = static_cast<uint16_t>(tv.count);
        *va_arg(ap, void**) = tv.value;
        return 1;
    }
    if (DirIsDotRange(fip)) {
        if (!tv.value || static_cast<int64_t>(tv.count) * size < 4) return 0;
        const auto* pair = static_cast<const uint8_t*>(tv.value);
        *va_arg(ap, uint16_t*) = DirLoad<uint16_t>(pair, 2);
        *va_arg(ap, uint16_t*) = DirLoad<uint16_t>(pair + 2, 2);
        return 1;
    }
    const int16_t rc = fip->field_readcount;
    if (fip->field_type == TIFF_ASCII || rc == TIFF_COUNT_VARIABLE || rc == TIFF_COUNT_PER_SAMPLE ||
        rc == TIFF_COUNT_VARIABLE32 || tv.count > 1) {
        *va_arg(ap, void**) = tv.value;
        return 1;
    }
    if (!tv.value) return 0;
    switch (fip->field_type) {
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            *va_arg(ap, uint8_t*) = DirLoad<uint8_t>(tv.value, size);
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            *va_arg(ap, uint16_t*) = DirLoad<uint16_t>(tv.value, size);
            return 1;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD:
            *va_arg(ap, uint32_t*) = DirLoad<uint32_t>(tv.value, size);
            return 1;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            if (size == 8) {
                *va_arg(ap, double*) = DirLoad<double>(tv.value, size);
                return 1;
            }
            if (size != 4)
                TIFFErrorExtR(tif, kGetModule,
                              "Rational2Double: .set_get_field_type in not 4 but %d", size);
            *va_arg(ap, float*) = DirLoad<float>(tv.value, size);
            return 1;
        case TIFF_FLOAT:
            *va_arg(ap, float*) = DirLoad<float>(tv.value, size);
            return 1;
        case TIFF_DOUBLE:
            *va_arg(ap, double*) = DirLoad<double>(tv.value, size);
            return 1;
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            *va_arg(ap, uint64_t*) = DirLoad<uint64_t>(tv.value, size);
            return 1;
        default:
            return 0;
    }
}

int DirGetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    switch (tag) {
        case TIFFTAG_SUBFILETYPE:
            *va_arg(ap, uint32_t*) = td.td_subfiletype;
            return 1;
        case TIFFTAG_IMAGEWIDTH:
            *va_arg(ap, uint32_t*) = td.td_imagewidth;
            return 1;
        case TIFFTAG_IMAGELENGTH:
            *va_arg(ap, uint32_t*) = td.td_imagelength;
            return 1;
        case TIFFTAG_ROWSPERSTRIP:
            *va_arg(ap, uint32_t*) = td.td_rowsperstrip;
            return 1;
        case TIFFTAG_TILEWIDTH:
            *va_arg(ap, uint32_t*) = td.td_tilewidth;
            return 1;
        case TIFFTAG_TILELENGTH:
            *va_arg(ap, uint32_t*) = td.td_tilelength;
            return 1;
        case TIFFTAG_IMAGEDEPTH:
            *va_arg(ap, uint32_t*) = td.td_imagedepth;
            return 1;
        case TIFFTAG_TILEDEPTH:
            *va_arg(ap, uint32_t*) = td.td_tiledepth;
            return 1;
        case TIFFTAG_BITSPERSAMPLE:
            *va_arg(ap, uint16_t*) = td.td_bitspersample;
            return 1;
        case TIFFTAG_COMPRESSION:
            *va_arg(ap, uint16_t*) = td.td_compression;
            return 1;
        case TIFFTAG_PHOTOMETRIC:
            *va_arg(ap, uint16_t*) = td.td_photometric;
            return 1;
        case TIFFTAG_THRESHHOLDING:
            *va_arg(ap, uint16_t*) = td.td_threshholding;
            return 1;
        case TIFFTAG_FILLORDER:
            *va_arg(ap, uint16_t*) = td.td_fillorder;
            return 1;
        case TIFFTAG_ORIENTATION:
            *va_arg(ap, uint16_t*) = td.td_orientation;
            return 1;
        case TIFFTAG_SAMPLESPERPIXEL:
            *va_arg(ap, uint16_t*) = td.td_samplesperpixel;
            return 1;
        case TIFFTAG_MINSAMPLEVALUE:
            *va_arg(ap, uint16_t*) = td.td_minsamplevalue;
            return 1;
        case TIFFTAG_MAXSAMPLEVALUE:
            *va_arg(ap, uint16_t*) = td.td_maxsamplevalue;
            return 1;
        case TIFFTAG_PLANARCONFIG:
            *va_arg(ap, uint16_t*) = td.td_planarconfig;
            return 1;
        case TIFFTAG_RESOLUTIONUNIT:
            *va_arg(ap, uint16_t*) = td.td_resolutionunit;
            return 1;
        case TIFFTAG_SAMPLEFORMAT:
            *va_arg(ap, uint16_t*) = td.td_sampleformat;
            return 1;
        case TIFFTAG_YCBCRPOSITIONING:
            *va_arg(ap, uint16_t*) = td.td_ycbcrpositioning;
            return 1;
        case TIFFTAG_NUMBEROFINKS:
            *va_arg(ap, uint16_t*) = td.td_numberofinks;
            return 1;
        case TIFFTAG_XRESOLUTION:
            *va_arg(ap, float*) = td.td_xresolution;
            return 1;
        case TIFFTAG_YRESOLUTION:
            *va_arg(ap, float*) = td.td_yresolution;
            return 1;
        case TIFFTAG_XPOSITION:
            *va_arg(ap, float*) = td.td_xposition;
            return 1;
        case TIFFTAG_YPOSITION:
            *va_arg(ap, float*) = td.td_yposition;
            return 1;
        case TIFFTAG_SMINSAMPLEVALUE:
        case TIFFTAG_SMAXSAMPLEVALUE: {
            const bool min = tag == TIFFTAG_SMINSAMPLEVALUE;
            const double* values = min ? td.td_sminsamplevalue : td.td_smaxsamplevalue;
            if (tif->tif_flags & TIFF_PERSAMPLE) {
                *va_arg(ap, const double**) = values;
                return 1;
            }
            if (!values || td.td_samplesperpixel == 0) return 0;
            const double* end = values + td.td_samplesperpixel;
            *va_arg(ap, double*) =
                min ? *std::min_element(values, end) : *std::max_element(values, end);
            return 1;
        }
        case TIFFTAG_PAGENUMBER:
        case TIFFTAG_HALFTONEHINTS:
        case TIFFTAG_YCBCRSUBSAMPLING: {
            const uint16_t* pair = tag == TIFFTAG_PAGENUMBER      ? td.td_pagenumber
                                   : tag == TIFFTAG_HALFTONEHINTS ? td.td_halftonehints
                                                                  : td.td_ycbcrsubsampling;
            *va_arg(ap, uint16_t*) = pair[0];
            *va_arg(ap, uint16_t*) = pair[1];
            return 1;
        }
        case TIFFTAG_COLORMAP:
            for (const uint16_t* table : td.td_colormap) *va_arg(ap, const uint16_t**) = table;
            return 1;
        case TIFFTAG_TRANSFERFUNCTION: {
            const bool three = td.td_samplesperpixel - td.td_extrasamples > 1;
            *va_arg(ap, const uint16_t**) = td.td_transferfunction[0];
            *va_arg(ap, const uint16_t**) = three ? td.td_transferfunction[1] : nullptr;
            *va_arg(ap, const uint16_t**) = three ? td.td_transferfunction[2] : nullptr;
            return 1;
        }
        case TIFFTAG_REFERENCEBLACKWHITE:
            *va_arg(ap, const float**) = td.td_refblackwhite;
            return 1;
        case TIFFTAG_EXTRASAMPLES:
            *va_arg(ap, uint16_t*) = td.td_extrasamples;
            *va_arg(ap, const uint16_t**) = td.td_sampleinfo;
            return 1;
        case TIFFTAG_SUBIFD:
            *va_arg(ap, uint16_t*) = td.td_subifdcount;
            *va_arg(ap, const uint64_t**) = td.td_subifdoffsets;
            return 1;
        case TIFFTAG_INKNAMES:
            *va_arg(ap, const char**) = td.td_inknames;
            return 1;
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_TILEOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS:
        case TIFFTAG_TILEBYTECOUNTS: {
            // Deferred arrays may not be in memory yet.
            (void)tif->tif_loadstrilearrays(tif, 1);
            const bool offsets = tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS;
            const uint64_t* values = offsets ? td.td_stripoffset : td.td_stripbytecount;
            *va_arg(ap, const uint64_t**) = values;
            return values != nullptr;
        }
        case TIFFTAG_MATTEING:
            *va_arg(ap, uint16_t*) = td.td_extrasamples == 1 && td.td_sampleinfo &&
                                     td.td_sampleinfo[0] == EXTRASAMPLE_ASSOCALPHA;
            return 1;
        case TIFFTAG_DATATYPE:
            switch (td.td_sampleformat) {
                case SAMPLEFORMAT_UINT:
                    *va_arg(ap, uint16_t*) = 2;
                    break;
                case SAMPLEFORMAT_INT:
                    *va_arg(ap, uint16_t*) = 1;
                    break;
                case SAMPLEFORMAT_IEEEFP:
                    *va_arg(ap, uint16_t*) = 3;
                    break;
                case SAMPLEFORMAT_VOID:
                    *va_arg(ap, uint16_t*) = 0;
                    break;
                default:
                    break;
            }
            return 1;
        default:
            return quarvel::fail(tif, kGetModule,
                                 "%s: Invalid %stag \"%s\" (not supported by codec)", tif->tif_name,
                                 DirPseudoPrefix(tag), DirTagName(fip));
    }
}

}  // namespace

int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) return 0;
    const int status = fip->field_bit == FIELD_CUSTOM ? DirSetCustom(tif, fip, ap)
                                                      : DirSetStandard(tif, fip, tag, ap);
    if (status) {
        if (const TIFFField* set = TIFFFieldWithTag(tif, tag)) DirSetBit(tif, set->field_bit);
        tif->tif_flags |= TIFF_DIRTYDIR;
    }
    return status;
}

int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) return 0;
    return fip->field_bit == FIELD_CUSTOM ? DirGetCustom(tif, fip, tag, ap)
                                          : DirGetStandard(tif, fip, tag, ap);
}

int TIFFSetupDefaultDirectory(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    _TIFFSetupFields(tif, _TIFFGetCoreFields());
    std::memset(&td, 0, sizeof td);
    td.td_imagedepth = 1;
    td.td_tiledepth = 1;
    td.td_bitspersample = 1;
    td.td_sampleformat = SAMPLEFORMAT_UINT;
    td.td_compression = COMPRESSION_NONE;
    td.td_threshholding = THRESHHOLD_BILEVEL;
    td.td_fillorder = FILLORDER_MSB2LSB;
    td.td_orientation = ORIENTATION_TOPLEFT;
    td.td_samplesperpixel = 1;
    td.td_rowsperstrip = 0xFFFFFFFFu;
    td.td_maxsamplevalue = 1;
    td.td_resolutionunit = RESUNIT_INCH;
    td.td_planarconfig = PLANARCONFIG_CONTIG;
    td.td_ycbcrsubsampling[0] = 2;
    td.td_ycbcrsubsampling[1] = 2;
    td.td_ycbcrpositioning = YCBCRPOSITION_CENTERED;
    tif->tif_postdecode = _TIFFPostDecodeNone;
    tif->tif_lastfield = nullptr;
    tif->tif_tagmethods = TIFFTagMethods{_TIFFVSetField, _TIFFVGetField, nullptr};

    // Application tables merged into the previous directory; their tags come
    // back through the tag extender.
    quarvel::FreeMergedFieldTables(tif);

    // Application tags come back here, before Compression installs a codec.
    quarvel::CallTagExtender(tif);

    (void)TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Defaults are not a change to the file.
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_TILED);
    return 1;
}

extern "C" {

int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVSetField(tif, tag, ap);
    va_end(ap);
    return status;
}

int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "TIFFSetField";
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip)
        return quarvel::fail(tif, module, "%s: Unknown %stag %u", tif->tif_name,
                             DirPseudoPrefix(tag), tag);
    if ((tif->tif_flags & TIFF_HASWRITTEN) && tag != TIFFTAG_IMAGELENGTH && !fip->field_changeable)
        return quarvel::fail(tif, module, "%s: Cannot modify tag \"%s\" while writing",
                             tif->tif_name, DirTagName(fip));
    return tif->tif_tagmethods.vsetfield(tif, tag, ap);
}

int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVGetField(tif, tag, ap);
    va_end(ap);
    return status;
}

int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) return 0;
    // Pseudo-tags have no field bit of their own: their codec answers.
    if (tag <= 0xFFFF && !DirFieldIsSet(tif, fip->field_bit)) return 0;
    return tif->tif_tagmethods.vgetfield(tif, tag, ap);
}

int TIFFUnsetField(TIFF* tif, uint32_t tag) {
    const TIFFField* fip = TIFFFieldWithTag(tif, tag);
    if (!fip) return 0;
    TIFFDir& td = tif->tif_dir;
    if (fip->field_bit != FIELD_CUSTOM) {
        DirClrBit(tif, fip->field_bit);
    } else {
        const int at = DirFindCustom(td, tag);
        if (at >= 0) {
            _TIFFfreeExt(tif, td.td_customvalues[at].value);
            std::memmove(
                td.td_customvalues + at, td.td_customvalues + at + 1,
                static_cast<size_t>(td.td_customvaluecount - at - 1) * sizeof(TIFFTagValue));
            --td.td_customvaluecount;
        }
    }
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

int TIFFGetTagListCount(TIFF* tif) { return tif->tif_dir.td_customvaluecount; }

uint32_t TIFFGetTagListEntry(TIFF* tif, int index) {
    const TIFFDir& td = tif->tif_dir;
    if (index < 0 || index >= td.td_customvaluecount) return 0xFFFFFFFFu;
    return td.td_customvalues[index].info->field_tag;
}

TIFFTagMethods* TIFFAccessTagMethods(TIFF* tif) { return &tif->tif_tagmethods; }

void TIFFFreeDirectory(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    if (tif->tif_codeccleanup) tif->tif_codeccleanup(tif);
    std::memset(td.td_fieldsset, 0, sizeof td.td_fieldsset);
    DirFree(tif, td.td_sminsamplevalue);
    DirFree(tif, td.td_smaxsamplevalue);
    for (uint16_t*& table : td.td_colormap) DirFree(tif, table);
    DirFree(tif, td.td_sampleinfo);
    DirFree(tif, td.td_subifdoffsets);
    DirFree(tif, td.td_inknames);
    DirFree(tif, td.td_refblackwhite);
    DirFreeTransferFunction(tif);
    DirFree(tif, td.td_stripoffset);
    DirFree(tif, td.td_stripbytecount);
    quarvel::FreeLazyStriles(tif);
    for (int i = 0; i < td.td_customvaluecount; ++i) _TIFFfreeExt(tif, td.td_customvalues[i].value);
    DirFree(tif, td.td_customvalues);
    td.td_customvaluecount = 0;
    std::memset(&td.td_stripoffset_dirent, 0, sizeof td.td_stripoffset_dirent);
    std::memset(&td.td_stripbytecount_dirent, 0, sizeof td.td_stripbytecount_dirent);
    td.td_dirspace_write = 0;
    td.td_dirspace_read = 0;
    DirFree(tif, td.td_dirblocks);
    td.td_ndirblocks = 0;
    td.td_ondisk = 0;
}

int TIFFCreateDirectory(TIFF* tif) {
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    tif->tif_diroff = 0;
    tif->tif_nextdiroff = 0;
    tif->tif_curoff = 0;
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curstrip = 0xFFFFFFFFu;
    tif->tif_dir.td_ondisk = 0;
    return 0;
}

}  // extern "C"
