// Writing a directory: every set tag becomes an IFD entry of a chosen type,
// values that do not fit their entry go behind the IFD, and the IFD is
// linked into the chain.
//
// The engine runs the same tag steps twice.  The counting pass only counts
// entries and out-of-line bytes, so the IFD can be placed (and a directory
// that outgrew its old place moved) before anything is written; the writing
// pass converts each value into the file's type and byte order in a scratch
// buffer, so the directory's own values never change.  Out-of-line values
// follow the IFD in the order the tags are emitted, each at an even offset;
// the entries are kept sorted by tag.
//
// A failure after the link was written leaves the chain pointing at an
// incomplete IFD, so every check that can be made in the counting pass is
// made there too.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/handle.h"
#include "data/image_data.h"
#include "directory/dir_read.h"
#include "directory/dir_write.h"

namespace {

constexpr char kSecModule[] = "TIFFWriteDirectorySec";
constexpr char kDataModule[] = "TIFFWriteDirectoryTagData";

bool IsBig(const TIFF* tif) { return (tif->tif_flags & TIFF_BIGTIFF) != 0; }
bool Swabbed(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
uint64_t ValueFieldSize(const TIFF* tif) { return IsBig(tif) ? 8 : 4; }
uint64_t IfdSize(const TIFF* tif, uint64_t n) {
    return IsBig(tif) ? quarvel::BigIfdSize(n) : quarvel::ClassicIfdSize(n);
}
uint64_t FirstDirOffset(const TIFF* tif) {
    return IsBig(tif) ? tif->tif_header.big.tiff_diroff : tif->tif_header.classic.tiff_diroff;
}
uint64_t RoundUpEven(uint64_t v) { return v + (v & 1); }

// The end of the file rounded up to even, where a new directory goes; false
// when the seek procedure fails.
[[nodiscard]] bool EvenEndOfFile(TIFF* tif, uint64_t* off) {
    const toff end = quarvel::SeekFile(tif, 0, SEEK_END);
    if (end >= static_cast<toff>(INT64_MAX)) return false;
    *off = RoundUpEven(end);
    return true;
}

// The entries of the IFD under construction; dir is null while counting.
struct DirWrite {
    DirEntry* dir;
    uint32_t n;
    uint32_t cap;
};

// Stores v at dst in the file's byte order.
template <typename T>
void PutFileOrder(const TIFF* tif, uint8_t* dst, T v) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2) {
        uint16_t u;
        std::memcpy(&u, &v, 2);
        if (Swabbed(tif)) TIFFSwabShort(&u);
        std::memcpy(dst, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        if (Swabbed(tif)) TIFFSwabLong(&u);
        std::memcpy(dst, &u, 4);
    } else if constexpr (sizeof(T) == 8) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        if (Swabbed(tif)) TIFFSwabLong8(&u);
        std::memcpy(dst, &u, 8);
    } else {
        std::memcpy(dst, &v, 1);
    }
}

// Element i of an array whose elements take stride bytes in memory.  The
// directory model stores custom values in the size of their set/get kind,
// which may differ from the width of the data type: only the leading bytes
// of such an element count, and nothing beyond the array is read.
template <typename T>
T LoadAt(const void* base, size_t stride, uint32_t i) {
    T v{};
    std::memcpy(&v, static_cast<const uint8_t*>(base) + size_t{i} * stride,
                std::min(stride, sizeof(T)));
    return v;
}

// A conversion buffer: small values stay on the stack.
class Scratch {
  public:
    Scratch(TIFF* tif, uint64_t size) : tif_(tif) {
        if (size <= sizeof small_) {
            p_ = small_;
        } else {
            heap_ = static_cast<uint8_t*>(_TIFFmallocExt(tif, static_cast<tmsize>(size)));
            p_ = heap_;
        }
    }
    ~Scratch() { _TIFFfreeExt(tif_, heap_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() const { return p_; }

  private:
    TIFF* tif_;
    uint8_t small_[64];
    uint8_t* heap_ = nullptr;
    uint8_t* p_ = nullptr;
};

[[nodiscard]] bool TooLargeForTag(TIFF* tif, uint64_t len) {
    if (len <= quarvel::kMaxTagDataBytes) return false;
    TIFFErrorExtR(tif, kDataModule,
                  "quarvel does not allow writing more than 2147483647 bytes in a tag");
    return true;
}

// The counting pass: one entry, and its out-of-line bytes.
int CountEntry(TIFF* tif, DirWrite& w, uint64_t len) {
    if (TooLargeForTag(tif, len)) return 0;
    ++w.n;
    if (len > ValueFieldSize(tif)) tif->tif_dir.td_dirspace_write += RoundUpEven(len);
    return 1;
}

// Inserts one entry at its sorted place and writes its value (inline, or at
// tif_dirdataoff).  data holds len bytes already in the file's byte order.
int TIFFWriteDirectoryTagData(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint64_t count,
                              uint64_t len, const void* data) {
    if (w.n >= w.cap)
        return quarvel::fail(tif, kDataModule, "Entry count changed between the passes for tag %u",
                             static_cast<unsigned>(tag));
    uint32_t m = 0;
    while (m < w.n && w.dir[m].de_tag <= tag) ++m;
    std::memmove(w.dir + m + 1, w.dir + m, (w.n - m) * sizeof(DirEntry));
    DirEntry& e = w.dir[m];
    e = DirEntry{};
    e.de_tag = tag;
    e.de_type = type;
    e.de_count = count;

    if (len <= ValueFieldSize(tif)) {
        if (data && len > 0) std::memcpy(e.de_value.raw, data, len);
        ++w.n;
        return 1;
    }
    const uint64_t na = tif->tif_dirdataoff;
    uint64_t nb = na + len;
    if (!IsBig(tif)) nb = static_cast<uint32_t>(nb);
    if (nb < na || nb < len)
        return quarvel::fail(tif, kDataModule, "Maximum TIFF file size exceeded");
    if (!_TIFFSeekChecked(tif, na))
        return quarvel::fail(tif, kDataModule, "IO error writing tag data");
    if (TooLargeForTag(tif, len)) return 0;
    if (!quarvel::WriteOK(tif, data, static_cast<tmsize>(len)))
        return quarvel::fail(tif, kDataModule, "IO error writing tag data");
    tif->tif_dirdataoff = RoundUpEven(nb);
    if (IsBig(tif)) {
        PutFileOrder<uint64_t>(tif, e.de_value.raw, na);
    } else {
        PutFileOrder<uint32_t>(tif, e.de_value.raw, static_cast<uint32_t>(na));
    }
    ++w.n;
    return 1;
}

// count values of file type F, element i given by get(i) (already range
// checked); nelem F elements make up the count values (two per rational).
template <typename F, typename Get>
int EmitArray(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint32_t count, uint64_t nelem,
              Get get, const char* module) {
    const uint64_t len = nelem * sizeof(F);
    if (!w.dir) return CountEntry(tif, w, len);
    if (TooLargeForTag(tif, len)) return 0;
    Scratch buf(tif, len);
    if (!buf.data()) return quarvel::fail(tif, module, "Out of memory");
    for (uint64_t i = 0; i < nelem; ++i)
        PutFileOrder<F>(tif, buf.data() + i * sizeof(F), get(static_cast<uint32_t>(i)));
    return TIFFWriteDirectoryTagData(tif, w, tag, type, count, len, buf.data());
}

// An array of T values that the file holds as they are.
template <typename T>
int EmitPlain(TIFF* tif, DirWrite& w, uint16_t tag, uint16_t type, uint32_t count,
              const void* values, size_t stride, const char* module) {
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    return EmitArray<T>(
        tif, w, tag, type, count, count, [&](uint32_t i) { return LoadAt<T>(values, stride, i); },
        module);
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
    return EmitArray<uint16_t>(
        tif, w, tag, TIFF_SHORT, tif->tif_dir.td_samplesperpixel, tif->tif_dir.td_samplesperpixel,
        [&](uint32_t) { return value; }, "TIFFWriteDirectoryTagShortPerSample");
}

// ---- 64-bit values ----

// LONG8 values: as they are in BigTIFF, as LONG (when they fit) in classic
// files.  The range is checked in both passes.
int TIFFWriteDirectoryTagLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                    const void* values, size_t stride) {
    if (IsBig(tif))
        return EmitPlain<uint64_t>(tif, w, tag, TIFF_LONG8, count, values, stride,
                                   "TIFFWriteDirectoryTagCheckedLong8Array");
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
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_LONG, count, count,
        [&](uint32_t i) { return static_cast<uint32_t>(LoadAt<uint64_t>(values, stride, i)); },
        module);
}

