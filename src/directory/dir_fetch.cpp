// IFD fetch and entry decoding: loading a directory's raw entries, reading an
// entry's value as a definite type with range checks, storing an entry into
// the current directory by its tag definition, and accounting the file space
// that the directory's out-of-line values occupy.
#include <fcntl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "directory/dir_read.h"

namespace {

// Largest value array, in bytes of the file's type or of the requested type.
constexpr uint64_t kMaxArrayBytes = 2147483647;
// Arrays above this size are first compared with the file size.
constexpr uint64_t kFileSizeCheckBytes = 104857600;
// Unmapped reads grow their buffer from this chunk size, ten times per step.
constexpr tmsize kFirstChunk = 1048576;
constexpr tmsize kLastChunk = 1048576000;
// Strip arrays this long are first compared with the file size.
constexpr uint64_t kStripArrayCheckCount = 13107200;
constexpr uint32_t kDefaultStrileResizeMax = 1000000;
constexpr uint16_t kRichTiffIptcTag = 33723;
// Unmapped directories up to this size (with the next offset) are read into
// a buffer on the stack.
constexpr uint64_t kStackIfdBytes = 4096;

bool IsBig(const TIFF* tif) { return (tif->tif_flags & TIFF_BIGTIFF) != 0; }
bool IsSwab(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }
uint64_t ValueFieldSize(const TIFF* tif) { return IsBig(tif) ? 8 : 4; }

const char* FieldNameOr(const TIFFField* fip, const char* fallback) {
    return fip && fip->field_name ? fip->field_name : fallback;
}

// The offset an out-of-line entry's value field holds, in host order.
uint64_t EntryOffset(const TIFF* tif, const DirEntry* d) {
    if (IsBig(tif)) {
        uint64_t off = d->de_value.toff_long8;
        if (IsSwab(tif)) TIFFSwabLong8(&off);
        return off;
    }
    uint32_t off = d->de_value.toff_long;
    if (IsSwab(tif)) TIFFSwabLong(&off);
    return off;
}

uint64_t MapSize(const TIFF* tif) {
    return tif->tif_mapsize > 0 ? static_cast<uint64_t>(tif->tif_mapsize) : 0;
}

// True when [off, off + n) lies within the mapping.
bool InMapping(const TIFF* tif, uint64_t off, uint64_t n) {
    const uint64_t mapsize = MapSize(tif);
    return off <= mapsize && n <= mapsize - off;
}

// Reads exactly n bytes at off, from the mapping or through the client
// procedures.
bool ReadAt(TIFF* tif, uint64_t off, tmsize n, void* dest) {
    if (isMapped(tif)) {
        if (!InMapping(tif, off, static_cast<uint64_t>(n))) return false;
        std::memcpy(dest, tif->tif_mapbase + off, static_cast<size_t>(n));
        return true;
    }
    return _TIFFSeekChecked(tif, off) && quarvel::ReadOK(tif, dest, n);
}

// ---- Source values ----

constexpr uint32_t Bit(unsigned type) { return 1u << type; }
constexpr uint32_t kEightInts = Bit(TIFF_BYTE) | Bit(TIFF_SHORT) | Bit(TIFF_LONG) | Bit(TIFF_SBYTE) |
                                Bit(TIFF_SSHORT) | Bit(TIFF_SLONG) | Bit(TIFF_LONG8) |
                                Bit(TIFF_SLONG8);
constexpr uint32_t kByteScalarSources = kEightInts | Bit(TIFF_UNDEFINED);
constexpr uint32_t kByteArraySources = kByteScalarSources | Bit(TIFF_ASCII);
constexpr uint32_t kSbyteSources = kEightInts | Bit(TIFF_UNDEFINED);
constexpr uint32_t kRealSources =
    kEightInts | Bit(TIFF_RATIONAL) | Bit(TIFF_SRATIONAL) | Bit(TIFF_FLOAT) | Bit(TIFF_DOUBLE);
constexpr uint32_t kIfd8Sources = Bit(TIFF_LONG) | Bit(TIFF_IFD) | Bit(TIFF_LONG8) | Bit(TIFF_IFD8);

bool Accepts(uint32_t mask, uint16_t type) { return type < 32 && (mask & Bit(type)) != 0; }

// One value of any readable type, widened.
struct Value {
    enum Kind : uint8_t { kUnsigned, kSigned, kRational, kSRational, kFloat, kDouble } kind;
    uint64_t u = 0;
    int64_t s = 0;
    uint32_t num = 0;
    uint32_t den = 0;
    float f = 0;
    double d = 0;
};

template <class T>
T Load(const uint8_t* p, bool swab) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if (swab) {
        if constexpr (sizeof(T) == 2) {
            TIFFSwabShort(reinterpret_cast<uint16_t*>(&v));
        } else if constexpr (sizeof(T) == 4) {
            TIFFSwabLong(reinterpret_cast<uint32_t*>(&v));
        } else if constexpr (sizeof(T) == 8) {
            TIFFSwabLong8(reinterpret_cast<uint64_t*>(&v));
        }
    }
    return v;
}

