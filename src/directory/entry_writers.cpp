// The per-type entry writers.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "directory/dir_write.h"
#include "directory/entry_writers.h"

namespace quarvel::entry_write {

namespace {

constexpr char kDataModule[] = "TIFFWriteDirectoryTagData";

}  // namespace

// Reports an error and returns true only when len is above kMaxTagDataBytes; a len exactly at the
// limit is accepted. Each caller turns true into a 0 result, so the tag is refused rather than cut
// short.
bool TooLargeForTag(TIFF* tif, uint64_t len) {
    if (len <= quarvel::kMaxTagDataBytes) return false;
    TIFFErrorExtR(tif, kDataModule,
                  "quarvel does not allow writing more than 2147483647 bytes in a tag");
    return true;
}

// Counting-pass twin of TIFFWriteDirectoryTagData: it adds one entry to w.n and, for data that
// does not fit the entry's value field, reserves its rounded length in td_dirspace_write. Both
// passes must treat the same tag alike, or the writing pass finds the entry count changed.
int CountEntry(TIFF* tif, DirWrite& w, uint64_t len) {
    if (TooLargeForTag(tif, len)) return 0;
    ++w.n;
    if (len > ValueFieldSize(tif)) tif->tif_dir.td_dirspace_write += RoundUpEven(len);
    return 1;
}

int TIFFWriteDirectoryTagData(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint64_t count,
                              uint64_t len, const void* data) {
    // w.dir was sized by the counting pass. One more entry than counted means the two passes
    // disagree, and the memmove below would run past the array, so this is checked first.
    if (w.n >= w.cap)
        return quarvel::fail(tif, kDataModule, "Entry count changed between the passes for tag %u",
                             static_cast<unsigned>(tag));
    // Finds the first slot whose tag is greater than the new one, so entries stay sorted by tag
    // and a repeated tag lands after those already there. Example: tags 256, 258, 273 and new tag
    // 257 give m = 1, and 258 and 273 move up one slot.
    uint32_t m = 0;
    while (m < w.n && w.dir[m].de_tag <= tag) ++m;
    std::memmove(w.dir + m + 1, w.dir + m, (w.n - m) * sizeof(DirEntry));
    DirEntry& e = w.dir[m];
    // Zeroing the whole entry leaves any unused bytes of the value field at zero when a short
    // inline value is copied in.
    e = DirEntry{};
    e.de_tag = tag;
    e.de_type = type;
    e.de_count = count;

    // Values that fit the entry's value field are stored inline and use no file space; len 0 with
    // null data still gives an entry with an all-zero value.
    if (len <= ValueFieldSize(tif)) {
        if (data && len > 0) std::memcpy(e.de_value.raw, data, len);
        ++w.n;
        return 1;
    }
    // Out-of-line data goes at the current end of directory data, na. Its offset, not the data, is
    // what the entry's value field will hold.
    const uint64_t na = tif->tif_dirdataoff;
    uint64_t nb = na + len;
    // Classic files have 32-bit offsets, so the end is cut to 32 bits before the wrap test.
    // Example: na = 0xFFFFFFF0 and len = 0x20 give nb = 0x10, which is below na, so the write is
    // refused.
    if (!isBigTIFF(tif)) nb = static_cast<uint32_t>(nb);
    if (nb < na || nb < len)
        return quarvel::fail(tif, kDataModule, "Maximum TIFF file size exceeded");
    if (!_TIFFSeekChecked(tif, na))
        return quarvel::fail(tif, kDataModule, "IO error writing tag data");
    if (TooLargeForTag(tif, len)) return 0;
    if (!quarvel::WriteOK(tif, data, static_cast<tmsize>(len)))
        return quarvel::fail(tif, kDataModule, "IO error writing tag data");
    // The next block of data starts on an even offset, matching the rounded space CountEntry
    // reserved for this one.
    tif->tif_dirdataoff = RoundUpEven(nb);
    // The stored offset is written in the file's byte order, as 8 bytes in BigTIFF and 4 bytes in
    // classic files.
    if (isBigTIFF(tif)) {
        PutFileOrder<uint64_t>(tif, e.de_value.raw, na);
    } else {
        PutFileOrder<uint32_t>(tif, e.de_value.raw, static_cast<uint32_t>(na));
    }
    ++w.n;
    return 1;
}

// ---- Plain writers ----

int TIFFWriteDirectoryTagAscii(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                               const char* value) {
    return EmitPlain<uint8_t>(tif, w, tag, TIFF_ASCII, count, value, 1,
                              "TIFFWriteDirectoryTagAscii");
}
int TIFFWriteDirectoryTagUndefinedArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                        const void* value) {
    return EmitPlain<uint8_t>(tif, w, tag, TIFF_UNDEFINED, count, value, 1,
                              "TIFFWriteDirectoryTagUndefinedArray");
}
int TIFFWriteDirectoryTagShort(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t value) {
    return EmitPlain<uint16_t>(tif, w, tag, TIFF_SHORT, 1, &value, 2, "TIFFWriteDirectoryTagShort");
}
int TIFFWriteDirectoryTagLong(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t value) {
    return EmitPlain<uint32_t>(tif, w, tag, TIFF_LONG, 1, &value, 4, "TIFFWriteDirectoryTagLong");
}
int TIFFWriteDirectoryTagShortLong(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t value) {
    // Uses the smallest type that holds the value: 65535 is written as SHORT, 65536 as LONG.
    if (value <= 0xFFFF)
        return TIFFWriteDirectoryTagShort(tif, w, tag, static_cast<uint16_t>(value));
    return TIFFWriteDirectoryTagLong(tif, w, tag, value);
}
int TIFFWriteDirectoryTagShortArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                    const uint16_t* value) {
    return EmitPlain<uint16_t>(tif, w, tag, TIFF_SHORT, count, value, 2,
                               "TIFFWriteDirectoryTagShortArray");
}
int TIFFWriteDirectoryTagShortPerSample(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t value) {
    // Writes the same value once per sample, giving td_samplesperpixel SHORT values.
    return EmitArray<uint16_t>(
        tif, w, tag, TIFF_SHORT, tif->tif_dir.td_samplesperpixel, tif->tif_dir.td_samplesperpixel,
        [&](uint32_t) { return value; }, "TIFFWriteDirectoryTagShortPerSample");
}