int TIFFWriteDirectoryTagSlong8Array(TIFF* tif, DirWrite& w, uint16_t tag, uint32_t count,
                                     const void* values, size_t stride) {
    static const char module[] = "TIFFWriteDirectoryTagSlong8Array";
    if (IsBig(tif))
        return EmitPlain<int64_t>(tif, w, tag, TIFF_SLONG8, count, values, stride, module);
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
    if (IsBig(tif))
        return EmitPlain<uint64_t>(tif, w, tag, TIFF_IFD8, count, values, stride, module);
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

// Refuses what a RATIONAL cannot hold; 1 when v can be written.
int RationalValueOk(TIFF* tif, double v, const char* module) {
    if (std::isnan(v)) return quarvel::fail(tif, module, "Not-a-number value is illegal");
    if (v < 0) return quarvel::fail(tif, module, "Negative value is illegal");
    return 1;
}

int TIFFWriteDirectoryTagCheckedRational(TIFF* tif, DirWrite& w, uint16_t tag, double value) {
    static const char module[] = "TIFFWriteDirectoryTagCheckedRational";
    if (!RationalValueOk(tif, value, module)) return 0;
    uint32_t pair[2];
    DoubleToRational(value, &pair[0], &pair[1]);
    return EmitArray<uint32_t>(
        tif, w, tag, TIFF_RATIONAL, 1, 2, [&](uint32_t i) { return pair[i]; }, module);
}

// RATIONAL or SRATIONAL arrays from floats (stride 4) or doubles (stride 8).
// Negative and NaN values are refused for RATIONAL, NaN for SRATIONAL: the
// file type cannot hold them.
template <typename T>
int WriteRationalArray(TIFF* tif, DirWrite& w, uint16_t tag, bool is_signed, uint32_t count,
                       const void* values, size_t stride, const char* module) {
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    for (uint32_t i = 0; i < count; ++i) {
        const auto v = static_cast<double>(LoadAt<T>(values, stride, i));
        if (is_signed && std::isnan(v))
            return quarvel::fail(tif, module, "Not-a-number value is illegal");
        if (!is_signed && !RationalValueOk(tif, v, module)) return 0;
    }
    return EmitArray<uint32_t>(
        tif, w, tag, is_signed ? TIFF_SRATIONAL : TIFF_RATIONAL, count, uint64_t{count} * 2,
        [&](uint32_t k) {
            const auto v = static_cast<double>(LoadAt<T>(values, stride, k / 2));
            uint32_t pair[2];
            if (is_signed) {
                int32_t num = 0;
                int32_t den = 0;
                DoubleToSrational(v, &num, &den);
                pair[0] = static_cast<uint32_t>(num);
                pair[1] = static_cast<uint32_t>(den);
            } else {
                DoubleToRational(v, &pair[0], &pair[1]);
            }
            return pair[k % 2];
        },
        module);
}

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
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    // Clamps v into [lo, hi]; NaN gives nan_value.
    const auto clamp = [](double v, double lo, double hi, double nan_value) {
        if (std::isnan(v)) return nan_value;
        return v < lo ? lo : (v > hi ? hi : v);
    };
    switch (tif->tif_dir.td_sampleformat) {
        case SAMPLEFORMAT_UINT:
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
                        constexpr double kMax = 3.4028234663852886e38;
                        const double v = values[i];
                        return static_cast<float>(std::isnan(v) ? v : clamp(v, -kMax, kMax, 0));
                    },
                    module);
            return EmitArray<double>(
                tif, w, tag, TIFF_DOUBLE, count, count, [&](uint32_t i) { return values[i]; },
                module);
        default:
            // Complex and void samples have no such type: the directory
            // cannot be written.
            return 0;
    }
}