// Decodes one value of type at p (file byte order).  The type must have a
// non-zero width.
Value Decode(const uint8_t* p, uint16_t type, bool swab) {
    Value v{};
    switch (type) {
        case TIFF_BYTE:
        case TIFF_ASCII:
        case TIFF_UNDEFINED:
            v.kind = Value::kUnsigned;
            v.u = p[0];
            break;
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
        case TIFF_SRATIONAL:
            v.kind = type == TIFF_RATIONAL ? Value::kRational : Value::kSRational;
            v.num = Load<uint32_t>(p, swab);
            v.den = Load<uint32_t>(p + 4, swab);
            break;
        case TIFF_FLOAT:
            v.kind = Value::kFloat;
            v.f = Load<float>(p, swab);
            break;
        default:  // TIFF_DOUBLE
            v.kind = Value::kDouble;
            v.d = Load<double>(p, swab);
            break;
    }
    return v;
}

double RationalToDouble(const Value& v) {
    if (v.num == 0 || v.den == 0) return 0.0;
    const double num =
        v.kind == Value::kSRational ? static_cast<double>(static_cast<int32_t>(v.num)) : v.num;
    return num / static_cast<double>(v.den);
}

float RationalToFloat(const Value& v) {
    if (v.den == 0) return 0.0f;
    const float num =
        v.kind == Value::kSRational ? static_cast<float>(static_cast<int32_t>(v.num)) : static_cast<float>(v.num);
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
        if (v.kind == Value::kUnsigned) {
            if (v.u > static_cast<uint64_t>(kMax)) return DIRENTRY_ERR_RANGE;
            *out = static_cast<T>(v.u);
            return DIRENTRY_OK;
        }
        // Signed source.
        if (v.s < 0) {
            if constexpr (std::is_unsigned_v<T>) {
                return DIRENTRY_ERR_RANGE;
            } else if (v.s < static_cast<int64_t>(kMin)) {
                return DIRENTRY_ERR_RANGE;
            }
        } else if (static_cast<uint64_t>(v.s) > static_cast<uint64_t>(kMax)) {
            return DIRENTRY_ERR_RANGE;
        }
        *out = static_cast<T>(v.s);
        return DIRENTRY_OK;
    } else if constexpr (std::is_same_v<T, float>) {
        switch (v.kind) {
            case Value::kUnsigned: *out = static_cast<float>(v.u); break;
            case Value::kSigned: *out = static_cast<float>(v.s); break;
            case Value::kRational:
            case Value::kSRational:
                *out = in_array ? RationalToFloat(v) : static_cast<float>(RationalToDouble(v));
                break;
            case Value::kFloat: *out = v.f; break;
            case Value::kDouble:
                if (std::isnan(v.d)) {
                    *out = static_cast<float>(v.d);
                } else if (v.d > static_cast<double>(FLT_MAX)) {
                    if (!in_array) return DIRENTRY_ERR_RANGE;
                    *out = FLT_MAX;
                } else if (v.d < -static_cast<double>(FLT_MAX)) {
                    if (!in_array) return DIRENTRY_ERR_RANGE;
                    *out = -FLT_MAX;
                } else {
                    *out = static_cast<float>(v.d);
                }
                break;
        }
        return DIRENTRY_OK;
    } else {
        static_assert(std::is_same_v<T, double>);
        switch (v.kind) {
            case Value::kUnsigned: *out = static_cast<double>(v.u); break;
            case Value::kSigned: *out = static_cast<double>(v.s); break;
            case Value::kRational:
            case Value::kSRational: *out = RationalToDouble(v); break;
            case Value::kFloat: *out = static_cast<double>(v.f); break;
            case Value::kDouble: *out = v.d; break;
        }
        return DIRENTRY_OK;
    }
}

// A scalar: count 1, one value of an accepted type, converted.
template <class T>
DirEntryStatus ReadScalar(TIFF* tif, DirEntry* d, T* out, uint32_t sources) {
    if (d->de_count != 1) return DIRENTRY_ERR_COUNT;
    if (!Accepts(sources, d->de_type)) return DIRENTRY_ERR_TYPE;
    const int width = quarvel::DataWidth(d->de_type);
    uint8_t buf[8] = {};
    if (width <= 4 || IsBig(tif)) {
        std::memcpy(buf, d->de_value.raw, static_cast<size_t>(width));
    } else if (!ReadAt(tif, EntryOffset(tif, d), 8, buf)) {
        return DIRENTRY_ERR_IO;
    }
    T value{};
    const DirEntryStatus st = Convert(Decode(buf, d->de_type, IsSwab(tif)), &value, false);
    if (st == DIRENTRY_OK) *out = value;
    return st;
}

