// Entry decoding: reading an IFD entry's value as a definite type, scalar or
// array, with range checks, and reporting the readers' failures.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/chunked_read.h"
#include "directory/dir_read.h"
#include "directory/entry_access.h"

using namespace quarvel::entry;

namespace {

// Largest value array, in bytes of the file's type or of the requested type.
constexpr uint64_t kMaxArrayBytes = 2147483647;
// Arrays above this size are first compared with the file size.
constexpr uint64_t kFileSizeCheckBytes = 104857600;

// ---- Source values ----

constexpr uint32_t Bit(unsigned type) { return 1u << type; }
// Every integer reader accepts all eight integer types and relies on Convert's range check rather
// than on the type. A SHORT of 5 read as LONG8 succeeds, while a LONG of 70000 read as SHORT fails
// with DIRENTRY_ERR_RANGE.
constexpr uint32_t kEightInts = Bit(TIFF_BYTE) | Bit(TIFF_SHORT) | Bit(TIFF_LONG) |
                                Bit(TIFF_SBYTE) | Bit(TIFF_SSHORT) | Bit(TIFF_SLONG) |
                                Bit(TIFF_LONG8) | Bit(TIFF_SLONG8);
// UNDEFINED joins the integer types for byte scalars, but ASCII does not, so reading an ASCII
// entry as one byte gives DIRENTRY_ERR_TYPE.
constexpr uint32_t kByteScalarSources = kEightInts | Bit(TIFF_UNDEFINED);
// Byte arrays also take ASCII, which lets strings be read through TIFFReadDirEntryByteArray.
constexpr uint32_t kByteArraySources = kByteScalarSources | Bit(TIFF_ASCII);
// Signed bytes take the same types as byte scalars, in arrays as well, so ASCII is refused there.
constexpr uint32_t kSbyteSources = kEightInts | Bit(TIFF_UNDEFINED);
// Float and double readers take every numeric type. Integers and rationals are converted, and
// Convert handles doubles that lie beyond the float range.
constexpr uint32_t kRealSources =
    kEightInts | Bit(TIFF_RATIONAL) | Bit(TIFF_SRATIONAL) | Bit(TIFF_FLOAT) | Bit(TIFF_DOUBLE);
// Only the unsigned 32- and 64-bit types and the two IFD types qualify; a SHORT or a signed type
// gives DIRENTRY_ERR_TYPE.
constexpr uint32_t kIfd8Sources = Bit(TIFF_LONG) | Bit(TIFF_IFD) | Bit(TIFF_LONG8) | Bit(TIFF_IFD8);

// The type < 32 test comes first because Bit shifts 1u by the type, and a shift of 32 or more is
// undefined; any larger type is refused as not accepted.
bool Accepts(uint32_t mask, uint16_t type) { return type < 32 && (mask & Bit(type)) != 0; }

// One value of any readable type, widened.
struct Value {
    // kind says which field holds the value: u for kUnsigned, s for kSigned, num/den for both
    // rational kinds, f and d for the reals. The other fields stay zero.
    enum Kind : uint8_t { kUnsigned, kSigned, kRational, kSRational, kFloat, kDouble } kind;
    uint64_t u = 0;
    int64_t s = 0;
    uint32_t num = 0;
    uint32_t den = 0;
    float f = 0;
    double d = 0;
};

// Decodes one value of type at p (file byte order).  The type must have a
// non-zero width.
Value Decode(const uint8_t* p, uint16_t type, bool swab) {
    // Zero-initialised, so the fields that this type does not use read as 0.
    Value v{};
    switch (type) {
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_UNDEFINED:
            v.kind = Value::kUnsigned;
            v.u = p[0];
            break;
        // Sign-extended from one byte, so a stored 0xFF becomes -1.
        case TIFF_SBYTE:
            v.kind = Value::kSigned;
            v.s = static_cast<int8_t>(p[0]);
            break;
        case TIFF_SHORT:
            v.kind = Value::kUnsigned;
            v.u = Load<uint16_t>(p, swab);
            break;
        case TIFF_SSHORT:
            v.kind = Value::kSigned;
            v.s = Load<int16_t>(p, swab);
            break;
        case TIFF_LONG:
        case TIFF_IFD:
            v.kind = Value::kUnsigned;
            v.u = Load<uint32_t>(p, swab);
            break;
        case TIFF_SLONG:
            v.kind = Value::kSigned;
            v.s = Load<int32_t>(p, swab);
            break;
        case TIFF_LONG8:
        case TIFF_IFD8:
            v.kind = Value::kUnsigned;
            v.u = Load<uint64_t>(p, swab);
            break;
        case TIFF_SLONG8:
            v.kind = Value::kSigned;
            v.s = Load<int64_t>(p, swab);
            break;
        case TIFF_RATIONAL:
        // Numerator and denominator are swapped separately as two 32-bit words. The SRATIONAL
        // numerator keeps its raw bits in the unsigned num and is reinterpreted as int32 during
        // conversion.
        case TIFF_SRATIONAL:
            v.kind = type == TIFF_RATIONAL ? Value::kRational : Value::kSRational;
            v.num = Load<uint32_t>(p, swab);
            v.den = Load<uint32_t>(p + 4, swab);
            break;
        case TIFF_FLOAT:
            v.kind = Value::kFloat;
            v.f = Load<float>(p, swab);
            break;
        // Every source mask lists only the types handled above, and the readers call Decode only
        // after Accepts. So only TIFF_DOUBLE reaches this case.
        default:  // TIFF_DOUBLE
            v.kind = Value::kDouble;
            v.d = Load<double>(p, swab);
            break;
    }
    return v;
}

// A zero numerator or a zero denominator gives 0.0, so 3/0 becomes 0.0 rather than infinity. For
// SRATIONAL, a num of 0xFFFFFFFE is read as -2, and -2/4 gives -0.5.
double RationalToDouble(const Value& v) {
    if (v.num == 0 || v.den == 0) return 0.0;
    const double num =
        v.kind == Value::kSRational ? static_cast<double>(static_cast<int32_t>(v.num)) : v.num;
    return num / static_cast<double>(v.den);
}

// Only a zero denominator is special-cased. Both operands are rounded to float before the
// division, so for large numerators the result can differ in the last bit from rounding
// RationalToDouble's quotient.
float RationalToFloat(const Value& v) {
    if (v.den == 0) return 0.0f;
    const float num = v.kind == Value::kSRational ? static_cast<float>(static_cast<int32_t>(v.num))
                                                  : static_cast<float>(v.num);
    return num / static_cast<float>(v.den);
}

// Converts to the requested type.  in_array selects the array rules: a
// rational to float in single precision, and a double clamped to the float
// range instead of refused.
template <class T>
DirEntryStatus Convert(const Value& v, T* out, bool in_array) {
    if constexpr (std::is_integral_v<T>) {
        constexpr auto kMin = std::numeric_limits<T>::min();
        constexpr auto kMax = std::numeric_limits<T>::max();
        // The integer readers' masks hold only integer types plus ASCII and UNDEFINED, which
        // decode as unsigned. So kind is kUnsigned or kSigned here, and anything that is not
        // unsigned takes the signed path below.
        if (v.kind == Value::kUnsigned) {
            // The limit is widened to 64 bits before the comparison, so 300 read into uint8_t
            // exceeds 255 and fails. No unsigned source can fall below a type's minimum.
            if (v.u > static_cast<uint64_t>(kMax)) return DIRENTRY_ERR_RANGE;
            *out = static_cast<T>(v.u);
            return DIRENTRY_OK;
        }
        // Signed source.
        if (v.s < 0) {
            // A negative value fails for any unsigned target, so an SSHORT of -1 read as LONG
            // fails. For signed targets it fails only below kMin: -200 into int8_t fails, and -100
            // passes.
            if (std::is_unsigned_v<T> || v.s < static_cast<int64_t>(kMin))
                return DIRENTRY_ERR_RANGE;
        } else if (static_cast<uint64_t>(v.s) > static_cast<uint64_t>(kMax)) {
            return DIRENTRY_ERR_RANGE;
        }
        *out = static_cast<T>(v.s);
        return DIRENTRY_OK;
    } else if constexpr (std::is_same_v<T, float>) {
        switch (v.kind) {
            // Large integers round rather than fail: 16777217 becomes 16777216.0f.
            case Value::kUnsigned:
                *out = static_cast<float>(v.u);
                break;
            case Value::kSigned:
                *out = static_cast<float>(v.s);
                break;
            case Value::kRational:
            case Value::kSRational:
                *out = in_array ? RationalToFloat(v) : static_cast<float>(RationalToDouble(v));
                break;
            case Value::kFloat:
                *out = v.f;
                break;
            case Value::kDouble:
                // NaN fails both comparisons and stays NaN.
                if (v.d > static_cast<double>(FLT_MAX) || v.d < -static_cast<double>(FLT_MAX)) {
                    if (!in_array) return DIRENTRY_ERR_RANGE;
                    *out = v.d > 0 ? FLT_MAX : -FLT_MAX;
                } else {
                    *out = static_cast<float>(v.d);
                }
                break;
        }
        return DIRENTRY_OK;
    } else {
        // Only integral types, float and double can instantiate Convert.
        static_assert(std::is_same_v<T, double>);
        switch (v.kind) {
            case Value::kUnsigned:
                *out = static_cast<double>(v.u);
                break;
            case Value::kSigned:
                *out = static_cast<double>(v.s);
                break;
            case Value::kRational:
            case Value::kSRational:
                *out = RationalToDouble(v);
                break;
            case Value::kFloat:
                *out = static_cast<double>(v.f);
                break;
            case Value::kDouble:
                *out = v.d;
                break;
        }
        return DIRENTRY_OK;
    }
}

// A scalar: count 1, one value of an accepted type, converted.
template <class T>
DirEntryStatus ReadScalar(TIFF* tif, DirEntry* d, T* out, uint32_t sources) {
    // The count must be exactly 1: an entry holding two values gives DIRENTRY_ERR_COUNT even when
    // the first one would fit.
    if (d->de_count != 1) return DIRENTRY_ERR_COUNT;
    if (!Accepts(sources, d->de_type)) return DIRENTRY_ERR_TYPE;
    const int width = quarvel::DataWidth(d->de_type);
    uint8_t buf[8] = {};
    // The value sits in the entry when it is at most 4 bytes wide, or in BigTIFF, whose 8-byte
    // field holds any accepted type. In classic TIFF, only the 8-byte types (DOUBLE, RATIONAL,
    // LONG8 and the like) are read from the offset, and always as 8 bytes.
    if (width <= 4 || isBigTIFF(tif)) {
        std::memcpy(buf, d->de_value.raw, static_cast<size_t>(width));
    } else if (!ReadAt(tif, EntryOffset(tif, d), 8, buf)) {
        return DIRENTRY_ERR_IO;
    }
    // The conversion goes into a local, so *out keeps its old value when the value is out of
    // range.
    T value{};
    const DirEntryStatus st = Convert(Decode(buf, d->de_type, IsSwab(tif)), &value, false);
    if (st == DIRENTRY_OK) *out = value;
    return st;
}

// Converts n values of type (file byte order) at src into dest, which may
// be src itself when the widths are equal (element i is read before it is
// written); the first value out of range ends the conversion.
template <class T>
DirEntryStatus ConvertArray(const uint8_t* src, uint32_t n, uint16_t type, bool swab,
                            uint8_t* dest) {
    // In place is safe only when the widths are equal, because each write covers the bytes that
    // element i was just decoded from. A wider T would overwrite values not yet read, so ReadArray
    // then supplies a separate dest. On failure, dest is partly written.
    const auto width = static_cast<size_t>(quarvel::DataWidth(type));
    for (uint32_t i = 0; i < n; ++i) {
        T value{};
        const DirEntryStatus cst =
            Convert(Decode(src + size_t{i} * width, type, swab), &value, true);
        if (cst != DIRENTRY_OK) return cst;
        std::memcpy(dest + size_t{i} * sizeof(T), &value, sizeof(T));
    }
    return DIRENTRY_OK;
}

// An array: every value converted in order; the first value out of range
// ends the conversion.
template <class T>
DirEntryStatus ReadArray(TIFF* tif, DirEntry* d, T** out, uint32_t sources, uint64_t maxcount) {
    *out = nullptr;
    // *out is already null, so every failing return leaves it null.
    if (!Accepts(sources, d->de_type)) return DIRENTRY_ERR_TYPE;
    const bool swab = IsSwab(tif);
    const auto width = static_cast<uint64_t>(quarvel::DataWidth(d->de_type));
    // maxcount caps how many values are converted; the entry's count itself is not changed.
    const uint64_t wanted = std::min(d->de_count, maxcount);
    const uint64_t field = ValueFieldSize(tif);
    // Capping the count at 10 keeps the product from overflowing. Since the field is at most 8
    // bytes, any count above 8 already fails, so the test equals width × de_count ≤ field. In
    // classic TIFF a SHORT with count 2 (4 bytes) converts here, and count 3 (6 bytes) goes to the
    // raw reader. A mapping smaller than the value is left to the raw reader, so that it reports
    // DIRENTRY_ERR_IO.
    if (wanted != 0 && width != 0 && width * std::min<uint64_t>(d->de_count, 10) <= field &&
        width * wanted <= field && !(isMapped(tif) && MapSize(tif) < width * wanted)) {
        // Values inside the entry: converted straight from it, as
        // TIFFReadDirEntryArray would deliver them.
        const auto n = static_cast<uint32_t>(wanted);
        auto* dest =
            static_cast<uint8_t*>(_TIFFCheckMalloc(tif, n, sizeof(T), "ReadDirEntryArray"));
        if (!dest) return DIRENTRY_ERR_ALLOC;
        const DirEntryStatus cst = ConvertArray<T>(d->de_value.raw, n, d->de_type, swab, dest);
        if (cst != DIRENTRY_OK) {
            _TIFFfreeExt(tif, dest);
            return cst;
        }
        *out = reinterpret_cast<T*>(dest);
        return DIRENTRY_OK;
    }
    uint32_t n = 0;
    void* raw = nullptr;
    // The raw reader delivers n values in the file's type and byte order. sizeof(T) lets it check
    // that the converted array also stays within the size limit.
    const DirEntryStatus st = TIFFReadDirEntryArray(tif, d, &n, sizeof(T), &raw, maxcount);
    // With a zero count or a zero-width type, the status is DIRENTRY_OK but the array is null;
    // callers must accept a null *out on success.
    if (st != DIRENTRY_OK || raw == nullptr) return st;
    auto* src = static_cast<uint8_t*>(raw);
    uint8_t* dest = src;
    // Equal widths, such as LONG into uint32_t or SSHORT into int16_t, convert in the raw buffer
    // itself. Wider or narrower targets get a buffer of n × sizeof(T).
    if (width != sizeof(T)) {
        // n * sizeof(T) <= 2147483647 was checked by the raw reader.
        dest = static_cast<uint8_t*>(
            _TIFFmallocExt(tif, static_cast<tmsize>(n) * static_cast<tmsize>(sizeof(T))));
        if (!dest) {
            _TIFFfreeExt(tif, raw);
            return DIRENTRY_ERR_ALLOC;
        }
    }
    const DirEntryStatus cst = ConvertArray<T>(src, n, d->de_type, swab, dest);
    if (cst != DIRENTRY_OK) {
        if (dest != src) _TIFFfreeExt(tif, dest);
        _TIFFfreeExt(tif, raw);
        return cst;
    }
    // The raw buffer is freed only when the result lives in the separate buffer; otherwise it is
    // the result.
    if (dest != src) _TIFFfreeExt(tif, raw);
    *out = reinterpret_cast<T*>(dest);
    return DIRENTRY_OK;
}

}  // namespace