// ---- 64-bit values ----

// LONG8 values: as they are in BigTIFF, as LONG (when they fit) in classic
// files.  The range is checked in both passes.
int TIFFWriteDirectoryTagLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                    const void* values, size_t stride) {
    if (isBigTIFF(tif))
        return EmitPlain<uint64_t>(tif, w, tag, TIFF_LONG8, count, values, stride,
                                   "TIFFWriteDirectoryTagCheckedLong8Array");
    // Classic files have no LONG8. Every value is checked before anything is emitted, so a single
    // out-of-range value aborts the whole tag and no partial entry is left behind.
    static const char module[] = "TIFFWriteDirectoryTagLong8Array";
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = LoadAt<uint64_t>(values, stride, i);
        if (v > 0xFFFFFFFFu)
            return quarvel::fail(tif, module,
                                 "Attempt to write unsigned long value %lu larger than 0xFFFFFFFF "
                                 "for tag %d in Classic TIFF file. TIFF file writing aborted",
                                 static_cast<unsigned long>(v), static_cast<int>(tag));
    }
    // After the checks above, the narrowing to 32 bits cannot lose bits.
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_LONG, count, count,
        [&](uint32_t i) { return static_cast<uint32_t>(LoadAt<uint64_t>(values, stride, i)); },
        module);
}