// Converts n values of type (file byte order) at src into dest, which may
// be src itself when the widths are equal (element i is read before it is
// written); the first value out of range ends the conversion.
template <class T>
DirEntryStatus ConvertArray(const uint8_t* src, uint32_t n, uint16_t type, bool swab, uint8_t* dest) {
    const auto width = static_cast<size_t>(quarvel::DataWidth(type));
    for (uint32_t i = 0; i < n; ++i) {
        T value{};
        const DirEntryStatus cst = Convert(Decode(src + size_t{i} * width, type, swab), &value, true);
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
    if (!Accepts(sources, d->de_type)) return DIRENTRY_ERR_TYPE;
    const bool swab = IsSwab(tif);
    const auto width = static_cast<uint64_t>(quarvel::DataWidth(d->de_type));
    const uint64_t wanted = std::min(d->de_count, maxcount);
    const uint64_t field = ValueFieldSize(tif);
    if (wanted != 0 && width != 0 && width * std::min<uint64_t>(d->de_count, 10) <= field &&
        width * wanted <= field && !(isMapped(tif) && MapSize(tif) < width * wanted)) {
        // Values inside the entry: converted straight from it, as
        // TIFFReadDirEntryArray would deliver them.
        const auto n = static_cast<uint32_t>(wanted);
        auto* dest = static_cast<uint8_t*>(_TIFFCheckMalloc(tif, n, sizeof(T), "ReadDirEntryArray"));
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
    const DirEntryStatus st = TIFFReadDirEntryArray(tif, d, &n, sizeof(T), &raw, maxcount);
    if (st != DIRENTRY_OK || raw == nullptr) return st;
    auto* src = static_cast<uint8_t*>(raw);
    uint8_t* dest = src;
    if (width != sizeof(T)) {
        // n * sizeof(T) <= 2147483647 was checked by the raw reader.
        dest = static_cast<uint8_t*>(_TIFFmallocExt(tif, static_cast<tmsize>(n) * static_cast<tmsize>(sizeof(T))));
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
    if (dest != src) _TIFFfreeExt(tif, raw);
    *out = reinterpret_cast<T*>(dest);
    return DIRENTRY_OK;
}

constexpr uint64_t kUnlimited = ~uint64_t{0};

// ---- TIFFFetchNormalTag helpers ----

// Element kinds in the order of the set/get kinds' families.
enum ElementKind : int { kU8, kS8, kU16, kS16, kU32, kS32, kU64, kS64, kF32, kF64, kIfd8 };

DirEntryStatus ReadArrayOfKind(TIFF* tif, DirEntry* d, int kind, void** out) {
    switch (kind) {
        case kU8: return TIFFReadDirEntryByteArray(tif, d, reinterpret_cast<uint8_t**>(out));
        case kS8: return TIFFReadDirEntrySbyteArray(tif, d, reinterpret_cast<int8_t**>(out));
        case kU16: return TIFFReadDirEntryShortArray(tif, d, reinterpret_cast<uint16_t**>(out));
        case kS16: return TIFFReadDirEntrySshortArray(tif, d, reinterpret_cast<int16_t**>(out));
        case kU32: return TIFFReadDirEntryLongArray(tif, d, reinterpret_cast<uint32_t**>(out));
        case kS32: return TIFFReadDirEntrySlongArray(tif, d, reinterpret_cast<int32_t**>(out));
        case kU64: return TIFFReadDirEntryLong8Array(tif, d, reinterpret_cast<uint64_t**>(out));
        case kS64: return TIFFReadDirEntrySlong8Array(tif, d, reinterpret_cast<int64_t**>(out));
        case kF32: return TIFFReadDirEntryFloatArray(tif, d, reinterpret_cast<float**>(out));
        case kF64: return TIFFReadDirEntryDoubleArray(tif, d, reinterpret_cast<double**>(out));
        default: return TIFFReadDirEntryIfd8Array(tif, d, reinterpret_cast<uint64_t**>(out));
    }
}

// Frees a value array read for one entry.
class EntryValue {
  public:
    explicit EntryValue(TIFF* tif) : tif_(tif) {}
    ~EntryValue() { _TIFFfreeExt(tif_, p_); }
    EntryValue(const EntryValue&) = delete;
    EntryValue& operator=(const EntryValue&) = delete;
    void** slot() { return &p_; }
    void* get() const { return p_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(p_); }
    void reset(void* p) {
        _TIFFfreeExt(tif_, p_);
        p_ = p;
    }

  private:
    TIFF* tif_;
    void* p_ = nullptr;
};

constexpr char kNormalModule[] = "TIFFFetchNormalTag";

// The reader status, reported under the tag's name; 1 when OK.
int CheckRead(TIFF* tif, DirEntryStatus st, const TIFFField* fip, int recover) {
    if (st == DIRENTRY_OK) return 1;
    TIFFReportDirEntryError(tif, st, kNormalModule, FieldNameOr(fip, "unknown tagname"), recover);
    return 0;
}

// A copy of n bytes with a NUL appended, or null (reported).
uint8_t* CopyWithNul(TIFF* tif, const uint8_t* data, uint64_t n) {
    auto* copy = static_cast<uint8_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize>(n) + 1, 1, "to read ASCII tag"));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, data, static_cast<size_t>(n));
    copy[n] = 0;
    return copy;
}

int FetchAscii(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover) {
    EntryValue data(tif);
    if (!CheckRead(tif, TIFFReadDirEntryByteArray(tif, dp, reinterpret_cast<uint8_t**>(data.slot())), fip,
                   recover))
        return 0;
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    // The array holds de_count bytes (at most 2147483647).
    const uint64_t count = data.get() ? dp->de_count : 0;
    uint64_t n = 0;
    while (n < count && data.bytes()[n] != 0) ++n;
    if (n + 1 < count) {
        TIFFWarningExtR(tif, kNormalModule,
                        "ASCII value for tag \"%s\" contains null byte in value; value incorrectly "
                        "truncated during reading due to implementation limitations",
                        FieldNameOr(fip, "unknown tagname"));
    } else if (n + 1 > count) {
        TIFFWarningExtR(tif, kNormalModule,
                        "ASCII value for tag \"%s\" does not end in null byte. Forcing it to be null",
                        FieldNameOr(fip, "unknown tagname"));
        uint8_t* copy = CopyWithNul(tif, data.bytes(), n);
        if (!copy) return 0;
        data.reset(copy);
    }
    return TIFFSetField(tif, dp->de_tag, reinterpret_cast<const char*>(data.bytes())) ? 1 : 0;
}

