// The "Predictor" filter: horizontal differencing (2) and floating-point
// prediction (3), applied row by row between the data layer and a codec.
//
// Decoding undoes the filter in the caller's buffer after the codec has
// filled it; encoding filters a private copy, so the caller's data is never
// changed.  Sample arithmetic wraps modulo the sample width (modulo 256 for
// the byte planes of the floating-point filter).
//
// Rows come from the caller's buffer at any alignment: samples are loaded and
// stored through memcpy.
#include "codecs/predict.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kFieldPredictor = FIELD_CODEC;

constexpr TIFFField kPredictorFields[] = {
    {TIFFTAG_PREDICTOR, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, kFieldPredictor, 0, 0,
     const_cast<char*>("Predictor"), nullptr},
};

PredictorState* PredictorGetState(TIFF* tif) {
    return static_cast<PredictorState*>(tif->tif_codecstate);
}

template <typename T>
T PredictorLoad(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void PredictorStore(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// A row must hold whole pixels: a multiple of unit * stride bytes (with a
// stride of 0, only the empty row).
[[nodiscard]] bool PredictorRowFits(TIFF* tif, tmsize bytes, tmsize unit, tmsize stride,
                                    const char* module, const char* text) {
    const tmsize step = unit * stride;
    if (step == 0 ? bytes == 0 : bytes % step == 0) return true;
    return quarvel::failWith(false, tif, module, "%s", text);
}

// ---- Horizontal differencing -----------------------------------------------

// v[i] += v[i - s] for increasing i, over w = bytes / sizeof(T) values.
template <typename T>
void PredictorHorAccum(uint8_t* row, tmsize bytes, tmsize s) {
    constexpr tmsize n = sizeof(T);
    const tmsize w = bytes / n;
    for (tmsize i = s; i < w; ++i) {
        const T sum =
            static_cast<T>(PredictorLoad<T>(row + i * n) + PredictorLoad<T>(row + (i - s) * n));
        PredictorStore<T>(row + i * n, sum);
    }
}

// v[i] -= v[i - s] for decreasing i, so that both operands are input values.
template <typename T>
void PredictorHorDiffer(uint8_t* row, tmsize bytes, tmsize s) {
    constexpr tmsize n = sizeof(T);
    const tmsize w = bytes / n;
    for (tmsize i = w - 1; i >= s; --i) {
        const T d =
            static_cast<T>(PredictorLoad<T>(row + i * n) - PredictorLoad<T>(row + (i - s) * n));
        PredictorStore<T>(row + i * n, d);
    }
}

[[nodiscard]] int horAcc8(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 1, s, "horAcc8", "(cc%stride)!=0")) return 0;
    if (bytes <= s) return 1;
    // RGB and RGBA rows keep the running sums in registers.
    if (s == 3) {
        uint8_t r = row[0];
        uint8_t g = row[1];
        uint8_t b = row[2];
        for (tmsize i = 3; i < bytes; i += 3) {
            r = static_cast<uint8_t>(r + row[i]);
            g = static_cast<uint8_t>(g + row[i + 1]);
            b = static_cast<uint8_t>(b + row[i + 2]);
            row[i] = r;
            row[i + 1] = g;
            row[i + 2] = b;
        }
        return 1;
    }
    if (s == 4) {
        uint8_t r = row[0];
        uint8_t g = row[1];
        uint8_t b = row[2];
        uint8_t a = row[3];
        for (tmsize i = 4; i < bytes; i += 4) {
            r = static_cast<uint8_t>(r + row[i]);
            g = static_cast<uint8_t>(g + row[i + 1]);
            b = static_cast<uint8_t>(b + row[i + 2]);
            a = static_cast<uint8_t>(a + row[i + 3]);
            row[i] = r;
            row[i + 1] = g;
            row[i + 2] = b;
            row[i + 3] = a;
        }
        return 1;
    }
    PredictorHorAccum<uint8_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horAcc16(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 2, s, "horAcc16", "cc%(2*stride))!=0")) return 0;
    PredictorHorAccum<uint16_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horAcc32(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 4, s, "horAcc32", "cc%(4*stride))!=0")) return 0;
    PredictorHorAccum<uint32_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horAcc64(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 8, s, "horAcc64", "cc%(8*stride))!=0")) return 0;
    PredictorHorAccum<uint64_t>(row, bytes, s);
    return 1;
}