int TIFFWriteDirectoryTagSlong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                     const void* values, size_t stride) {
    static const char module[] = "TIFFWriteDirectoryTagSlong8Array";
    if (isBigTIFF(tif))
        return EmitPlain<int64_t>(tif, w, tag, TIFF_SLONG8, count, values, stride, module);
    // Classic files get SLONG: each value must lie within the int32 range, both ends included,
    // before any value is narrowed.
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = LoadAt<int64_t>(values, stride, i);
        if (v > INT32_MAX)
            return quarvel::fail(tif, module,
                                 "Attempt to write signed long value %li larger than 0x7FFFFFFF "
                                 "(2147483647) for tag %d in Classic TIFF file. TIFF writing to "
                                 "file aborted",
                                 static_cast<long>(v), static_cast<int>(tag));
        if (v < INT32_MIN)
            return quarvel::fail(tif, module,
                                 "Attempt to write signed long value %li smaller than 0x80000000 "
                                 "(-2147483648) for tag %d in Classic TIFF file. TIFF writing to "
                                 "file aborted",
                                 static_cast<long>(v), static_cast<int>(tag));
    }
    return EmitArray<int32_t>(
        tif, w, tag, TIFF_SLONG, count, count,
        [&](uint32_t i) { return static_cast<int32_t>(LoadAt<int64_t>(values, stride, i)); },
        module);
}

int TIFFWriteDirectoryTagIfdIfd8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                      const void* values, size_t stride) {
    static const char module[] = "TIFFWriteDirectoryTagIfdIfd8Array";
    if (isBigTIFF(tif))
        return EmitPlain<uint64_t>(tif, w, tag, TIFF_IFD8, count, values, stride, module);
    // Classic files get IFD entries, so every offset must fit 32 bits before any is written.
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        if (LoadAt<uint64_t>(values, stride, i) > 0xFFFFFFFFu)
            return quarvel::fail(
                tif, module, "Attempt to write value larger than 0xFFFFFFFF in Classic TIFF file.");
    }
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_IFD, count, count,
        [&](uint32_t i) { return static_cast<uint32_t>(LoadAt<uint64_t>(values, stride, i)); },
        module);
}

// IFD offsets, which the directory model may hold in 64 bits: a value that
// does not fit 32 bits is refused, not cut.
int TIFFWriteDirectoryTagIfdArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                  const void* values, size_t stride) {
    static const char module[] = "TIFFWriteDirectoryTagIfdArray";
    // Unlike the other IFD writers, this one emits TIFF_IFD in BigTIFF files too, so the 32-bit
    // check applies in both file kinds.
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        if (LoadAt<uint64_t>(values, stride, i) > 0xFFFFFFFFu)
            return quarvel::fail(tif, module,
                                 "Attempt to write value larger than 0xFFFFFFFF in IFD array.");
    }
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_IFD, count, count,
        [&](uint32_t i) { return static_cast<uint32_t>(LoadAt<uint64_t>(values, stride, i)); },
        module);
}

// ---- Rationals ----

namespace {

// Refuses what a RATIONAL cannot hold; 1 when v can be written.
[[nodiscard]] int RationalValueOk(TIFF* tif, double v, const char* module) {
    // The NaN test must come first: NaN < 0 is false, so NaN would otherwise pass the sign test
    // below.
    if (std::isnan(v)) return quarvel::fail(tif, module, "Not-a-number value is illegal");
    if (v < 0) return quarvel::fail(tif, module, "Negative value is illegal");
    return 1;
}

}  // namespace

int TIFFWriteDirectoryTagCheckedRational(TIFF* tif, DirWrite& w, uint16_t tag, double value) {
    static const char module[] = "TIFFWriteDirectoryTagCheckedRational";
    if (!RationalValueOk(tif, value, module)) return 0;
    uint32_t pair[2];
    // One RATIONAL is a numerator and denominator pair, so the entry has count 1 but two 32-bit
    // words of data.
    DoubleToRational(value, &pair[0], &pair[1]);
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_RATIONAL, 1, 2, [&](uint32_t i) { return pair[i]; }, module);
}