// COUNT16_ASCII and COUNT32_ASCII: the count travels with the data.
int FetchCountedAscii(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover, bool count16) {
    if (count16 && dp->de_count > 0xFFFF) return CheckRead(tif, DIRENTRY_ERR_COUNT, fip, recover);
    EntryValue data(tif);
    if (!CheckRead(tif, TIFFReadDirEntryByteArray(tif, dp, reinterpret_cast<uint8_t**>(data.slot())), fip,
                   recover))
        return 0;
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    uint64_t count = data.get() ? dp->de_count : 0;
    if (count > 0 && data.bytes()[count - 1] != 0) {
        TIFFWarningExtR(tif, kNormalModule,
                        "ASCII value for ASCII array tag \"%s\" does not end in null byte. Forcing it "
                        "to be null",
                        FieldNameOr(fip, "unknown tagname"));
        uint8_t* copy = CopyWithNul(tif, data.bytes(), count);
        if (!copy) return 0;
        data.reset(copy);
        ++count;
    }
    // A 65535-byte value forced to end in NUL no longer fits 16 bits; its
    // count wraps as the 16-bit count of the set interface does.
    const int ok = count16 ? TIFFSetField(tif, dp->de_tag, static_cast<int>(static_cast<uint16_t>(count)),
                                          data.get())
                           : TIFFSetField(tif, dp->de_tag, static_cast<uint32_t>(count), data.get());
    return ok ? 1 : 0;
}

int FetchCountedArray(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover, int kind,
                      bool count16) {
    if (count16 && dp->de_count > 0xFFFF) return CheckRead(tif, DIRENTRY_ERR_COUNT, fip, recover);
    EntryValue data(tif);
    uint64_t count = dp->de_count;
    if (!count16 && kind == kU8 && dp->de_tag == kRichTiffIptcTag && dp->de_type == TIFF_LONG) {
        // RichTIFFIPTC written as LONG: the bytes of the LONGs in host order.
        uint32_t n = 0;
        if (!CheckRead(tif, TIFFReadDirEntryArray(tif, dp, &n, 4, data.slot(), kUnlimited), fip, recover))
            return 0;
        if (data.get() && IsSwab(tif))
            TIFFSwabArrayOfLong(static_cast<uint32_t*>(data.get()), static_cast<tmsize>(n));
        count = data.get() ? uint64_t{n} * 4 : 0;
    } else if (!CheckRead(tif, ReadArrayOfKind(tif, dp, kind, data.slot()), fip, recover)) {
        return 0;
    }
    if (!data.get()) count = 0;
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    const int ok = count16 ? TIFFSetField(tif, dp->de_tag, static_cast<int>(static_cast<uint16_t>(count)),
                                          data.get())
                           : TIFFSetField(tif, dp->de_tag, static_cast<uint32_t>(count), data.get());
    return ok ? 1 : 0;
}

}  // namespace

// ---- IFD fetch ----