// s may exceed limit, judged by the compression: uncompressed data cannot
// grow, the listed lossless codecs stay within a tenth of the limit for
// small strips, anything else may grow without bound.
bool MayExceed(const TIFF* tif, uint64_t s, uint64_t limit) {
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

// Strip or tile offsets (offsets set) or byte counts.
int TIFFWriteDirectoryTagLongLong8Array(TIFF* tif, DirWrite& w, uint16_t tag, bool offsets,
                                        uint32_t count, const uint64_t* values) {
    static const char module[] = "TIFFWriteDirectoryTagLongLong8Array";
    if (tif->tif_dir.td_deferstrilewrite) {
        // A placeholder, filled later in place.
        if (!w.dir) return CountEntry(tif, w, 0);
        return TIFFWriteDirectoryTagData(tif, w, tag, 0, 0, 0, nullptr);
    }
    if (count > 0 && !values) return quarvel::fail(tif, module, "Null value for tag %u", tag);
    uint16_t type = TIFF_LONG;
    if (offsets || count < 2) {
        type = IsBig(tif) ? TIFF_LONG8 : TIFF_LONG;
    } else {
        const uint64_t s = quarvel::StrileSizeForByteCounts(tif);
        if (IsBig(tif) && MayExceed(tif, s, 0xFFFFFFFFu))
            type = TIFF_LONG8;
        else
            type = MayExceed(tif, s, 0xFFFF) ? TIFF_LONG : TIFF_SHORT;
    }
    if (type == TIFF_LONG8) return EmitPlain<uint64_t>(tif, w, tag, type, count, values, 8, module);
    const uint64_t max = type == TIFF_LONG ? 0xFFFFFFFFu : 0xFFFFu;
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

// 2^BitsPerSample entries per curve or colour table; 0 when that many
// SHORT values could never be written (reported).
uint64_t EntriesPerBits(TIFF* tif, uint64_t tables) {
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    if (bits >= 31 || tables * (uint64_t{1} << bits) * 2 > quarvel::kMaxTagDataBytes) {
        (void)TooLargeForTag(tif, ~uint64_t{0});
        return 0;
    }
    return uint64_t{1} << bits;
}

int TIFFWriteDirectoryTagColormap(TIFF* tif, DirWrite& w) {
    static const char module[] = "TIFFWriteDirectoryTagColormap";
    const TIFFDir& td = tif->tif_dir;
    const uint64_t m = EntriesPerBits(tif, 3);
    if (m == 0) return 0;
    if (!td.td_colormap[0] || !td.td_colormap[1] || !td.td_colormap[2])
        return quarvel::fail(tif, module, "Colormap is incomplete");
    return EmitArray<uint16_t>(
        tif, w, TIFFTAG_COLORMAP, TIFF_SHORT, static_cast<uint32_t>(3 * m), 3 * m,
        [&](uint32_t i) { return td.td_colormap[i / m][i % m]; }, module);
}

int TIFFWriteDirectoryTagTransferfunction(TIFF* tif, DirWrite& w) {
    static const char module[] = "TIFFWriteDirectoryTagTransferfunction";
    const TIFFDir& td = tif->tif_dir;
    int n = td.td_samplesperpixel - td.td_extrasamples > 1 ? 3 : 1;
    for (int i = 0; i < n; ++i) {
        if (!td.td_transferfunction[i]) {
            // Said once, in the counting pass; the tag is left out of both.
            if (!w.dir)
                TIFFWarningExtR(tif, module,
                                "Too few TransferFunctions provided. Tag not written to file");
            return 1;
        }
    }
    const uint64_t m = EntriesPerBits(tif, static_cast<uint64_t>(n));
    if (m == 0) return 0;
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
    if (td.td_subifdcount == 0) return 1;
    const uint64_t p = tif->tif_dirdataoff;
    int r = 0;
    if (IsBig(tif)) {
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
    if (!r || !w.dir) return r;
    // The next directories written become the children, linked through the
    // slots of this array.
    tif->tif_subifdsleft = td.td_subifdcount;
    tif->tif_flags |= TIFF_INSUBIFD;
    tif->tif_subifdlinkoff = td.td_subifdcount == 1 ? 0 : p;
    return 1;
}

// ---- The tag steps ----

int WriteNamedTags(TIFF* tif, DirWrite& w) {
    TIFFDir& td = tif->tif_dir;
    const auto set = [&](uint16_t bit) { return TIFFFieldSet(tif, bit); };
    if (set(FIELD_IMAGEDIMENSIONS) &&
        (!TIFFWriteDirectoryTagShortLong(tif, w, TIFFTAG_IMAGEWIDTH, td.td_imagewidth) ||
         !TIFFWriteDirectoryTagShortLong(tif, w, TIFFTAG_IMAGELENGTH, td.td_imagelength)))
        return 0;
    if (set(FIELD_TILEDIMENSIONS) &&
        (!TIFFWriteDirectoryTagShortLong(tif, w, TIFFTAG_TILEWIDTH, td.td_tilewidth) ||
         !TIFFWriteDirectoryTagShortLong(tif, w, TIFFTAG_TILELENGTH, td.td_tilelength)))
        return 0;
    if (set(FIELD_RESOLUTION) &&
        (!TIFFWriteDirectoryTagCheckedRational(tif, w, TIFFTAG_XRESOLUTION, td.td_xresolution) ||
         !TIFFWriteDirectoryTagCheckedRational(tif, w, TIFFTAG_YRESOLUTION, td.td_yresolution)))
        return 0;
    if (set(FIELD_POSITION) &&
        (!TIFFWriteDirectoryTagCheckedRational(tif, w, TIFFTAG_XPOSITION, td.td_xposition) ||
         !TIFFWriteDirectoryTagCheckedRational(tif, w, TIFFTAG_YPOSITION, td.td_yposition)))
        return 0;
    if (set(FIELD_SUBFILETYPE) &&
        !TIFFWriteDirectoryTagLong(tif, w, TIFFTAG_SUBFILETYPE, td.td_subfiletype))
        return 0;
    if (set(FIELD_BITSPERSAMPLE) &&
        !TIFFWriteDirectoryTagShortPerSample(tif, w, TIFFTAG_BITSPERSAMPLE, td.td_bitspersample))
        return 0;

    struct ShortField {
        uint16_t bit;
        uint16_t tag;
        const uint16_t* value;
    };
    const ShortField shorts[] = {
        {FIELD_COMPRESSION, TIFFTAG_COMPRESSION, &td.td_compression},
        {FIELD_PHOTOMETRIC, TIFFTAG_PHOTOMETRIC, &td.td_photometric},
        {FIELD_THRESHHOLDING, TIFFTAG_THRESHHOLDING, &td.td_threshholding},
        {FIELD_FILLORDER, TIFFTAG_FILLORDER, &td.td_fillorder},
        {FIELD_ORIENTATION, TIFFTAG_ORIENTATION, &td.td_orientation},
        {FIELD_SAMPLESPERPIXEL, TIFFTAG_SAMPLESPERPIXEL, &td.td_samplesperpixel},
    };
    for (const ShortField& f : shorts)
        if (set(f.bit) && !TIFFWriteDirectoryTagShort(tif, w, f.tag, *f.value)) return 0;

    if (set(FIELD_ROWSPERSTRIP) &&
        !TIFFWriteDirectoryTagShortLong(tif, w, TIFFTAG_ROWSPERSTRIP, td.td_rowsperstrip))
        return 0;
    if (set(FIELD_MINSAMPLEVALUE) &&
        !TIFFWriteDirectoryTagShortPerSample(tif, w, TIFFTAG_MINSAMPLEVALUE, td.td_minsamplevalue))
        return 0;
    if (set(FIELD_MAXSAMPLEVALUE) &&
        !TIFFWriteDirectoryTagShortPerSample(tif, w, TIFFTAG_MAXSAMPLEVALUE, td.td_maxsamplevalue))
        return 0;
    if (set(FIELD_PLANARCONFIG) &&
        !TIFFWriteDirectoryTagShort(tif, w, TIFFTAG_PLANARCONFIG, td.td_planarconfig))
        return 0;
    if (set(FIELD_RESOLUTIONUNIT) &&
        !TIFFWriteDirectoryTagShort(tif, w, TIFFTAG_RESOLUTIONUNIT, td.td_resolutionunit))
        return 0;
    if (set(FIELD_PAGENUMBER) &&
        !TIFFWriteDirectoryTagShortArray(tif, w, TIFFTAG_PAGENUMBER, 2, td.td_pagenumber))
        return 0;

    const bool tiled = isTiled(tif);
    if (set(FIELD_STRIPBYTECOUNTS) && (td.td_stripbytecount || td.td_deferstrilewrite) &&
        !TIFFWriteDirectoryTagLongLong8Array(
            tif, w, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, false, td.td_nstrips,
            td.td_stripbytecount))
        return 0;
    if (set(FIELD_STRIPOFFSETS) && (td.td_stripoffset || td.td_deferstrilewrite) &&
        !TIFFWriteDirectoryTagLongLong8Array(tif, w,
                                             tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS,
                                             true, td.td_nstrips, td.td_stripoffset))
        return 0;

    if (set(FIELD_COLORMAP) && !TIFFWriteDirectoryTagColormap(tif, w)) return 0;
    if (set(FIELD_EXTRASAMPLES) && td.td_extrasamples != 0) {
        uint16_t count = 0;
        const uint16_t* kinds = nullptr;
        (void)TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds);
        if (!TIFFWriteDirectoryTagShortArray(tif, w, TIFFTAG_EXTRASAMPLES, count, kinds)) return 0;
    }
    if (set(FIELD_SAMPLEFORMAT) &&
        !TIFFWriteDirectoryTagShortPerSample(tif, w, TIFFTAG_SAMPLEFORMAT, td.td_sampleformat))
        return 0;
    if (set(FIELD_SMINSAMPLEVALUE) &&
        !TIFFWriteDirectoryTagSampleformatArray(tif, w, TIFFTAG_SMINSAMPLEVALUE,
                                                td.td_samplesperpixel, td.td_sminsamplevalue))
        return 0;
    if (set(FIELD_SMAXSAMPLEVALUE) &&
        !TIFFWriteDirectoryTagSampleformatArray(tif, w, TIFFTAG_SMAXSAMPLEVALUE,
                                                td.td_samplesperpixel, td.td_smaxsamplevalue))
        return 0;
    if (set(FIELD_IMAGEDEPTH) &&
        !TIFFWriteDirectoryTagLong(tif, w, TIFFTAG_IMAGEDEPTH, td.td_imagedepth))
        return 0;
    if (set(FIELD_TILEDEPTH) &&
        !TIFFWriteDirectoryTagLong(tif, w, TIFFTAG_TILEDEPTH, td.td_tiledepth))
        return 0;
    if (set(FIELD_HALFTONEHINTS) &&
        !TIFFWriteDirectoryTagShortArray(tif, w, TIFFTAG_HALFTONEHINTS, 2, td.td_halftonehints))
        return 0;
    if (set(FIELD_YCBCRSUBSAMPLING) &&
        !TIFFWriteDirectoryTagShortArray(tif, w, TIFFTAG_YCBCRSUBSAMPLING, 2,
                                         td.td_ycbcrsubsampling))
        return 0;
    if (set(FIELD_YCBCRPOSITIONING) &&
        !TIFFWriteDirectoryTagShort(tif, w, TIFFTAG_YCBCRPOSITIONING, td.td_ycbcrpositioning))
        return 0;
    if (set(FIELD_REFBLACKWHITE) &&
        !TIFFWriteDirectoryTagCheckedRationalArray(tif, w, TIFFTAG_REFERENCEBLACKWHITE, 6,
                                                   td.td_refblackwhite, sizeof(float)))
        return 0;
    if (set(FIELD_TRANSFERFUNCTION) && !TIFFWriteDirectoryTagTransferfunction(tif, w)) return 0;
    if (set(FIELD_INKNAMES) &&
        !TIFFWriteDirectoryTagAscii(tif, w, TIFFTAG_INKNAMES,
                                    static_cast<uint32_t>(td.td_inknameslen), td.td_inknames))
        return 0;
    if (set(FIELD_NUMBEROFINKS) &&
        !TIFFWriteDirectoryTagShort(tif, w, TIFFTAG_NUMBEROFINKS, td.td_numberofinks))
        return 0;
    if (set(FIELD_SUBIFD) && !TIFFWriteDirectoryTagSubifd(tif, w)) return 0;
    return 1;
}

// Tags of the installed codec, by their set/get kind.
int WriteCodecTags(TIFF* tif, DirWrite& w) {
    for (size_t i = 0; i < tif->tif_nfields; ++i) {
        const TIFFField* fip = tif->tif_fields[i];
        if (fip->field_bit < FIELD_CODEC || fip->field_bit > FIELD_LAST ||
            !TIFFFieldSet(tif, fip->field_bit))
            continue;
        const auto tag = static_cast<uint16_t>(fip->field_tag);
        int r = 1;
        switch (fip->set_get_field_type) {
            case TIFF_SETGET_ASCII: {
                const char* text = nullptr;
                if (TIFFGetField(tif, fip->field_tag, &text) && text)
                    r = TIFFWriteDirectoryTagAscii(
                        tif, w, tag, static_cast<uint32_t>(std::strlen(text) + 1), text);
                break;
            }
            case TIFF_SETGET_UINT16: {
                uint16_t v = 0;
                if (TIFFGetField(tif, fip->field_tag, &v))
                    r = TIFFWriteDirectoryTagShort(tif, w, tag, v);
                break;
            }
            case TIFF_SETGET_UINT32: {
                uint32_t v = 0;
                if (TIFFGetField(tif, fip->field_tag, &v))
                    r = TIFFWriteDirectoryTagLong(tif, w, tag, v);
                break;
            }
            case TIFF_SETGET_COUNT32_UINT8: {
                uint32_t count = 0;
                void* data = nullptr;
                if (TIFFGetField(tif, fip->field_tag, &count, &data))
                    r = TIFFWriteDirectoryTagUndefinedArray(tif, w, tag, data ? count : 0, data);
                break;
            }
            default:
                return quarvel::fail(tif, kSecModule, "Cannot write tag %u (%s)",
                                     static_cast<unsigned>(fip->field_tag),
                                     fip->field_name ? fip->field_name : "unknown");
        }
        if (!r) return 0;
    }
    return 1;
}

// Custom values, in stored order, by the data type of their definition.
int WriteCustomTags(TIFF* tif, DirWrite& w) {
    const TIFFDir& td = tif->tif_dir;
    for (int k = 0; k < td.td_customvaluecount; ++k) {
        const TIFFTagValue& tv = td.td_customvalues[k];
        const TIFFField* fip = tv.info;
        if (!fip || fip->field_tag > 0xFFFF) continue;  // pseudo-tags never reach a file
        const auto tag = static_cast<uint16_t>(fip->field_tag);
        const uint32_t count = tv.value && tv.count > 0 ? static_cast<uint32_t>(tv.count) : 0;
        const void* v = tv.value;
        const auto stride = static_cast<size_t>(std::max(TIFFFieldSetGetSize(fip), 1));
        int r = 1;
        switch (fip->field_type) {
            case TIFF_ASCII:
                r = EmitPlain<uint8_t>(tif, w, tag, TIFF_ASCII, count, v, stride,
                                       "TIFFWriteDirectoryTagAscii");
                break;
            case TIFF_UNDEFINED:
                r = EmitPlain<uint8_t>(tif, w, tag, TIFF_UNDEFINED, count, v, stride,
                                       "TIFFWriteDirectoryTagUndefinedArray");
                break;
            case TIFF_BYTE:
                r = EmitPlain<uint8_t>(tif, w, tag, TIFF_BYTE, count, v, stride,
                                       "TIFFWriteDirectoryTagByteArray");
                break;
            case TIFF_SBYTE:
                r = EmitPlain<int8_t>(tif, w, tag, TIFF_SBYTE, count, v, stride,
                                      "TIFFWriteDirectoryTagSbyteArray");
                break;
            case TIFF_SHORT:
                r = EmitPlain<uint16_t>(tif, w, tag, TIFF_SHORT, count, v, stride,
                                        "TIFFWriteDirectoryTagShortArray");
                break;
            case TIFF_SSHORT:
                r = EmitPlain<int16_t>(tif, w, tag, TIFF_SSHORT, count, v, stride,
                                       "TIFFWriteDirectoryTagSshortArray");
                break;
            case TIFF_LONG:
                r = EmitPlain<uint32_t>(tif, w, tag, TIFF_LONG, count, v, stride,
                                        "TIFFWriteDirectoryTagLongArray");
                break;
            case TIFF_SLONG:
                r = EmitPlain<int32_t>(tif, w, tag, TIFF_SLONG, count, v, stride,
                                       "TIFFWriteDirectoryTagSlongArray");
                break;
            case TIFF_FLOAT:
                r = EmitPlain<float>(tif, w, tag, TIFF_FLOAT, count, v, stride,
                                     "TIFFWriteDirectoryTagFloatArray");
                break;
            case TIFF_DOUBLE:
                r = EmitPlain<double>(tif, w, tag, TIFF_DOUBLE, count, v, stride,
                                      "TIFFWriteDirectoryTagDoubleArray");
                break;
            case TIFF_IFD:
                r = TIFFWriteDirectoryTagIfdArray(tif, w, tag, count, v, stride);
                break;
            case TIFF_LONG8:
                r = TIFFWriteDirectoryTagLong8Array(tif, w, tag, count, v, stride);
                break;
            case TIFF_SLONG8:
                r = TIFFWriteDirectoryTagSlong8Array(tif, w, tag, count, v, stride);
                break;
            case TIFF_IFD8:
                r = TIFFWriteDirectoryTagIfdIfd8Array(tif, w, tag, count, v, stride);
                break;
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL: {
                const bool is_signed = fip->field_type == TIFF_SRATIONAL;
                const int size = TIFFFieldSetGetSize(fip);
                if (size == 8) {
                    r = is_signed ? TIFFWriteDirectoryTagCheckedSrationalDoubleArray(tif, w, tag,
                                                                                     count, v, 8)
                                  : TIFFWriteDirectoryTagCheckedRationalDoubleArray(tif, w, tag,
                                                                                    count, v, 8);
                    break;
                }
                if (size != 4 && !w.dir)
                    TIFFErrorExtR(tif, "Quarvel: _TIFFWriteDirectorySec()",
                                  "Rational2Double: .set_get_field_type is not 4 but %d", size);
                r = is_signed
                        ? TIFFWriteDirectoryTagCheckedSrationalArray(tif, w, tag, count, v, stride)
                        : TIFFWriteDirectoryTagCheckedRationalArray(tif, w, tag, count, v, stride);
                break;
            }
            default:
                // Types 0, 14, 15 and above 18 have no values to write.
                break;
        }
        if (!r) return 0;
    }
    return 1;
}

int WriteTags(TIFF* tif, DirWrite& w, bool isimage) {
    if (isimage && (!WriteNamedTags(tif, w) || !WriteCodecTags(tif, w))) return 0;
    return WriteCustomTags(tif, w);
}

// ---- Linking ----

// Places a new directory at the end of the file and links it: into the
// next SubIFD slot, into the header, or behind the last IFD of the main
// chain.
int TIFFLinkDirectory(TIFF* tif) {
    static const char module[] = "TIFFLinkDirectory";
    if (!EvenEndOfFile(tif, &tif->tif_diroff))
        return quarvel::fail(tif, module, "Error seeking to end of file");
    // Refused before the link is written: a link to a directory that cannot
    // be written would corrupt the chain.
    if (!IsBig(tif) && (tif->tif_diroff > 0xFFFFFFFFu ||
                        tif->tif_dir.td_dirspace_write > 0xFFFFFFFFu - tif->tif_diroff))
        return quarvel::fail(tif, module, "Maximum TIFF file size exceeded");

    if (tif->tif_flags & TIFF_INSUBIFD) {
        if (!quarvel::WriteOffsetAt(tif, tif->tif_subifdlinkoff, tif->tif_diroff))
            return quarvel::fail(tif, module, "Error writing SubIFD directory link");
        --tif->tif_subifdsleft;
        if (tif->tif_subifdsleft) tif->tif_subifdlinkoff += IsBig(tif) ? 8 : 4;
        return 1;
    }

    if (FirstDirOffset(tif) == 0) {
        if (IsBig(tif))
            tif->tif_header.big.tiff_diroff = tif->tif_diroff;
        else
            tif->tif_header.classic.tiff_diroff = static_cast<uint32_t>(tif->tif_diroff);
        tif->tif_lastdiroff = tif->tif_diroff;
        if (!quarvel::WriteOffsetAt(tif, IsBig(tif) ? 8 : 4, tif->tif_diroff))
            return quarvel::fail(tif, tif->tif_name, "Error writing TIFF header");
        if (!tif->tif_dir.td_ondisk) tif->tif_curdircount = 0;
        return 1;
    }

    uint64_t off = FirstDirOffset(tif);
    uint32_t count = 1;
    uint32_t number = 0;
    if (tif->tif_lastdiroff != 0 && _TIFFDirNumberOfOffset(tif, tif->tif_lastdiroff, &number)) {
        off = tif->tif_lastdiroff;
        count = number + 1;
    }
    // A looping chain never ends: give up after the most directories a chain
    // may hold.
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= quarvel::kMaxDirectories)
            return quarvel::fail(tif, module, "Cannot handle more than %u TIFF directories",
                                 quarvel::kMaxDirectories);
        uint64_t next = 0;
        uint64_t linkpos = 0;
        if (!quarvel::ReadIfdCountAndLink(tif, off, &next, &linkpos, module)) return 0;
        if (next == 0) {
            if (!quarvel::WriteOffsetAt(tif, linkpos, tif->tif_diroff))
                return quarvel::fail(tif, module, "Error writing directory link");
            tif->tif_lastdiroff = tif->tif_diroff;
            break;
        }
        off = next;
        ++count;
    }
    if (!tif->tif_dir.td_ondisk && !(tif->tif_flags & TIFF_INSUBIFD)) tif->tif_curdircount = count;
    return 1;
}