// ---- Scalar readers ----

DirEntryStatus TIFFReadDirEntryByte(TIFF* tif, DirEntry* d, uint8_t* value) {
    // ASCII is not a byte scalar source; see kByteScalarSources.
    return ReadScalar(tif, d, value, kByteScalarSources);
}
DirEntryStatus TIFFReadDirEntrySbyte(TIFF* tif, DirEntry* d, int8_t* value) {
    return ReadScalar(tif, d, value, kSbyteSources);
}
DirEntryStatus TIFFReadDirEntryShort(TIFF* tif, DirEntry* d, uint16_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntrySshort(TIFF* tif, DirEntry* d, int16_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntryLong(TIFF* tif, DirEntry* d, uint32_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntrySlong(TIFF* tif, DirEntry* d, int32_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntryLong8(TIFF* tif, DirEntry* d, uint64_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntrySlong8(TIFF* tif, DirEntry* d, int64_t* value) {
    return ReadScalar(tif, d, value, kEightInts);
}
DirEntryStatus TIFFReadDirEntryFloat(TIFF* tif, DirEntry* d, float* value) {
    // A DOUBLE beyond the float range fails here, whereas the float array reader clamps it.
    return ReadScalar(tif, d, value, kRealSources);
}
DirEntryStatus TIFFReadDirEntryDouble(TIFF* tif, DirEntry* d, double* value) {
    return ReadScalar(tif, d, value, kRealSources);
}
// Accepts only LONG, IFD, LONG8 and IFD8, each widened to 64 bits.
DirEntryStatus TIFFReadDirEntryIfd8(TIFF* tif, DirEntry* d, uint64_t* value) {
    return ReadScalar(tif, d, value, kIfd8Sources);
}

DirEntryStatus TIFFReadDirEntryPerSampleShort(TIFF* tif, DirEntry* d, uint16_t* value) {
    const uint16_t spp = tif->tif_dir.td_samplesperpixel;
    // Fewer values than samples per pixel is a count error, and values after the first spp are
    // never compared. For example, with spp 3, {8,8,8} gives 8 and {8,8,16} gives
    // DIRENTRY_ERR_PSDIFF.
    if (d->de_count < spp) return DIRENTRY_ERR_COUNT;
    uint16_t* values = nullptr;
    const DirEntryStatus st = TIFFReadDirEntryShortArray(tif, d, &values);
    // A null array, which comes from a zero count or a zero-width type, returns its status with
    // *value unchanged.
    if (st != DIRENTRY_OK || values == nullptr) return st;
    for (uint16_t i = 1; i < spp; ++i) {
        if (values[i] != values[0]) {
            _TIFFfreeExt(tif, values);
            return DIRENTRY_ERR_PSDIFF;
        }
    }
    *value = values[0];
    _TIFFfreeExt(tif, values);
    return DIRENTRY_OK;
}

// ---- Array readers ----

DirEntryStatus TIFFReadDirEntryByteArray(TIFF* tif, DirEntry* d, uint8_t** value) {
    // Accepting ASCII here is what lets string tags be read as byte arrays.
    return ReadArray(tif, d, value, kByteArraySources, kUnlimited);
}
DirEntryStatus TIFFReadDirEntrySbyteArray(TIFF* tif, DirEntry* d, int8_t** value) {
    return ReadArray(tif, d, value, kSbyteSources, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryShortArray(TIFF* tif, DirEntry* d, uint16_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntrySshortArray(TIFF* tif, DirEntry* d, int16_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryLongArray(TIFF* tif, DirEntry* d, uint32_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntrySlongArray(TIFF* tif, DirEntry* d, int32_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryLong8Array(TIFF* tif, DirEntry* d, uint64_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntrySlong8Array(TIFF* tif, DirEntry* d, int64_t** value) {
    return ReadArray(tif, d, value, kEightInts, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryFloatArray(TIFF* tif, DirEntry* d, float** value) {
    return ReadArray(tif, d, value, kRealSources, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryDoubleArray(TIFF* tif, DirEntry* d, double** value) {
    return ReadArray(tif, d, value, kRealSources, kUnlimited);
}
DirEntryStatus TIFFReadDirEntryIfd8Array(TIFF* tif, DirEntry* d, uint64_t** value) {
    return ReadArray(tif, d, value, kIfd8Sources, kUnlimited);
}
// Converts at most maxcount values; further values in the entry are not read.
DirEntryStatus TIFFReadDirEntryLong8ArrayWithLimit(TIFF* tif, DirEntry* d, uint64_t** value,
                                                   uint64_t maxcount) {
    return ReadArray(tif, d, value, kEightInts, maxcount);
}

DirEntryStatus TIFFReadDirEntryArray(TIFF* tif, DirEntry* d, uint32_t* count, uint32_t desttypesize,
                                     void** value, uint64_t maxcount) {
    *value = nullptr;
    const int width = quarvel::DataWidth(d->de_type);
    // Only the first maxcount values are read, but the inline test below still uses the full
    // count.
    const uint64_t n = std::min(d->de_count, maxcount);
    // Nothing to read: the result is DIRENTRY_OK with a count of 0 and a null *value.
    if (n == 0 || width == 0) {
        *count = 0;
        return DIRENTRY_OK;
    }
    // Dividing the limit instead of multiplying avoids overflow. A LONG8 count of 300,000,000
    // exceeds 2147483647 / 8 = 268435455 and fails. A desttypesize of 0 is refused before it could
    // be used as a divisor.
    if (desttypesize == 0 || n > kMaxArrayBytes / static_cast<uint64_t>(width) ||
        n > kMaxArrayBytes / desttypesize)
        return DIRENTRY_ERR_SIZESANITY;
    *count = static_cast<uint32_t>(n);
    // The checks above keep n × width within 2147483647, so this product fits.
    const tmsize size = static_cast<tmsize>(n) * width;

    // Only claims above 100 MiB are compared with the file. A 200 MB value claimed in a 1 MB file
    // is refused with a warning and DIRENTRY_ERR_ALLOC, and no memory is allocated.
    if (static_cast<uint64_t>(size) > kFileSizeCheckBytes) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (filesize < static_cast<uint64_t>(size)) {
            TIFFWarningExtR(
                tif, "ReadDirEntryArray",
                "Requested memory size for tag %d (0x%x) %u is greater than filesize %lu. "
                "Memory not allocated, tag not read",
                static_cast<int>(d->de_tag), static_cast<unsigned>(d->de_tag),
                static_cast<unsigned>(size), static_cast<unsigned long>(filesize));
            return DIRENTRY_ERR_ALLOC;
        }
    }
    // A value larger than the whole mapping cannot lie inside it, so it fails before any
    // allocation.
    if (isMapped(tif) && tif->tif_mapsize < size) return DIRENTRY_ERR_IO;

    // Inline is decided by the entry's full count, not by what is read.
    const uint64_t field = ValueFieldSize(tif);
    // As in ReadArray, capping the count at 10 avoids overflow and is equivalent to width ×
    // de_count ≤ field. In BigTIFF, two LONGs (8 bytes) are inline and three (12 bytes) are not.
    const bool inline_value =
        static_cast<uint64_t>(width) * std::min<uint64_t>(d->de_count, 10) <= field &&
        static_cast<uint64_t>(size) <= field;

    // Mapped reads can allocate the full size at once, because ReadAt checks the range against the
    // mapping and a bogus count then ends in DIRENTRY_ERR_IO.
    if (isMapped(tif) || inline_value) {
        void* data = _TIFFCheckMalloc(tif, static_cast<tmsize>(n), width, "ReadDirEntryArray");
        if (!data) return DIRENTRY_ERR_ALLOC;
        if (inline_value) {
            std::memcpy(data, d->de_value.raw, static_cast<size_t>(size));
        } else if (!ReadAt(tif, EntryOffset(tif, d), size, data)) {
            _TIFFfreeExt(tif, data);
            return DIRENTRY_ERR_IO;
        }
        *value = data;
        return DIRENTRY_OK;
    }

    // Unmapped: the count is not trusted, so the buffer grows as the bytes
    // arrive; it starts empty, so every long read is chunked.
    const uint64_t off = EntryOffset(tif, d);
    // When the directory window holds all the bytes, they are copied in one step with no seek.
    if (const uint8_t* w = WindowRead(tif, off, static_cast<uint64_t>(size))) {
        // A null old pointer makes this a plain allocation of size bytes.
        void* data = _TIFFCheckRealloc(tif, nullptr, 1, size, "TIFFReadDirEntryArray");
        if (!data) return DIRENTRY_ERR_ALLOC;
        std::memcpy(data, w, static_cast<size_t>(size));
        *value = data;
        return DIRENTRY_OK;
    }
    if (!_TIFFSeekChecked(tif, off)) return DIRENTRY_ERR_IO;
    uint8_t* data = nullptr;
    DirEntryStatus err = DIRENTRY_OK;
    // Each call grows the buffer by chunk and reads into the new tail; err records whether the
    // allocation or the read failed.
    const auto read = [&](tmsize done, tmsize chunk) {
        void* grown = _TIFFCheckRealloc(tif, data, 1, done + chunk, "TIFFReadDirEntryArray");
        if (!grown) {
            err = DIRENTRY_ERR_ALLOC;
            return false;
        }
        data = static_cast<uint8_t*>(grown);
        if (!quarvel::ReadOK(tif, data + done, chunk)) {
            err = DIRENTRY_ERR_IO;
            return false;
        }
        return true;
    };
    // No bytes are held before reading starts, so reading begins at offset 0 of the buffer.
    const auto nothing_held = [] { return tmsize{0}; };
    // On failure, the partly filled buffer is freed and the recorded status is returned.
    if (!quarvel::ReadInGrowingChunks(size, nothing_held, read)) {
        _TIFFfreeExt(tif, data);
        return err;
    }
    *value = data;
    return DIRENTRY_OK;
}

// ---- Reporting ----

void TIFFReportDirEntryError(TIFF* tif, DirEntryStatus err, const char* module, const char* tagname,
                             int recover) {
    const char* fmt = nullptr;
    const char* fmt_warn = nullptr;
    // Each status has an error form and a "tag ignored" warning form.
    switch (err) {
        case DIRENTRY_ERR_COUNT:
            fmt = "Incorrect count for \"%s\"";
            fmt_warn = "Incorrect count for \"%s\"; tag ignored";
            break;
        case DIRENTRY_ERR_TYPE:
            fmt = "Incompatible type for \"%s\"";
            fmt_warn = "Incompatible type for \"%s\"; tag ignored";
            break;
        case DIRENTRY_ERR_IO:
            fmt = "IO error during reading of \"%s\"";
            fmt_warn = "IO error during reading of \"%s\"; tag ignored";
            break;
        case DIRENTRY_ERR_RANGE:
            fmt = "Incorrect value for \"%s\"";
            fmt_warn = "Incorrect value for \"%s\"; tag ignored";
            break;
        case DIRENTRY_ERR_PSDIFF:
            fmt = "Cannot handle different values per sample for \"%s\"";
            fmt_warn = "Cannot handle different values per sample for \"%s\"; tag ignored";
            break;
        case DIRENTRY_ERR_SIZESANITY:
            fmt = "Sanity check on size of \"%s\" value failed";
            fmt_warn = "Sanity check on size of \"%s\" value failed; tag ignored";
            break;
        case DIRENTRY_ERR_ALLOC:
            fmt = "Out of memory reading of \"%s\"";
            fmt_warn = "Out of memory reading of \"%s\"; tag ignored";
            break;
        // DIRENTRY_OK and any other status report nothing.
        default:
            return;
    }
        // The formats are the fixed ones chosen above, each with one "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (recover)
        TIFFWarningExtR(tif, module, fmt_warn, tagname);
    else
        TIFFErrorExtR(tif, module, fmt, tagname);
#pragma GCC diagnostic pop
}