uint16_t TIFFFetchDirectory(TIFF* tif, uint64_t diroff, DirEntry** pdir, uint64_t* nextdiroff) {
    static const char module[] = "TIFFFetchDirectory";
    const bool big = IsBig(tif);
    const bool swab = IsSwab(tif);
    const uint64_t countsize = big ? 8 : 2;
    const uint64_t entrysize = big ? quarvel::kBigEntrySize : quarvel::kClassicEntrySize;
    const uint64_t offsize = big ? 8 : 4;

    *pdir = nullptr;
    tif->tif_diroff = diroff;
    if (nextdiroff) *nextdiroff = 0;

    uint64_t count = 0;
    // The raw entries: in the mapping, in stackbuf, or in heap (owned).
    const uint8_t* raw = nullptr;
    uint8_t* heap = nullptr;
    // Small directories are read with their next offset in one read.
    uint8_t stackbuf[kStackIfdBytes];
    if (isMapped(tif)) {
        if (diroff > static_cast<uint64_t>(INT64_MAX) || !InMapping(tif, diroff, countsize)) {
            quarvel::fail(tif, module, "Can not read TIFF directory count");
            return 0;
        }
        const uint8_t* p = tif->tif_mapbase + diroff;
        count = big ? Load<uint64_t>(p, swab) : Load<uint16_t>(p, swab);
        if (count > quarvel::kMaxDirEntries) {
            quarvel::fail(tif, module,
                          "Sanity check on directory count failed, this is probably not a valid IFD offset");
            return 0;
        }
        if (count == 0) {
            quarvel::fail(tif, module,
                          "Sanity check on directory count failed, zero tag directories not supported");
            return 0;
        }
        const uint64_t bytes = count * entrysize;
        // The file is at least as long as its mapping: only a directory
        // larger than the mapping needs the size procedure.
        if (bytes > MapSize(tif)) {
            const uint64_t filesize = quarvel::GetFileSize(tif);
            if (bytes > filesize) {
                TIFFWarningExtR(tif, module,
                                "Requested memory size for TIFF directory of %lu is greater than filesize %lu. "
                                "Memory not allocated, TIFF directory not read",
                                static_cast<unsigned long>(bytes), static_cast<unsigned long>(filesize));
                return 0;
            }
        }
        const uint64_t entries_at = diroff + countsize;  // no wrap: diroff < 2^63
        if (!InMapping(tif, entries_at, bytes)) {
            quarvel::fail(tif, module, "Can not read TIFF directory");
            return 0;
        }
        raw = tif->tif_mapbase + entries_at;
        if (nextdiroff && InMapping(tif, entries_at + bytes, offsize)) {
            const uint8_t* q = tif->tif_mapbase + entries_at + bytes;
            *nextdiroff = big ? Load<uint64_t>(q, swab) : Load<uint32_t>(q, swab);
        }
    } else {
        if (!_TIFFSeekChecked(tif, diroff)) {
            quarvel::fail(tif, module, "%s: Seek error accessing TIFF directory", tif->tif_name);
            return 0;
        }
        uint8_t countbuf[8];
        if (!quarvel::ReadOK(tif, countbuf, static_cast<tmsize>(countsize))) {
            quarvel::fail(tif, module, "%s: Can not read TIFF directory count", tif->tif_name);
            return 0;
        }
        count = big ? Load<uint64_t>(countbuf, swab) : Load<uint16_t>(countbuf, swab);
        if (count > quarvel::kMaxDirEntries) {
            quarvel::fail(tif, module,
                          "Sanity check on directory count failed, this is probably not a valid IFD offset");
            return 0;
        }
        const uint64_t bytes = count * entrysize;
        const uint64_t want = bytes + (nextdiroff ? offsize : 0);
        if (count > 0 && want <= sizeof stackbuf) {
            // Entries and next offset in one read: a read that stops within
            // the next offset leaves it 0, as a separate short read would.
            const tmsize got = tif->tif_readproc(tif->tif_clientdata, stackbuf, static_cast<tmsize>(want));
            if (got < 0 || static_cast<uint64_t>(got) < bytes) {
                quarvel::fail(tif, module, "%.100s: Can not read TIFF directory", tif->tif_name);
                return 0;
            }
            if (nextdiroff && static_cast<uint64_t>(got) == want)
                *nextdiroff = big ? Load<uint64_t>(stackbuf + bytes, swab) : Load<uint32_t>(stackbuf + bytes, swab);
            raw = stackbuf;
        } else {
            // A count of 0 is refused by the allocator's zero-size check.
            heap = static_cast<uint8_t*>(_TIFFCheckMalloc(tif, static_cast<tmsize>(count),
                                                          static_cast<tmsize>(entrysize), "to read TIFF directory"));
            if (!heap) return 0;
            if (!quarvel::ReadOK(tif, heap, static_cast<tmsize>(bytes))) {
                _TIFFfreeExt(tif, heap);
                quarvel::fail(tif, module, "%.100s: Can not read TIFF directory", tif->tif_name);
                return 0;
            }
            if (nextdiroff) {
                uint8_t nextbuf[8];
                if (quarvel::ReadOK(tif, nextbuf, static_cast<tmsize>(offsize)))
                    *nextdiroff = big ? Load<uint64_t>(nextbuf, swab) : Load<uint32_t>(nextbuf, swab);
            }
            raw = heap;
        }
    }

    auto* dir = static_cast<DirEntry*>(_TIFFCheckMalloc(tif, static_cast<tmsize>(count),
                                                        sizeof(DirEntry), "to read TIFF directory"));
    if (!dir) {
        _TIFFfreeExt(tif, heap);
        if (nextdiroff) *nextdiroff = 0;
        return 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = raw + i * entrysize;
        DirEntry& d = dir[i];
        d.de_tag = Load<uint16_t>(e, swab);
        d.de_type = Load<uint16_t>(e + 2, swab);
        d.de_value.toff_long8 = 0;
        if (big) {
            d.de_count = Load<uint64_t>(e + 4, swab);
            std::memcpy(d.de_value.raw, e + 12, 8);
        } else {
            d.de_count = Load<uint32_t>(e + 4, swab);
            std::memcpy(d.de_value.raw, e + 8, 4);
        }
        d.de_ignore = false;
    }
    _TIFFfreeExt(tif, heap);
    *pdir = dir;
    return static_cast<uint16_t>(count);
}

// ---- Scalar readers ----

DirEntryStatus TIFFReadDirEntryByte(TIFF* tif, DirEntry* d, uint8_t* value) {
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
    return ReadScalar(tif, d, value, kRealSources);
}
DirEntryStatus TIFFReadDirEntryDouble(TIFF* tif, DirEntry* d, double* value) {
    return ReadScalar(tif, d, value, kRealSources);
}
DirEntryStatus TIFFReadDirEntryIfd8(TIFF* tif, DirEntry* d, uint64_t* value) {
    return ReadScalar(tif, d, value, kIfd8Sources);
}