// Finishes the image data of the directory before it is written.
int FinishImageData(TIFF* tif) {
    if (tif->tif_flags & TIFF_NEEDPOSTENCODE) {
        tif->tif_flags &= ~TIFF_NEEDPOSTENCODE;
        if (!tif->tif_postencode(tif))
            return quarvel::fail(tif, kSecModule, "Error post-encoding before directory write");
    }
    tif->tif_codecclose(tif);
    // The codec's close may have produced bytes.
    if (tif->tif_rawleft > 0 && (tif->tif_flags & TIFF_HASWRITTEN) && !_TIFFFlushRawData(tif))
        return quarvel::fail(tif, kSecModule, "Error flushing data before directory write");
    if ((tif->tif_flags & TIFF_OWNRAWBUF) && tif->tif_rawdata) {
        _TIFFfreeExt(tif, tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_rawdataoff = 0;
        tif->tif_rawdataloaded = 0;
        tif->tif_rawpos = nullptr;
        tif->tif_rawleft = 0;
    }
    tif->tif_flags &= ~(TIFF_HASWRITTEN | TIFF_WRITEBUFREADY);
    return 1;
}

// Frees the entry array on every way out.
class EntryArray {
  public:
    explicit EntryArray(TIFF* tif) : tif_(tif) {}
    ~EntryArray() { _TIFFfreeExt(tif_, p_); }
    EntryArray(const EntryArray&) = delete;
    EntryArray& operator=(const EntryArray&) = delete;
    bool allocate(uint32_t n) {
        p_ = static_cast<DirEntry*>(_TIFFcallocExt(tif_, n == 0 ? 1 : n, sizeof(DirEntry)));
        return p_ != nullptr;
    }
    DirEntry* get() const { return p_; }

  private:
    TIFF* tif_;
    DirEntry* p_ = nullptr;
};

// Builds the IFD in memory and writes it at tif_diroff in one call.
int WriteIfd(TIFF* tif, const DirWrite& w) {
    const bool big = IsBig(tif);
    const uint64_t size = IfdSize(tif, w.n);
    Scratch buf(tif, size);
    if (!buf.data()) return quarvel::fail(tif, kSecModule, "Out of memory");
    uint8_t* p = buf.data();
    if (big) {
        PutFileOrder<uint64_t>(tif, p, w.n);
        p += 8;
    } else {
        PutFileOrder<uint16_t>(tif, p, static_cast<uint16_t>(w.n));
        p += 2;
    }
    for (uint32_t i = 0; i < w.n; ++i) {
        const DirEntry& e = w.dir[i];
        PutFileOrder<uint16_t>(tif, p, e.de_tag);
        PutFileOrder<uint16_t>(tif, p + 2, e.de_type);
        if (big) {
            PutFileOrder<uint64_t>(tif, p + 4, e.de_count);
            std::memcpy(p + 12, e.de_value.raw, 8);
            p += quarvel::kBigEntrySize;
        } else {
            PutFileOrder<uint32_t>(tif, p + 4, static_cast<uint32_t>(e.de_count));
            std::memcpy(p + 8, e.de_value.raw, 4);
            p += quarvel::kClassicEntrySize;
        }
    }
    if (big)
        PutFileOrder<uint64_t>(tif, p, tif->tif_nextdiroff);
    else
        PutFileOrder<uint32_t>(tif, p, static_cast<uint32_t>(tif->tif_nextdiroff));
    if (!_TIFFSeekChecked(tif, tif->tif_diroff))
        return quarvel::fail(tif, kSecModule, "IO error writing directory at seek to offset");
    if (!quarvel::WriteOK(tif, buf.data(), static_cast<tmsize>(size)))
        return quarvel::fail(tif, kSecModule, "IO error writing directory");
    return 1;
}

}  // namespace