namespace {

// RATIONAL or SRATIONAL arrays from floats (stride 4) or doubles (stride 8).
// Negative and NaN values are refused for RATIONAL, NaN for SRATIONAL: the
// file type cannot hold them.
template <typename T>
[[nodiscard]] int WriteRationalArray(TIFF* tif, DirWrite& w, uint16_t tag, bool is_signed,
                                     uint32_t count, const void* values, size_t stride,
                                     const char* module) {
    // All values are checked before any is emitted, so one bad element refuses the whole tag.
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = static_cast<double>(LoadAt<T>(values, stride, i));
        if (is_signed && std::isnan(v))
            return quarvel::fail(tif, module, "Not-a-number value is illegal");
        if (!is_signed && !RationalValueOk(tif, v, module)) return 0;
    }
    // The entry counts rationals but emits two words per value; uint64_t{count} * 2 keeps the
    // doubling from wrapping at 32 bits.
    return EmitArray<uint32_t>(
        tif, w, tag, is_signed ? TIFF_SRATIONAL : TIFF_RATIONAL, count, uint64_t{count} * 2,
        [&](uint32_t k) {
            // Word k belongs to element k / 2, and k % 2 picks numerator (0) or denominator (1).
            // Example: k = 5 is the denominator of element 2. Each element is converted once for
            // each of its two words.
            const auto v = static_cast<double>(LoadAt<T>(values, stride, k / 2));
            uint32_t pair[2];
            if (is_signed) {
                int32_t num = 0;
                int32_t den = 0;
                DoubleToSrational(v, &num, &den);
                // Signed parts are stored through uint32_t words; the cast keeps the
                // two's-complement bit pattern of a negative numerator.
                pair[0] = static_cast<uint32_t>(num);
                pair[1] = static_cast<uint32_t>(den);
            } else {
                DoubleToRational(v, &pair[0], &pair[1]);
            }
            return pair[k % 2];
        },
        module);
}

}  // namespace

int TIFFWriteDirectoryTagCheckedRationalArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                              const void* values, size_t stride) {
    return WriteRationalArray<float>(tif, w, tag, false, count, values, stride,
                                     "TIFFWriteDirectoryTagCheckedRationalArray");
}
int TIFFWriteDirectoryTagCheckedRationalDoubleArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                    uint32_t count, const void* values,
                                                    size_t stride) {
    return WriteRationalArray<double>(tif, w, tag, false, count, values, stride,
                                      "TIFFWriteDirectoryTagCheckedRationalDoubleArray");
}
int TIFFWriteDirectoryTagCheckedSrationalArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                               const void* values, size_t stride) {
    return WriteRationalArray<float>(tif, w, tag, true, count, values, stride,
                                     "TIFFWriteDirectoryTagCheckedSrationalArray");
}
int TIFFWriteDirectoryTagCheckedSrationalDoubleArray(TIFF* tif, DirWrite& w, uint16_t tag,
                                                     uint32_t count, const void* values,
                                                     size_t stride) {
    return WriteRationalArray<double>(tif, w, tag, true, count, values, stride,
                                      "TIFFWriteDirectoryTagCheckedSrationalDoubleArray");
}

// ---- Special writers ----

