// Custom values: tags without a TIFFDir member, stored as TIFFTagValue
// records in the size of their set/get kind.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/handle.h"
#include "tags/dir_model.h"
#include "tags/tif_dir.h"

using namespace quarvel::dirmodel;

namespace quarvel::dirmodel {

namespace {

// Keeps the values of tags that have no dedicated directory member in the directory's custom list,
// each as a TIFFTagValue holding a count and a heap buffer of count times the tag's set/get size.
// DirSetCustom reads the caller's variadic arguments according to the field's type, pass-count
// flag and write count, fills a zeroed copy, checks it, and passes ownership to DirStoreCustom,
// which finds or appends the entry and frees the previous value. DirGetCustom finds the entry with
// DirFindCustom and returns either the stored pointer or one scalar through the caller's pointers.
// DotRange is handled as two 16-bit values on both paths. Stored bytes carry no type, so set and
// get must agree on TIFFFieldSetGetSize.
bool DirIsDotRange(const TIFFField* fip) {
    return fip->field_tag == TIFFTAG_DOTRANGE && fip->field_name &&
           std::strcmp(fip->field_name, "DotRange") == 0;
}

// Values are stored in size bytes per value; a definition whose set/get size
// is smaller than the data type's width keeps only the leading bytes.
template <typename T>
void DirStore(void* dst, int size, T value) {
    // Copies at most size bytes, so a uint64_t stored in a 4-byte slot keeps only its first four
    // bytes in memory order.
    std::memcpy(dst, &value, std::min(static_cast<size_t>(size), sizeof value));
}

template <typename T>
T DirLoad(const void* src, int size) {
    // Zero-initialised because a size smaller than T fills only the leading bytes; for example,
    // size 2 read as uint32_t leaves the upper two bytes zero.
    T value{};
    std::memcpy(&value, src, std::min(static_cast<size_t>(size), sizeof value));
    return value;
}

// A double as float without clamping: out-of-range values become infinite.
float DirDoubleToFloat(double v) {
    // For example, 1e39 is above FLT_MAX and gives +infinity, where the FLOAT case below clamps
    // through _TIFFClampDoubleToFloat instead.
    if (v > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (v < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// One value of a custom tag, read as its data type travels.
[[nodiscard]] int DirSetCustomScalar(TIFF* tif, const TIFFField* fip, void* val, int size,
                                     va_list ap) {
    // Only classic TIFF limits the 64-bit types below; BigTIFF takes any value.
    const bool big = (tif->tif_flags & TIFF_BIGTIFF) != 0;
    switch (fip->field_type) {
        case TIFF_BYTE:
        case TIFF_SBYTE:
        case TIFF_UNDEFINED:
            // Integer types narrower than int arrive promoted to int, and floats promoted to
            // double, so each case reads the promoted type and narrows it.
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
            // A set/get size of 8 keeps the rational as a double; otherwise it is stored as a
            // float, and a size other than 4 is reported but still stored.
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
            // For example, 0x100000000 does not fit the 32 bits a classic file has, so the tag is
            // refused.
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
[[nodiscard]] int DirCheckClassicArray(TIFF* tif, const TIFFField* fip, const void* values,
                                       uint32_t count, int size) {
    // The field type is the same for every element, so the loop decides on the first pass and
    // returns at once for types other than LONG8 and SLONG8.
    if ((tif->tif_flags & TIFF_BIGTIFF) || size != 8) return 1;
    const auto* bytes = static_cast<const uint8_t*>(values);
    for (uint32_t i = 0; i < count; ++i) {
        if (fip->field_type == TIFF_LONG8) {
            // The offset is computed in 64 bits so that 8 * i cannot wrap for large counts.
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
int DirStoreCustom(TIFF* tif, const TIFFField* fip, uint32_t count,
                   quarvel::OwnedBuffer<uint8_t>& value) {
    TIFFDir& td = tif->tif_dir;
    // An existing entry is replaced in place, so each tag has at most one entry and the list keeps
    // the order of first setting.
    int at = DirFindCustom(td, fip->field_tag);
    if (at < 0) {
        const tmsize bytes = static_cast<tmsize>(td.td_customvaluecount + 1) *
                             static_cast<tmsize>(sizeof(TIFFTagValue));
        // The list pointer and count change only after the reallocation succeeds, so a failure
        // leaves the directory as it was.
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
    // The old value is freed first; release then moves the buffer into the entry, so the
    // OwnedBuffer will not free it. For count 0 the caller passes a buffer it never allocated.
    _TIFFfreeExt(tif, tv.value);
    tv.count = static_cast<int>(count);
    tv.value = value.release();
    return 1;
}

}  // namespace

// Linear search returning the first match, or -1 when the tag has no entry.
int DirFindCustom(const TIFFDir& td, uint32_t tag) {
    for (int i = 0; i < td.td_customvaluecount; ++i)
        if (td.td_customvalues[i].info->field_tag == tag) return i;
    return -1;
}

int DirSetCustom(TIFF* tif, const TIFFField* fip, va_list ap) {
    // A size of 0 means the field has no known set/get kind, so no value can be stored.
    const int size = TIFFFieldSetGetSize(fip);
    if (size == 0) return DirBadFieldType(tif, fip);
    quarvel::OwnedBuffer<uint8_t> value(tif);
    uint32_t count = 0;

    if (fip->field_type == TIFF_ASCII) {
        const char* text;
        // With pass-count the caller supplies the byte count, and the text may be null only when
        // that count is 0.
        if (fip->field_passcount) {
            count = va_arg(ap, uint32_t);
            text = va_arg(ap, const char*);
        } else {
            text = va_arg(ap, const char*);
            if (!text) return DirNullValue(tif, fip);
            const size_t len = std::strlen(text) + 1;
            // The count includes the terminating NUL, so "abc" gives 4; lengths of 2^31 or more
            // are capped at 0x80000000 so that the check below rejects them.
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
            quarvel::OwnedBuffer<uint8_t> copy(tif);
            if (!copy.allocate_checked(count, 1, kCustomValueReason)) return 0;
            std::memcpy(copy.data(), text, count);
            return DirStoreCustom(tif, fip, count, copy);
        }
        // An empty string value is stored as a count-0 entry.
        return DirStoreCustom(tif, fip, 0, value);
    }

    const int16_t wc = fip->field_writecount;
    const bool variable =
        wc == TIFF_COUNT_VARIABLE || wc == TIFF_COUNT_PER_SAMPLE || wc == TIFF_COUNT_VARIABLE32;
    // The count comes from the arguments with pass-count, is 1 for variable counts without it, is
    // SamplesPerPixel for per-sample fields, and is otherwise the fixed write count, where a
    // non-positive value gives 0.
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
    // tv.count is an int, so counts above INT32_MAX cannot be stored.
    if (count > static_cast<uint32_t>(INT32_MAX)) return DirBadValue(tif, fip, count);
    quarvel::OwnedBuffer<uint8_t> copy(tif);
    if (!copy.allocate_checked(count, size, kCustomValueReason)) return 0;
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    std::memset(copy.data(), 0, bytes);

    // DotRange arrives as two int arguments rather than a pointer, and needs room for two 16-bit
    // values, that is 4 bytes.
    if (DirIsDotRange(fip)) {
        if (bytes < 2 * sizeof(uint16_t)) return DirBadFieldType(tif, fip);
        const uint16_t pair[2] = {DirLow16(va_arg(ap, int)), DirLow16(va_arg(ap, int))};
        std::memcpy(copy.data(), pair, sizeof pair);
    } else if (fip->field_passcount || variable || count > 1) {
        // Arrays arrive as a pointer to the caller's data, which must hold count values of the
        // set/get size; the bytes are copied, so the caller keeps ownership.
        const void* src = va_arg(ap, const void*);
        if (!src) return DirNullValue(tif, fip);
        std::memcpy(copy.data(), src, bytes);
        if (!DirCheckClassicArray(tif, fip, copy.data(), count, size)) return 0;
    } else if (!DirSetCustomScalar(tif, fip, copy.data(), size, ap)) {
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
        // The count is written as uint32_t only for VARIABLE32 fields and otherwise as uint16_t,
        // so larger counts are truncated. The pointer handed back is the directory's own buffer,
        // not a copy.
        if (fip->field_readcount == TIFF_COUNT_VARIABLE32)
            *va_arg(ap, uint32_t*) = static_cast<uint32_t>(tv.count);
        else
            *va_arg(ap, uint16_t*) = static_cast<uint16_t>(tv.count);
        *va_arg(ap, void**) = tv.value;
        return 1;
    }
    if (DirIsDotRange(fip)) {
        // Fewer than 4 stored bytes cannot hold the pair, so the tag is reported as absent.
        if (!tv.value || static_cast<int64_t>(tv.count) * size < 4) return 0;
        const auto* pair = static_cast<const uint8_t*>(tv.value);
        *va_arg(ap, uint16_t*) = DirLoad<uint16_t>(pair, 2);
        *va_arg(ap, uint16_t*) = DirLoad<uint16_t>(pair + 2, 2);
        return 1;
    }
    const int16_t rc = fip->field_readcount;
    // ASCII, variable, per-sample and multi-value tags return the stored pointer itself, which
    // stays valid only while the entry keeps that value.
    if (fip->field_type == TIFF_ASCII || rc == TIFF_COUNT_VARIABLE || rc == TIFF_COUNT_PER_SAMPLE ||
        rc == TIFF_COUNT_VARIABLE32 || tv.count > 1) {
        *va_arg(ap, void**) = tv.value;
        return 1;
    }
    // A count-0 entry has no buffer, so no scalar can be read from it.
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
            // Mirrors the set path: size 8 returns a double, and any other size returns a float.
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
        // All three 64-bit types are written through a uint64_t pointer; an SLONG8 value comes
        // back as the same bytes.
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            *va_arg(ap, uint64_t*) = DirLoad<uint64_t>(tv.value, size);
            return 1;
        default:
            return 0;
    }
}

}  // namespace quarvel::dirmodel