DirEntryStatus TIFFReadDirEntryPerSampleShort(TIFF* tif, DirEntry* d, uint16_t* value) {
    const uint16_t spp = tif->tif_dir.td_samplesperpixel;
    if (d->de_count < spp) return DIRENTRY_ERR_COUNT;
    uint16_t* values = nullptr;
    const DirEntryStatus st = TIFFReadDirEntryShortArray(tif, d, &values);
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
DirEntryStatus TIFFReadDirEntryLong8ArrayWithLimit(TIFF* tif, DirEntry* d, uint64_t** value,
                                                   uint64_t maxcount) {
    return ReadArray(tif, d, value, kEightInts, maxcount);
}

DirEntryStatus TIFFReadDirEntryArray(TIFF* tif, DirEntry* d, uint32_t* count, uint32_t desttypesize,
                                     void** value, uint64_t maxcount) {
    *value = nullptr;
    const int width = quarvel::DataWidth(d->de_type);
    const uint64_t n = std::min(d->de_count, maxcount);
    if (n == 0 || width == 0) {
        *count = 0;
        return DIRENTRY_OK;
    }
    if (desttypesize == 0 || n > kMaxArrayBytes / static_cast<uint64_t>(width) ||
        n > kMaxArrayBytes / desttypesize)
        return DIRENTRY_ERR_SIZESANITY;
    *count = static_cast<uint32_t>(n);
    const tmsize size = static_cast<tmsize>(n) * width;

    if (static_cast<uint64_t>(size) > kFileSizeCheckBytes) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (filesize < static_cast<uint64_t>(size)) {
            TIFFWarningExtR(tif, "ReadDirEntryArray",
                            "Requested memory size for tag %d (0x%x) %u is greater than filesize %lu. "
                            "Memory not allocated, tag not read",
                            static_cast<int>(d->de_tag), static_cast<unsigned>(d->de_tag),
                            static_cast<unsigned>(size), static_cast<unsigned long>(filesize));
            return DIRENTRY_ERR_ALLOC;
        }
    }
    if (isMapped(tif) && tif->tif_mapsize < size) return DIRENTRY_ERR_IO;

    // Inline is decided by the entry's full count, not by what is read.
    const uint64_t field = ValueFieldSize(tif);
    const bool inline_value = static_cast<uint64_t>(width) * std::min<uint64_t>(d->de_count, 10) <= field &&
                              static_cast<uint64_t>(size) <= field;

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

    // Unmapped: read in growing chunks, so that a damaged count costs at most
    // ten times what the file has delivered so far (plus the first chunk).
    if (!_TIFFSeekChecked(tif, EntryOffset(tif, d))) return DIRENTRY_ERR_IO;
    uint8_t* data = nullptr;
    tmsize done = 0;
    tmsize threshold = kFirstChunk;
    while (done < size) {
        tmsize chunk = size - done;
        if (chunk >= threshold && threshold < kLastChunk) {
            chunk = threshold;
            threshold *= 10;
        }
        void* grown = _TIFFCheckRealloc(tif, data, 1, done + chunk, "TIFFReadDirEntryArray");
        if (!grown) {
            _TIFFfreeExt(tif, data);
            return DIRENTRY_ERR_ALLOC;
        }
        data = static_cast<uint8_t*>(grown);
        if (!quarvel::ReadOK(tif, data + done, chunk)) {
            _TIFFfreeExt(tif, data);
            return DIRENTRY_ERR_IO;
        }
        done += chunk;
    }
    *value = data;
    return DIRENTRY_OK;
}

// ---- Reporting ----