// SMinSampleValue and SMaxSampleValue in the type the samples have, clamped
// into its range.
int TIFFWriteDirectoryTagSampleformatArray(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                           const double* values) {
    static const char module[] = "TIFFWriteDirectoryTagSampleformatArray";
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    // The output type follows SampleFormat and BitsPerSample: up to 8 bits gives a byte type, up
    // to 16 a 16-bit type, and more a 32-bit type, or for IEEEFP up to 32 gives FLOAT and more
    // gives DOUBLE.
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    // Clamps v into [lo, hi]; NaN gives nan_value.
    const auto clamp = [](double v, double lo, double hi, double nan_value) {
        if (std::isnan(v)) return nan_value;
        return v < lo ? lo : (v > hi ? hi : v);
    };
    switch (tif->tif_dir.td_sampleformat) {
        case SAMPLEFORMAT_UINT:
            // Example for 8-bit unsigned: 300 becomes 255, -5 becomes 0, and NaN becomes 255.
            // Clamping first keeps the narrowing casts within range.
            if (bits <= 8)
                return EmitArray<uint8_t>(
                    tif, w, tag, TIFF_BYTE, count, count,
                    [&](uint32_t i) { return static_cast<uint8_t>(clamp(values[i], 0, 255, 255)); },
                    module);
            if (bits <= 16)
                return EmitArray<uint16_t>(
                    tif, w, tag, TIFF_SHORT, count, count,
                    [&](uint32_t i) {
                        return static_cast<uint16_t>(clamp(values[i], 0, 65535, 65535));
                    },
                    module);
            return EmitArray<uint32_t>(
                tif, w, tag, TIFF_LONG, count, count,
                [&](uint32_t i) {
                    return static_cast<uint32_t>(clamp(values[i], 0, 4294967295.0, 4294967295.0));
                },
                module);
        case SAMPLEFORMAT_INT:
            // For signed formats NaN maps to the type's minimum, e.g. -128 for 8-bit samples.
            if (bits <= 8)
                return EmitArray<int8_t>(
                    tif, w, tag, TIFF_SBYTE, count, count,
                    [&](uint32_t i) {
                        return static_cast<int8_t>(clamp(values[i], -128, 127, -128));
                    },
                    module);
            if (bits <= 16)
                return EmitArray<int16_t>(
                    tif, w, tag, TIFF_SSHORT, count, count,
                    [&](uint32_t i) {
                        return static_cast<int16_t>(clamp(values[i], -32768, 32767, -32768));
                    },
                    module);
            return EmitArray<int32_t>(
                tif, w, tag, TIFF_SLONG, count, count,
                [&](uint32_t i) {
                    return static_cast<int32_t>(
                        clamp(values[i], -2147483648.0, 2147483647.0, -2147483648.0));
                },
                module);
        case SAMPLEFORMAT_IEEEFP:
            if (bits <= 32)
                return EmitArray<float>(
                    tif, w, tag, TIFF_FLOAT, count, count,
                    [&](uint32_t i) {
                        // The largest finite float. Clamping to it keeps huge doubles from
                        // becoming infinity in the cast, while NaN is passed through unchanged
                        // rather than clamped.
                        constexpr double kMax = 3.4028234663852886e38;
                        const double v = values[i];
                        return static_cast<float>(std::isnan(v) ? v : clamp(v, -kMax, kMax, 0));
                    },
                    module);
            // Doubles are written as given, NaN and infinities included.
            return EmitArray<double>(
                tif, w, tag, TIFF_DOUBLE, count, count, [&](uint32_t i) { return values[i]; },
                module);
        default:
            // Complex and void samples have no such type: the directory
            // cannot be written.
            return 0;
    }
}

namespace {

// s may exceed limit, judged by the compression: uncompressed data cannot
// grow, the listed lossless codecs stay within a tenth of the limit for
// small strips, anything else may grow without bound.
bool MayExceed(const TIFF* tif, uint64_t s, uint64_t limit) {
    // Example: with no compression, s = 70000 and limit = 65535 gives true. With LZW, limit / 10 =
    // 6553, so s = 7000 already gives true, leaving room for the codec to grow the data.
    switch (tif->tif_dir.td_compression) {
        case COMPRESSION_NONE:
            return s > limit;
        case COMPRESSION_LZW:
        case COMPRESSION_JPEG:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_LERC:
        case COMPRESSION_LZMA:
        case COMPRESSION_ZSTD:
        case COMPRESSION_WEBP:
        case COMPRESSION_JXL:
            return s >= limit / 10;
        default:
            return true;
    }
}

}  // namespace