// Byte-swapped files: the values reach host order before they are summed.
[[nodiscard]] int horAcc16Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(row), bytes / 2);
    return horAcc16(tif, row, bytes);
}

[[nodiscard]] int horAcc32Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(row), bytes / 4);
    return horAcc32(tif, row, bytes);
}

[[nodiscard]] int horAcc64Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(row), bytes / 8);
    return horAcc64(tif, row, bytes);
}

[[nodiscard]] int horDiff8(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 1, s, "horDiff8", "(cc%stride)!=0")) return 0;
    PredictorHorDiffer<uint8_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horDiff16(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 2, s, "horDiff16", "(cc%(2*stride))!=0")) return 0;
    PredictorHorDiffer<uint16_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horDiff32(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 4, s, "horDiff32", "(cc%(4*stride))!=0")) return 0;
    PredictorHorDiffer<uint32_t>(row, bytes, s);
    return 1;
}

[[nodiscard]] int horDiff64(TIFF* tif, uint8_t* row, tmsize bytes) {
    const tmsize s = PredictorGetState(tif)->stride;
    if (!PredictorRowFits(tif, bytes, 8, s, "horDiff64", "(cc%(8*stride))!=0")) return 0;
    PredictorHorDiffer<uint64_t>(row, bytes, s);
    return 1;
}

// Byte-swapped files: differences are taken in host order, then stored in
// file order.
[[nodiscard]] int horDiff16Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    if (!horDiff16(tif, row, bytes)) return 0;
    TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(row), bytes / 2);
    return 1;
}

[[nodiscard]] int horDiff32Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    if (!horDiff32(tif, row, bytes)) return 0;
    TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(row), bytes / 4);
    return 1;
}

[[nodiscard]] int horDiff64Swapped(TIFF* tif, uint8_t* row, tmsize bytes) {
    if (!horDiff64(tif, row, bytes)) return 0;
    TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(row), bytes / 8);
    return 1;
}

// ---- Floating-point prediction ---------------------------------------------
//
// An encoded row of w values of b bytes holds b planes of w bytes, the plane
// of the most significant bytes first, differenced byte by byte across the
// whole row with the pixel stride.

// Position in a host-order value of its byte of significance k.
constexpr tmsize PredictorHostByte(tmsize b, tmsize k) {
    return std::endian::native == std::endian::little ? k : b - 1 - k;
}

[[nodiscard]] int fpAcc(TIFF* tif, uint8_t* row, tmsize bytes) {
    static const char module[] = "fpAcc";
    const tmsize s = PredictorGetState(tif)->stride;
    const tmsize b = tif->tif_dir.td_bitspersample / 8;
    if (!PredictorRowFits(tif, bytes, b, s, module, "cc%(bps*stride))!=0")) return 0;
    if (bytes == 0) return 1;
    auto* scratch = static_cast<uint8_t*>(_TIFFmallocExt(tif, bytes));
    if (!scratch) return 0;
    for (tmsize i = s; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - s]);
    std::memcpy(scratch, row, static_cast<size_t>(bytes));
    const tmsize w = bytes / b;
    for (tmsize k = 0; k < b; ++k) {
        const uint8_t* plane = scratch + (b - 1 - k) * w;
        uint8_t* out = row + PredictorHostByte(b, k);
        for (tmsize i = 0; i < w; ++i) out[i * b] = plane[i];
    }
    _TIFFfreeExt(tif, scratch);
    return 1;
}