void TIFFReportDirEntryError(TIFF* tif, DirEntryStatus err, const char* module, const char* tagname,
                             int recover) {
    const char* fmt = nullptr;
    const char* fmt_warn = nullptr;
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

// ---- Storing an entry ----

int TIFFFetchNormalTag(TIFF* tif, DirEntry* dp, int recover) {
    const int index = TIFFFindTagIndex(tif, dp->de_tag);
    if (index < 0) return quarvel::fail(tif, kNormalModule, "No definition found for tag %u", dp->de_tag);
    const TIFFField* fip = tif->tif_fields[index];
    const uint32_t kind = fip->set_get_field_type;
    const uint32_t tag = dp->de_tag;
    // The registry's lookup cache gets the definition that TIFFFindField
    // would find for this tag, so that TIFFSetField below need not search.
    tif->tif_lastfield = fip;

    switch (kind) {
        case TIFF_SETGET_UNDEFINED:
            TIFFErrorExtR(tif, kNormalModule,
                          "Defined set_get_field_type of custom tag %u (%s) is TIFF_SETGET_UNDEFINED and "
                          "thus tag is not read from file",
                          fip->field_tag, FieldNameOr(fip, "unknown tagname"));
            return 1;
        case TIFF_SETGET_ASCII:
            return FetchAscii(tif, dp, fip, recover);
        case TIFF_SETGET_UINT8: {
            uint8_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntryByte(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, static_cast<int>(v)) ? 1 : 0;
        }
        case TIFF_SETGET_SINT8: {
            int8_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntrySbyte(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, static_cast<int>(v)) ? 1 : 0;
        }
        case TIFF_SETGET_UINT16: {
            uint16_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntryShort(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, static_cast<int>(v)) ? 1 : 0;
        }
        case TIFF_SETGET_SINT16: {
            int16_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntrySshort(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, static_cast<int>(v)) ? 1 : 0;
        }
        case TIFF_SETGET_UINT32: {
            uint32_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntryLong(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, v) ? 1 : 0;
        }
        case TIFF_SETGET_SINT32: {
            int32_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntrySlong(tif, dp, &v), fip, recover)) return 0;
            return TIFFSetField(tif, tag, v) ? 1 : 0;
        }
        case TIFF_SETGET_UINT64:
        case TIFF_SETGET_IFD8: {
            uint64_t v = 0;
            const DirEntryStatus st = kind == TIFF_SETGET_UINT64 ? TIFFReadDirEntryLong8(tif, dp, &v)
                                                                  : TIFFReadDirEntryIfd8(tif, dp, &v);
            if (!CheckRead(tif, st, fip, recover) || !EvaluateIFDdatasizeReading(tif, dp)) return 0;
            return TIFFSetField(tif, tag, v) ? 1 : 0;
        }
        case TIFF_SETGET_SINT64: {
            int64_t v = 0;
            if (!CheckRead(tif, TIFFReadDirEntrySlong8(tif, dp, &v), fip, recover) ||
                !EvaluateIFDdatasizeReading(tif, dp))
                return 0;
            return TIFFSetField(tif, tag, v) ? 1 : 0;
        }
        case TIFF_SETGET_FLOAT: {
            float v = 0;
            if (!CheckRead(tif, TIFFReadDirEntryFloat(tif, dp, &v), fip, recover) ||
                !EvaluateIFDdatasizeReading(tif, dp))
                return 0;
            return TIFFSetField(tif, tag, static_cast<double>(v)) ? 1 : 0;
        }
        case TIFF_SETGET_DOUBLE: {
            double v = 0;
            if (!CheckRead(tif, TIFFReadDirEntryDouble(tif, dp, &v), fip, recover) ||
                !EvaluateIFDdatasizeReading(tif, dp))
                return 0;
            return TIFFSetField(tif, tag, v) ? 1 : 0;
        }
        case TIFF_SETGET_UINT16_PAIR: {
            if (dp->de_count != 2) {
                TIFFWarningExtR(tif, kNormalModule, "incorrect count for field \"%s\", expected 2, got %lu",
                                FieldNameOr(fip, "unknown tagname"),
                                static_cast<unsigned long>(dp->de_count));
                return 0;
            }
            EntryValue data(tif);
            if (!CheckRead(tif, TIFFReadDirEntryShortArray(tif, dp, reinterpret_cast<uint16_t**>(data.slot())),
                           fip, recover))
                return 0;
            if (!data.get()) return 0;
            const auto* pair = static_cast<const uint16_t*>(data.get());
            return TIFFSetField(tif, tag, static_cast<int>(pair[0]), static_cast<int>(pair[1])) ? 1 : 0;
        }
        case TIFF_SETGET_COUNT16_ASCII:
        case TIFF_SETGET_COUNT32_ASCII:
            return FetchCountedAscii(tif, dp, fip, recover, kind == TIFF_SETGET_COUNT16_ASCII);
        default:
            break;
    }

    if (kind >= TIFF_SETGET_ARRAY_UINT8 && kind <= TIFF_SETGET_ARRAY_DOUBLE) {
        if (fip->field_readcount < 0 || dp->de_count != static_cast<uint64_t>(fip->field_readcount)) {
            TIFFWarningExtR(tif, kNormalModule, "incorrect count for field \"%s\", expected %d, got %lu",
                            FieldNameOr(fip, "unknown tagname"), static_cast<int>(fip->field_readcount),
                            static_cast<unsigned long>(dp->de_count));
            return 0;
        }
        EntryValue data(tif);
        if (!CheckRead(tif, ReadArrayOfKind(tif, dp, static_cast<int>(kind - TIFF_SETGET_ARRAY_UINT8), data.slot()),
                       fip, recover) ||
            !EvaluateIFDdatasizeReading(tif, dp))
            return 0;
        return TIFFSetField(tif, tag, data.get()) ? 1 : 0;
    }
    if (kind >= TIFF_SETGET_COUNT16_UINT8 && kind <= TIFF_SETGET_COUNT16_IFD8)
        return FetchCountedArray(tif, dp, fip, recover, static_cast<int>(kind - TIFF_SETGET_COUNT16_UINT8), true);
    if (kind >= TIFF_SETGET_COUNT32_UINT8 && kind <= TIFF_SETGET_COUNT32_IFD8)
        return FetchCountedArray(tif, dp, fip, recover, static_cast<int>(kind - TIFF_SETGET_COUNT32_UINT8), false);
    // TIFF_SETGET_INT, ARRAY_ASCII, ARRAY_IFD8, SPECIAL: not read here.
    return 1;
}

// ---- Strip arrays ----