// Strip or tile offsets (offsets set) or byte counts.
int TIFFWriteDirectoryTagLongLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, bool offsets,
                                        uint32_t count, const uint64_t* values) {
    static const char module[] = "TIFFWriteDirectoryTagLongLong8Array";
    // The entry is reserved now and filled in later in place. Its type, count and length are all
    // 0, so its value is inline, all zeros, and uses no data space in either pass.
    if (tif->tif_dir.td_deferstrilewrite) {
        // A placeholder, filled later in place.
        if (!w.dir) return CountEntry(tif, w, 0);
        return TIFFWriteDirectoryTagData(tif, w, tag, 0, 0, 0, nullptr);
    }
    // The checks below read values, so a null array with a nonzero count is refused first.
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    uint16_t type = TIFF_LONG;
    // Offsets, and byte-count arrays with fewer than two entries, always use the widest type the
    // file kind allows. Only byte counts for two or more striles can shrink to SHORT or LONG,
    // based on the estimated strile size.
    if (offsets || count < 2) {
        type = isBigTIFF(tif) ? TIFF_LONG8 : TIFF_LONG;
    } else {
        const uint64_t s = quarvel::StrileSizeForByteCounts(tif);
        // In classic files LONG8 is not possible, so the test falls to the LONG-or-SHORT choice.
        if (isBigTIFF(tif) && MayExceed(tif, s, 0xFFFFFFFFu))
            type = TIFF_LONG8;
        else
            type = MayExceed(tif, s, 0xFFFF) ? TIFF_LONG : TIFF_SHORT;
    }
    // LONG8 values are written as stored, with an 8-byte stride and no range check.
    if (type == TIFF_LONG8) return EmitPlain<uint64_t>(tif, w, tag, type, count, values, 8, module);
    const uint64_t max = type == TIFF_LONG ? 0xFFFFFFFFu : 0xFFFFu;
    // The type came from an estimate, so each actual value is still checked against it. A byte
    // count above the chosen type's maximum fails instead of being cut.
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i] > max)
            return quarvel::fail(
                tif, module,
                type == TIFF_LONG ? "Attempt to write value larger than 0xFFFFFFFF in LONG array."
                                  : "Attempt to write value larger than 0xFFFF in SHORT array.");
    }
    if (type == TIFF_LONG)
        return EmitArray<uint32_t>(
            tif, w, tag, type, count, count,
            [&](uint32_t i) { return static_cast<uint32_t>(values[i]); }, module);
    return EmitArray<uint16_t>(
        tif, w, tag, type, count, count,
        [&](uint32_t i) { return static_cast<uint16_t>(values[i]); }, module);
}

namespace {

// 2^BitsPerSample entries per curve or colour table; 0 when that many
// SHORT values could never be written (reported).
uint64_t EntriesPerBits(TIFF* tif, uint64_t tables) {
    // Each table has 2^bits SHORTs of 2 bytes each. Example: bits = 16 and 3 tables need 3 * 65536
    // * 2 = 393216 bytes. The bits >= 31 test keeps the shift and multiply from overflowing before
    // the size is compared.
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    if (bits >= 31 || tables * (uint64_t{1} << bits) * 2 > quarvel::kMaxTagDataBytes) {
        (void)TooLargeForTag(tif, ~uint64_t{0});
        return 0;
    }
    return uint64_t{1} << bits;
}

}  // namespace

int TIFFWriteDirectoryTagColormap(TIFF* tif, DirWrite& w) {
    static const char module[] = "TIFFWriteDirectoryTagColormap";
    const TIFFDir& td = tif->tif_dir;
    // A colormap is three tables (red, green, blue); m is 0 when they would be too large, and the
    // error has already been reported.
    const uint64_t m = EntriesPerBits(tif, 3);
    if (m == 0) return 0;
    if (!td.td_colormap[0] || !td.td_colormap[1] || !td.td_colormap[2])
        return quarvel::fail(tif, module, "Colormap is incomplete");
    // Tables are written one after the other: value i comes from table i / m, index i % m. Example
    // with 8 bits: m = 256, so i = 300 is table 1, entry 44.
    return EmitArray<uint16_t>(
        tif, w, TIFFTAG_COLORMAP, TIFF_SHORT, static_cast<uint32_t>(3 * m), 3 * m,
        [&](uint32_t i) { return td.td_colormap[i / m][i % m]; }, module);
}