[[nodiscard]] int fpDiff(TIFF* tif, uint8_t* row, tmsize bytes) {
    static const char module[] = "fpDiff";
    const tmsize s = PredictorGetState(tif)->stride;
    const tmsize b = tif->tif_dir.td_bitspersample / 8;
    if (!PredictorRowFits(tif, bytes, b, s, module, "(cc%(bps*stride))!=0")) return 0;
    if (bytes == 0) return 1;
    auto* scratch = static_cast<uint8_t*>(_TIFFmallocExt(tif, bytes));
    if (!scratch) return 0;
    std::memcpy(scratch, row, static_cast<size_t>(bytes));
    const tmsize w = bytes / b;
    for (tmsize k = 0; k < b; ++k) {
        uint8_t* plane = row + (b - 1 - k) * w;
        const uint8_t* in = scratch + PredictorHostByte(b, k);
        for (tmsize i = 0; i < w; ++i) plane[i] = in[i * b];
    }
    _TIFFfreeExt(tif, scratch);
    for (tmsize i = bytes - 1; i >= s; --i) row[i] = static_cast<uint8_t>(row[i] - row[i - s]);
    return 1;
}

// ---- Wrapped coding slots --------------------------------------------------

[[nodiscard]] int PredictorDecodeRow(TIFF* tif, uint8_t* buf, tmsize size, uint16_t sample) {
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->parent_decoderow(tif, buf, size, sample)) return 0;
    return sp->acc_fn ? sp->acc_fn(tif, buf, size) : 1;
}

// Strips and tiles: whole rows, each filtered on its own.
[[nodiscard]] int PredictorDecodeTile(TIFF* tif, uint8_t* buf, tmsize size, uint16_t sample) {
    static const char module[] = "PredictorDecodeTile";
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->parent_decodetile(tif, buf, size, sample)) return 0;
    if (!sp->acc_fn) return 1;
    const tmsize rowsize = sp->rowsize;
    if (rowsize <= 0 || size % rowsize != 0)
        return quarvel::fail(tif, module, "%s", "occ0%rowsize != 0");
    for (tmsize done = 0; done < size; done += rowsize)
        if (!sp->acc_fn(tif, buf + done, rowsize)) return 0;
    return 1;
}

// A private copy of the caller's data in the state's kept buffer (grown when
// too small); null after reporting when it cannot be had.
uint8_t* PredictorCopy(TIFF* tif, PredictorState* sp, const uint8_t* data, tmsize size,
                       const char* module) {
    if (sp->copysize < size) {
        _TIFFfreeExt(tif, sp->copybuf);
        sp->copysize = 0;
        sp->copybuf = static_cast<uint8_t*>(_TIFFmallocExt(tif, size));
        if (!sp->copybuf) {
            return quarvel::failWith(nullptr, tif, module,
                                     "Out of memory allocating %ld byte temp buffer.",
                                     static_cast<long>(size));
        }
        sp->copysize = size;
    }
    std::memcpy(sp->copybuf, data, static_cast<size_t>(size));
    return sp->copybuf;
}

[[nodiscard]] int PredictorEncodeRow(TIFF* tif, uint8_t* data, tmsize size, uint16_t sample) {
    static const char module[] = "PredictorEncodeRow";
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->diff_fn || size <= 0) return sp->parent_encoderow(tif, data, size, sample);
    uint8_t* copy = PredictorCopy(tif, sp, data, size, module);
    if (!copy) return 0;
    if (!sp->diff_fn(tif, copy, size)) return 0;
    return sp->parent_encoderow(tif, copy, size, sample);
}

// Strips and tiles: every row is differenced, then the whole copy encoded.
[[nodiscard]] int PredictorEncodeTile(TIFF* tif, uint8_t* data, tmsize size, uint16_t sample) {
    static const char module[] = "PredictorEncodeTile";
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->diff_fn || size <= 0) return sp->parent_encodetile(tif, data, size, sample);
    const tmsize rowsize = sp->rowsize;
    if (rowsize <= 0 || size % rowsize != 0)
        return quarvel::fail(tif, module, "%s", "(cc0%rowsize)!=0");
    uint8_t* copy = PredictorCopy(tif, sp, data, size, module);
    if (!copy) return 0;
    for (tmsize done = 0; done < size; done += rowsize)
        if (!sp->diff_fn(tif, copy + done, rowsize)) return 0;
    return sp->parent_encodetile(tif, copy, size, sample);
}

// ---- Setup -----------------------------------------------------------------