// ---- Rationals from doubles ----

namespace {

// Best rational approximation of x with numerator and denominator at most
// limit, by continued fractions; x is first scaled by powers of two up to
// the start range so that the expansion works on integers.
void ApproximateFraction(double x, uint64_t limit, uint64_t range, uint64_t* num, uint64_t* den) {
    uint64_t d = 1;
    const auto r = static_cast<double>(range);
    while (x != std::floor(x) && x < r && d < range) {
        x *= 2;
        d *= 2;
    }
    uint64_t n = static_cast<uint64_t>(x);
    uint64_t p0 = 0, p1 = 1, q0 = 1, q1 = 0;
    for (int i = 0; i < 64; ++i) {
        const uint64_t a = d ? n / d : 0;
        const uint64_t q = a * q1 + q0;
        if (q >= limit) {
            const uint64_t b = q1 ? (limit - q0) / q1 : 0;
            if (a <= 2 * b) {
                *num = b * p1 + p0;
                *den = b * q1 + q0;
            } else {
                *num = p1;
                *den = q1;
            }
            break;
        }
        const uint64_t p = a * p1 + p0;
        if (i == 63) {
            *num = p;
            *den = q;
            break;
        }
        const uint64_t rem = n - a * d;
        n = d;
        d = rem;
        p0 = p1;
        p1 = p;
        q0 = q1;
        q1 = q;
        if (rem == 0) {
            *num = p1;
            *den = q1;
            break;
        }
    }
    while (*num > limit || *den > limit) {
        *num /= 2;
        *den /= 2;
    }
}

constexpr uint64_t kLargeRange = (uint64_t{1} << 62) - 1;
constexpr uint64_t kSmallRange = (uint64_t{1} << 30) - 1;

// The closer of the large-range and the small-range approximation.
void ClosestFraction(double v, uint64_t limit, const char* module, const char* what, double shown,
                     uint64_t* num, uint64_t* den) {
    uint64_t n1 = 0, d1 = 0, n2 = 0, d2 = 0;
    ApproximateFraction(v, limit, kLargeRange, &n1, &d1);
    ApproximateFraction(v, limit, kSmallRange, &n2, &d2);
    if (n1 > limit || d1 > limit || n2 > limit || d2 > limit)
        TIFFErrorExt(nullptr, module,
                     " Num or Denom exceeds %s: val=%14.6f, num=%12lu, denom=%12lu | num2=%12lu, "
                     "denom2=%12lu",
                     what, shown, static_cast<unsigned long>(n1), static_cast<unsigned long>(d1),
                     static_cast<unsigned long>(n2), static_cast<unsigned long>(d2));
    const double e1 =
        d1 ? std::fabs(v - static_cast<double>(n1) / static_cast<double>(d1)) : INFINITY;
    const double e2 =
        d2 ? std::fabs(v - static_cast<double>(n2) / static_cast<double>(d2)) : INFINITY;
    if (e1 < e2) {
        *num = n1;
        *den = d1;
    } else {
        *num = n2;
        *den = d2;
    }
}

}  // namespace