int TIFFWriteDirectoryTagTransferfunction(TIFF* tif, DirWrite& w) {
    static const char module[] = "TIFFWriteDirectoryTagTransferfunction";
    const TIFFDir& td = tif->tif_dir;
    // Three transfer curves are expected when there is more than one non-extra sample, otherwise
    // one.
    int n = td.td_samplesperpixel - td.td_extrasamples > 1 ? 3 : 1;
    for (int i = 0; i < n; ++i) {
        if (!td.td_transferfunction[i]) {
            // Said once, in the counting pass; the tag is left out of both.
            if (!w.dir)
                TIFFWarningExtR(tif, module,
                                "Too few TransferFunctions provided. Tag not written to file");
            // Returning 1 without emitting keeps the directory valid and the entry counts of both
            // passes equal, since both passes take this branch.
            return 1;
        }
    }
    const uint64_t m = EntriesPerBits(tif, static_cast<uint64_t>(n));
    if (m == 0) return 0;
    // When all three curves hold the same m * 2 bytes, only the first is written and the entry
    // count drops to m.
    if (n == 3 && std::memcmp(td.td_transferfunction[0], td.td_transferfunction[1], m * 2) == 0 &&
        std::memcmp(td.td_transferfunction[0], td.td_transferfunction[2], m * 2) == 0)
        n = 1;
    const uint64_t total = static_cast<uint64_t>(n) * m;
    return EmitArray<uint16_t>(
        tif, w, TIFFTAG_TRANSFERFUNCTION, TIFF_SHORT, static_cast<uint32_t>(total), total,
        [&](uint32_t i) { return td.td_transferfunction[i / m][i % m]; }, module);
}

int TIFFWriteDirectoryTagSubifd(TIFF* tif, DirWrite& w) {
    static const char module[] = "TIFFWriteDirectoryTagSubifd";
    const TIFFDir& td = tif->tif_dir;
    // No SubIFD tag, and no subdirectory state is changed, when there are no subdirectories.
    if (td.td_subifdcount == 0) return 1;
    // Taken before emitting, p is where the array's data will be written if it does not fit
    // inline.
    const uint64_t p = tif->tif_dirdataoff;
    int r = 0;
    if (isBigTIFF(tif)) {
        r = EmitPlain<uint64_t>(tif, w, TIFFTAG_SUBIFD, TIFF_IFD8, td.td_subifdcount,
                                td.td_subifdoffsets, 8, module);
    } else {
        for (uint16_t i = 0; i < td.td_subifdcount; ++i)
            if (td.td_subifdoffsets[i] > 0xFFFFFFFFu)
                return quarvel::fail(tif, module, "Illegal value for SubIFD tag");
        r = EmitArray<uint32_t>(
            tif, w, TIFFTAG_SUBIFD, TIFF_IFD, td.td_subifdcount, td.td_subifdcount,
            [&](uint32_t i) { return static_cast<uint32_t>(td.td_subifdoffsets[i]); }, module);
    }
    // The subdirectory state is only set in the writing pass, and only when the tag was written.
    if (!r || !w.dir) return r;
    // The next directories written become the children, linked through the
    // slots of this array.
    tif->tif_subifdsleft = td.td_subifdcount;
    tif->tif_flags |= TIFF_INSUBIFD;
    // A single offset is stored inline in the entry, so there is no out-of-line array to link
    // through and the link offset is 0; otherwise the links go through the array written at p.
    tif->tif_subifdlinkoff = td.td_subifdcount == 1 ? 0 : p;
    return 1;
}

}  // namespace quarvel::entry_write

bool quarvel::StrileByteCountsMayExceed(TIFF* tif, uint64_t limit) {
    // Applies MayExceed to the estimated strile size from StrileSizeForByteCounts, the same test
    // TIFFWriteDirectoryTagLongLong8Array uses to choose the byte-count type.
    return entry_write::MayExceed(tif, StrileSizeForByteCounts(tif), limit);
}