[[nodiscard]] int PredictorSetup(TIFF* tif) {
    static const char module[] = "PredictorSetup";
    PredictorState* sp = PredictorGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    switch (sp->predictor) {
        case PREDICTOR_NONE:
            return 1;
        case PREDICTOR_HORIZONTAL:
            if (td.td_bitspersample != 8 && td.td_bitspersample != 16 &&
                td.td_bitspersample != 32 && td.td_bitspersample != 64)
                return quarvel::fail(
                    tif, module,
                    "Horizontal differencing \"Predictor\" not supported with %u-bit "
                    "samples",
                    unsigned{td.td_bitspersample});
            break;
        case PREDICTOR_FLOATINGPOINT:
            if (td.td_sampleformat != SAMPLEFORMAT_IEEEFP)
                return quarvel::fail(
                    tif, module, "Floating point \"Predictor\" not supported with %u data format",
                    unsigned{td.td_sampleformat});
            if (td.td_bitspersample != 16 && td.td_bitspersample != 24 &&
                td.td_bitspersample != 32 && td.td_bitspersample != 64)
                return quarvel::fail(
                    tif, module, "Floating point \"Predictor\" not supported with %u-bit samples",
                    unsigned{td.td_bitspersample});
            break;
        default:
            return quarvel::fail(tif, module, "\"Predictor\" value %d not supported",
                                 sp->predictor);
    }
    sp->stride = td.td_planarconfig == PLANARCONFIG_CONTIG ? td.td_samplesperpixel : 1;
    sp->rowsize = isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    return sp->rowsize != 0;
}

// The filters of one direction, by kind and sample width; the swapped
// horizontal forms work on file-order data.
struct FilterSet {
    quarvel::PredictorFilter h8, h16, h16s, h32, h32s, h64, h64s, fp;
};
constexpr FilterSet kAccumulators{horAcc8,         horAcc16, horAcc16Swapped, horAcc32,
                                  horAcc32Swapped, horAcc64, horAcc64Swapped, fpAcc};
constexpr FilterSet kDifferencers{horDiff8,         horDiff16, horDiff16Swapped, horDiff32,
                                  horDiff32Swapped, horDiff64, horDiff64Swapped, fpDiff};

// The filter for the directory's predictor, or null for none (a predictor
// reset to 1 before this setup stops the filter).  The swapped filters and
// the floating-point regrouping handle byte order themselves: decoding they
// leave host order behind them, encoding they write file order into their
// copy, so the caller's data must not be swapped in place beforehand.
quarvel::PredictorFilter ChooseFilter(TIFF* tif, const PredictorState* sp, const FilterSet& f) {
    const uint16_t bps = tif->tif_dir.td_bitspersample;
    const bool swab = (tif->tif_flags & TIFF_SWAB) != 0;
    if (sp->predictor == PREDICTOR_HORIZONTAL) {
        if (swab && bps != 8) tif->tif_postdecode = _TIFFPostDecodeNone;
        switch (bps) {
            case 8:
                return f.h8;
            case 16:
                return swab ? f.h16s : f.h16;
            case 32:
                return swab ? f.h32s : f.h32;
            default:
                return swab ? f.h64s : f.h64;
        }
    }
    if (sp->predictor == PREDICTOR_FLOATINGPOINT) {
        if (swab) tif->tif_postdecode = _TIFFPostDecodeNone;
        return f.fp;
    }
    return nullptr;
}

[[nodiscard]] int PredictorSetupDecode(TIFF* tif) {
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->setupdecodeparent(tif) || !PredictorSetup(tif)) return 0;
    sp->acc_fn = ChooseFilter(tif, sp, kAccumulators);
    if (sp->acc_fn && tif->tif_decoderow != PredictorDecodeRow) {
        sp->parent_decoderow = tif->tif_decoderow;
        sp->parent_decodestrip = tif->tif_decodestrip;
        sp->parent_decodetile = tif->tif_decodetile;
        tif->tif_decoderow = PredictorDecodeRow;
        tif->tif_decodestrip = PredictorDecodeTile;
        tif->tif_decodetile = PredictorDecodeTile;
    }
    return 1;
}