void DoubleToRational(double value, uint32_t* num, uint32_t* den) {
    static const char module[] = "Quarvel: DoubleToRational()";
    if (!(value >= 0)) {
        *num = 0;
        *den = 0;
        TIFFErrorExt(nullptr, module, " Negative Value for Unsigned Rational given.");
        return;
    }
    if (value > 4294967295.0) {
        *num = 0xFFFFFFFFu;
        *den = 0;
        return;
    }
    if (value == static_cast<double>(static_cast<uint32_t>(value))) {
        *num = static_cast<uint32_t>(value);
        *den = 1;
        return;
    }
    if (value < 2.3283064370807974e-10) {
        *num = 0;
        *den = 0xFFFFFFFFu;
        return;
    }
    uint64_t n = 0, d = 0;
    ClosestFraction(value, 0xFFFFFFFFu, module, "ULONG", value, &n, &d);
    *num = static_cast<uint32_t>(n);
    *den = static_cast<uint32_t>(d);
}

void DoubleToSrational(double value, int32_t* num, int32_t* den) {
    static const char module[] = "Quarvel: DoubleToSrational()";
    if (std::isnan(value)) {
        // Callers refuse NaN; nothing sensible can be stored for it.
        *num = 0;
        *den = 0;
        return;
    }
    const int sign = value < 0 ? -1 : 1;
    const double m = std::fabs(value);
    if (m > 2147483647.0) {
        *num = INT32_MAX;
        *den = 0;
        return;
    }
    if (m == static_cast<double>(static_cast<int32_t>(m))) {
        *num = sign * static_cast<int32_t>(m);
        *den = 1;
        return;
    }
    if (m < 4.656612875245797e-10) {
        *num = 0;
        *den = INT32_MAX;
        return;
    }
    uint64_t n = 0, d = 0;
    ClosestFraction(m, 0x7FFFFFFFu, module, "LONG", sign * m, &n, &d);
    *num = sign * static_cast<int32_t>(n);
    *den = static_cast<int32_t>(d);
}