int TIFFFetchStripThing(TIFF* tif, DirEntry* dir, uint32_t nstrips, uint64_t** lpp) {
    static const char module[] = "TIFFFetchStripThing";
    *lpp = nullptr;
    uint64_t* data = nullptr;
    const DirEntryStatus st = TIFFReadDirEntryLong8ArrayWithLimit(tif, dir, &data, nstrips);
    if (st == DIRENTRY_OK && dir->de_count >= nstrips) {
        *lpp = data;
        return 1;
    }
    const char* name = FieldNameOr(TIFFFindField(tif, dir->de_tag, TIFF_NOTYPE), "unknown tagname");
    if (st != DIRENTRY_OK) {
        TIFFReportDirEntryError(tif, st, module, name, 0);
        return 0;
    }

    uint32_t max_resize = kDefaultStrileResizeMax;
    if (const char* env = std::getenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT"))
        max_resize = static_cast<uint32_t>(std::strtoll(env, nullptr, 10));
    const int recover = nstrips <= max_resize ? 1 : 0;
    TIFFReportDirEntryError(tif, DIRENTRY_ERR_COUNT, module, name, recover);
    if (!recover) {
        _TIFFfreeExt(tif, data);
        return 0;
    }
    if (nstrips > kStripArrayCheckCount) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (filesize < uint64_t{nstrips} * 8) {
            TIFFWarningExtR(tif, module,
                            "Requested memory size for StripArray of %lu is greater than filesize %lu. "
                            "Memory not allocated",
                            static_cast<unsigned long>(uint64_t{nstrips} * 8),
                            static_cast<unsigned long>(filesize));
            _TIFFfreeExt(tif, data);
            return 0;
        }
    }
    auto* resized = static_cast<uint64_t*>(_TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for strip array"));
    if (!resized) {
        _TIFFfreeExt(tif, data);
        return 0;
    }
    // de_count < nstrips, and data holds de_count values when not null.
    const size_t have = data ? static_cast<size_t>(dir->de_count) : 0;
    if (have) std::memcpy(resized, data, have * sizeof(uint64_t));
    std::memset(resized + have, 0, (nstrips - have) * sizeof(uint64_t));
    _TIFFfreeExt(tif, data);
    *lpp = resized;
    return 1;
}

// ---- EXIF SubjectDistance ----

int TIFFFetchSubjectDistance(TIFF* tif, DirEntry* dir) {
    static const char module[] = "TIFFFetchSubjectDistance";
    DirEntryStatus st = DIRENTRY_OK;
    uint8_t buf[8] = {};
    if (dir->de_count != 1) {
        st = DIRENTRY_ERR_COUNT;
    } else if (dir->de_type != TIFF_RATIONAL) {
        st = DIRENTRY_ERR_TYPE;
    } else if (IsBig(tif)) {
        std::memcpy(buf, dir->de_value.raw, 8);
    } else if (!ReadAt(tif, EntryOffset(tif, dir), 8, buf)) {
        st = DIRENTRY_ERR_IO;
    }
    if (st != DIRENTRY_OK) {
        TIFFReportDirEntryError(tif, st, module, "SubjectDistance", 1);
        return 0;
    }
    const uint32_t num = Load<uint32_t>(buf, IsSwab(tif));
    const uint32_t den = Load<uint32_t>(buf + 4, IsSwab(tif));
    double value;
    if (num == 0)
        value = 0.0;
    else if (num == 0xFFFFFFFFu || den == 0)
        value = -1.0;  // infinite distance
    else
        value = static_cast<double>(num) / static_cast<double>(den);
    return TIFFSetField(tif, dir->de_tag, value);
}

// ---- Directory space ----

int EvaluateIFDdatasizeReading(TIFF* tif, DirEntry* dp) {
    static const char module[] = "EvaluateIFDdatasizeReading";
    const uint64_t width = static_cast<uint64_t>(quarvel::DataWidth(dp->de_type));
    uint64_t size = 0;
    if (width != 0 && __builtin_mul_overflow(dp->de_count, width, &size))
        return quarvel::fail(tif, module, "Too large IFD data size");
    if (size <= ValueFieldSize(tif)) return 1;
    TIFFDir& td = tif->tif_dir;
    uint64_t total = 0;
    if (__builtin_add_overflow(td.td_dirspace_read, size, &total))
        return quarvel::fail(tif, module, "Too large IFD data size");
    // The reader sizes td_dirblocks for one slot per entry; the array is also
    // grown here (doubling) so that any number of calls, or a missing array,
    // stays within bounds.
    const uint32_t used = td.td_ndirblocks;
    if (used == UINT32_MAX) return quarvel::fail(tif, module, "Too large IFD data size");
    if (!td.td_dirblocks || used >= td.td_dirblockslots) {
        const tmsize slots = used == 0 ? 1 : static_cast<tmsize>(used) * 2;
        void* grown = _TIFFCheckRealloc(tif, td.td_dirblocks, slots, sizeof(TIFFDirBlock),
                                        "for counting IFD data size at reading");
        if (!grown) return 0;
        td.td_dirblocks = static_cast<TIFFDirBlock*>(grown);
        td.td_dirblockslots = static_cast<uint32_t>(std::min<tmsize>(slots, UINT32_MAX));
    }
    td.td_dirspace_read = total;
    td.td_dirblocks[used] = TIFFDirBlock{EntryOffset(tif, dp), size};
    td.td_ndirblocks = used + 1;
    return 1;
}

void CalcFinalIFDdatasizeReading(TIFF* tif, uint16_t dircount) {
    if (tif->tif_mode == O_RDONLY) return;
    TIFFDir& td = tif->tif_dir;
    if (td.td_dirblocks && td.td_ndirblocks > 1)
        std::sort(td.td_dirblocks, td.td_dirblocks + td.td_ndirblocks,
                  [](const TIFFDirBlock& a, const TIFFDirBlock& b) { return a.offset < b.offset; });
    const uint64_t ifdsize = IsBig(tif) ? quarvel::BigIfdSize(dircount) : quarvel::ClassicIfdSize(dircount);
    uint64_t end = 0;
    if (__builtin_add_overflow(tif->tif_diroff, ifdsize, &end)) {
        td.td_dirspace_read = ifdsize;
        return;
    }
    uint64_t extra = 0;
    for (uint32_t i = 0; i < td.td_ndirblocks; ++i) {
        const TIFFDirBlock& b = td.td_dirblocks[i];
        uint64_t block_end = 0;
        if ((b.offset != end && b.offset != end + 1) ||
            __builtin_add_overflow(b.offset, b.length, &block_end))
            break;
        extra += block_end - end;
        end = block_end;
    }
    if (tif->tif_nextdiroff != 0) {
        if (tif->tif_nextdiroff == end + 1) ++extra;
    } else if (quarvel::SeekFile(tif, 0, SEEK_END) == end) {
        td.td_dirspace_read = ~uint64_t{0};
        return;
    }
    td.td_dirspace_read = ifdsize + extra;
}

// ---- Registry lookup ----

int TIFFFindTagIndex(TIFF* tif, uint32_t tag) {
    if (!tif->tif_fields) return -1;
    size_t lo = 0;
    size_t hi = tif->tif_nfields;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (tif->tif_fields[mid]->field_tag < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < tif->tif_nfields && tif->tif_fields[lo]->field_tag == tag) return static_cast<int>(lo);
    return -1;
}