[[nodiscard]] int PredictorSetupEncode(TIFF* tif) {
    PredictorState* sp = PredictorGetState(tif);
    if (!sp->setupencodeparent(tif) || !PredictorSetup(tif)) return 0;
    sp->diff_fn = ChooseFilter(tif, sp, kDifferencers);
    if (sp->diff_fn && tif->tif_encoderow != PredictorEncodeRow) {
        sp->parent_encoderow = tif->tif_encoderow;
        sp->parent_encodestrip = tif->tif_encodestrip;
        sp->parent_encodetile = tif->tif_encodetile;
        tif->tif_encoderow = PredictorEncodeRow;
        tif->tif_encodestrip = PredictorEncodeTile;
        tif->tif_encodetile = PredictorEncodeTile;
    }
    return 1;
}

// ---- Tag procedures --------------------------------------------------------

[[nodiscard]] int PredictorVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    PredictorState* sp = PredictorGetState(tif);
    if (tag != TIFFTAG_PREDICTOR) return sp->tags.vsetparent(tif, tag, ap);
    sp->predictor = static_cast<uint16_t>(va_arg(ap, int));
    TIFFSetFieldBit(tif, kFieldPredictor);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

[[nodiscard]] int PredictorVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    PredictorState* sp = PredictorGetState(tif);
    if (tag != TIFFTAG_PREDICTOR) return sp->tags.vgetparent(tif, tag, ap);
    *va_arg(ap, uint16_t*) = static_cast<uint16_t>(sp->predictor);
    return 1;
}

void PredictorPrintDir(TIFF* tif, FILE* fd, long flags) {
    PredictorState* sp = PredictorGetState(tif);
    if (TIFFFieldSet(tif, kFieldPredictor)) {
        std::fprintf(fd, "  Predictor: ");
        switch (sp->predictor) {
            case PREDICTOR_NONE:
                std::fprintf(fd, "none ");
                break;
            case PREDICTOR_HORIZONTAL:
                std::fprintf(fd, "horizontal differencing ");
                break;
            case PREDICTOR_FLOATINGPOINT:
                std::fprintf(fd, "floating point predictor ");
                break;
            default:
                break;
        }
        std::fprintf(fd, "%d (0x%x)\n", sp->predictor, static_cast<unsigned>(sp->predictor));
    }
    if (sp->tags.printdirparent) sp->tags.printdirparent(tif, fd, flags);
}

}  // namespace

int TIFFPredictorInit(TIFF* tif) {
    PredictorState* sp = PredictorGetState(tif);
    sp->predictor = PREDICTOR_NONE;
    if (!quarvel::CodecMergeFields(tif, kPredictorFields, "TIFFPredictorInit",
                                   "Merging Predictor codec-specific tags failed"))
        return 0;
    quarvel::CodecChainTags(tif, sp->tags,
                            {.vsetfield = PredictorVSetField,
                             .vgetfield = PredictorVGetField,
                             .printdir = PredictorPrintDir});
    sp->setupdecodeparent = tif->tif_setupdecode;
    tif->tif_setupdecode = PredictorSetupDecode;
    sp->setupencodeparent = tif->tif_setupencode;
    tif->tif_setupencode = PredictorSetupEncode;
    sp->diff_fn = nullptr;
    sp->acc_fn = nullptr;
    return 1;
}

int TIFFPredictorCleanup(TIFF* tif) {
    PredictorState* sp = PredictorGetState(tif);
    _TIFFfreeExt(tif, sp->copybuf);
    sp->copybuf = nullptr;
    sp->copysize = 0;
    // After a failed merge TIFFPredictorInit replaced nothing and saved only
    // nulls, which must not be installed.
    if (!sp->tags.vsetparent) return 1;
    quarvel::CodecRestoreTags(tif, sp->tags);
    tif->tif_setupdecode = sp->setupdecodeparent;
    tif->tif_setupencode = sp->setupencodeparent;
    // The value leaves with the codec: a directory written afterwards must not
    // ask the procedures just restored for a tag they do not know.
    TIFFClrFieldBit(tif, kFieldPredictor);
    return 1;
}