namespace quarvel {

int ReadIfdCountAndLink(TIFF* tif, uint64_t off, uint64_t* next, uint64_t* linkpos,
                        const char* module) {
    if (IsBig(tif)) {
        uint64_t count = 0;
        if (!_TIFFSeekChecked(tif, off) || !quarvel::ReadOK(tif, &count, 8))
            return quarvel::fail(tif, module, "Error fetching directory count");
        if (Swabbed(tif)) TIFFSwabLong8(&count);
        if (count > 65535)
            return quarvel::fail(tif, module,
                                 "Sanity check on tag count failed, likely corrupt TIFF");
        *linkpos = off + 8 + count * quarvel::kBigEntrySize;
        uint64_t link = 0;
        if (!_TIFFSeekChecked(tif, *linkpos) || !quarvel::ReadOK(tif, &link, 8))
            return quarvel::fail(tif, module, "Error fetching directory link");
        if (Swabbed(tif)) TIFFSwabLong8(&link);
        *next = link;
        return 1;
    }
    uint16_t count = 0;
    if (!_TIFFSeekChecked(tif, off) || !quarvel::ReadOK(tif, &count, 2))
        return quarvel::fail(tif, module, "Error fetching directory count");
    if (Swabbed(tif)) TIFFSwabShort(&count);
    *linkpos = off + 2 + uint64_t{count} * quarvel::kClassicEntrySize;
    uint32_t link = 0;
    if (!_TIFFSeekChecked(tif, *linkpos) || !quarvel::ReadOK(tif, &link, 4))
        return quarvel::fail(tif, module, "Error fetching directory link");
    if (Swabbed(tif)) TIFFSwabLong(&link);
    *next = link;
    return 1;
}

bool WriteOffsetAt(TIFF* tif, uint64_t pos, uint64_t value) {
    if (!_TIFFSeekChecked(tif, pos)) return false;
    if (IsBig(tif)) {
        if (Swabbed(tif)) TIFFSwabLong8(&value);
        return quarvel::WriteOK(tif, &value, 8);
    }
    auto v32 = static_cast<uint32_t>(value);
    if (Swabbed(tif)) TIFFSwabLong(&v32);
    return quarvel::WriteOK(tif, &v32, 4);
}

uint64_t StrileSizeForByteCounts(TIFF* tif) {
    return isTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
}

bool StrileByteCountsMayExceed(TIFF* tif, uint64_t limit) {
    return MayExceed(tif, StrileSizeForByteCounts(tif), limit);
}

}  // namespace quarvel

int TIFFWriteDirectorySec(TIFF* tif, int isimage, int imagedone, uint64_t* pdiroff) {
    if (tif->tif_mode == O_RDONLY) return 1;
    TIFFDir& td = tif->tif_dir;

    (void)_TIFFLoadStrileArrays(tif, 1);

    if (imagedone && !FinishImageData(tif)) return 0;

    if (TIFFFieldSet(tif, FIELD_COMPRESSION) && td.td_compression == COMPRESSION_DEFLATE)
        TIFFWarningExtR(
            tif, kSecModule,
            "Creating TIFF with legacy Deflate codec identifier, COMPRESSION_ADOBE_DEFLATE "
            "is more widely supported");

    // Counting pass.
    DirWrite w{nullptr, 0, 0};
    td.td_dirspace_write = 0;
    if (!WriteTags(tif, w, isimage != 0)) return 0;
    const uint32_t n = w.n;
    // A classic IFD holds at most 65535 entries.
    if (!IsBig(tif) && n > 0xFFFF)
        return quarvel::fail(tif, kSecModule, "Too many directory entries");
    const uint64_t ifdsize = IfdSize(tif, n);
    td.td_dirspace_write += ifdsize;
    EntryArray entries(tif);
    if (!entries.allocate(n)) return quarvel::fail(tif, kSecModule, "Out of memory");

    // Placement.
    if (isimage) {
        if (tif->tif_diroff == 0) {
            if (!TIFFLinkDirectory(tif)) {
                tif->tif_diroff = 0;  // not linked: a later write starts afresh
                return 0;
            }
        } else if (td.td_dirspace_read < td.td_dirspace_write) {
            return quarvel::RewriteDirectory(tif, imagedone != 0, pdiroff, true);
        }
    } else if (td.td_dirspace_read == 0 || td.td_dirspace_read < td.td_dirspace_write) {
        if (!EvenEndOfFile(tif, &tif->tif_diroff))
            return quarvel::fail(tif, kSecModule, "Error seeking to end of file");
    }
    if (pdiroff) *pdiroff = tif->tif_diroff;

    uint64_t dataoff = tif->tif_diroff + ifdsize;
    if (!IsBig(tif)) dataoff = static_cast<uint32_t>(dataoff);
    if (dataoff < tif->tif_diroff || dataoff < ifdsize)
        return quarvel::fail(tif, kSecModule, "Maximum TIFF file size exceeded");
    tif->tif_dirdataoff = RoundUpEven(dataoff);

    // Writing pass.
    w = DirWrite{entries.get(), 0, n};
    if (!WriteTags(tif, w, isimage != 0)) return 0;
    if (w.n != n) return quarvel::fail(tif, kSecModule, "Entry count changed between the passes");

    // A single SubIFD offset lies inline: its slot is the entry's value field.
    if (isimage && TIFFFieldSet(tif, FIELD_SUBIFD) && td.td_subifdcount == 1 &&
        tif->tif_subifdlinkoff == 0) {
        uint32_t i = 0;
        while (i < w.n && w.dir[i].de_tag != TIFFTAG_SUBIFD) ++i;
        if (i == w.n) return quarvel::fail(tif, kSecModule, "Cannot find SubIFD tag");
        tif->tif_subifdlinkoff = IsBig(tif) ? tif->tif_diroff + 8 + 20 * uint64_t{i} + 12
                                            : tif->tif_diroff + 2 + 12 * uint64_t{i} + 8;
    }

    if (!WriteIfd(tif, w)) return 0;

    if (isimage && !td.td_ondisk) {
        if (!(tif->tif_flags & TIFF_INSUBIFD) || TIFFFieldSet(tif, FIELD_SUBIFD)) {
            if (tif->tif_curdircount == TIFF_NON_EXISTENT_DIR_NUMBER) {
                tif->tif_curdircount = TIFFNumberOfDirectories(tif);
                tif->tif_curdir = tif->tif_curdircount;
                return quarvel::fail(
                    tif, kSecModule,
                    "tif_curdircount is TIFF_NON_EXISTENT_DIR_NUMBER, not expected !! "
                    "Line %d",
                    1344);
            }
            tif->tif_curdir = tif->tif_curdircount;
            ++tif->tif_curdircount;
        } else {
            tif->tif_curdir = 0;
        }
    }
    td.td_ondisk = 1;
    if (imagedone && (tif->tif_flags & TIFF_INSUBIFD) && tif->tif_subifdsleft == 0)
        tif->tif_flags &= ~TIFF_INSUBIFD;

    if (!_TIFFCheckDirNumberAndOffset(tif, tif->tif_curdir, tif->tif_diroff))
        TIFFErrorExtR(tif, kSecModule,
                      "Starting directory %u at offset 0x%lx (%lu) might cause an IFD loop",
                      tif->tif_curdir, static_cast<unsigned long>(tif->tif_diroff),
                      static_cast<unsigned long>(tif->tif_diroff));

    if (imagedone) {
        TIFFFreeDirectory(tif);
        tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRILES);
        (void)TIFFCreateDirectory(tif);
    } else {
        td.td_dirspace_read = td.td_dirspace_write;
    }
    return 1;
}

extern "C" int TIFFWriteDirectory(TIFF* tif) { return TIFFWriteDirectorySec(tif, 1, 1, nullptr); }
