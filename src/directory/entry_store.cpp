// Storing IFD entries into the current directory: by the set/get kind of the
// tag's definition (normal tags), the strip arrays, the EXIF SubjectDistance,
// and the registry lookup the reader uses.
#include <cstdlib>
#include <cstring>

#include "core/owned_buffer.h"
#include "directory/dir_read.h"
#include "directory/entry_access.h"

using namespace quarvel::entry;

namespace {

// Strip arrays this long are first compared with the file size.
constexpr uint64_t kStripArrayCheckCount = 13107200;
// Strip arrays whose count falls short of the strip count by no more than this are padded instead
// of refused. The environment variable in TIFFFetchStripThing overrides the limit.
constexpr uint32_t kDefaultStrileResizeMax = 1000000;
// This tag, written as LONG under a COUNT32 byte kind, is read as raw bytes in FetchCountedArray.
constexpr uint16_t kRichTiffIptcTag = 33723;

// ---- TIFFFetchNormalTag helpers ----

// Element kinds in the order of the set/get kinds' families.
enum ElementKind : int { kU8, kS8, kU16, kS16, kU32, kS32, kU64, kS64, kF32, kF64, kIfd8 };

// The index counts from the first member of a family (ARRAY_, COUNT16_ or COUNT32_), so
// ElementKind must follow the order of those families. Any kind beyond kF64 reads IFD8 values.
DirEntryStatus ReadArrayOfKind(TIFF* tif, DirEntry* d, int kind, uint8_t** out) {
    switch (kind) {
        case kU8:
            return TIFFReadDirEntryByteArray(tif, d, out);
        case kS8:
            return TIFFReadDirEntrySbyteArray(tif, d, reinterpret_cast<int8_t**>(out));
        case kU16:
            return TIFFReadDirEntryShortArray(tif, d, reinterpret_cast<uint16_t**>(out));
        case kS16:
            return TIFFReadDirEntrySshortArray(tif, d, reinterpret_cast<int16_t**>(out));
        case kU32:
            return TIFFReadDirEntryLongArray(tif, d, reinterpret_cast<uint32_t**>(out));
        case kS32:
            return TIFFReadDirEntrySlongArray(tif, d, reinterpret_cast<int32_t**>(out));
        case kU64:
            return TIFFReadDirEntryLong8Array(tif, d, reinterpret_cast<uint64_t**>(out));
        case kS64:
            return TIFFReadDirEntrySlong8Array(tif, d, reinterpret_cast<int64_t**>(out));
        case kF32:
            return TIFFReadDirEntryFloatArray(tif, d, reinterpret_cast<float**>(out));
        case kF64:
            return TIFFReadDirEntryDoubleArray(tif, d, reinterpret_cast<double**>(out));
        default:
            return TIFFReadDirEntryIfd8Array(tif, d, reinterpret_cast<uint64_t**>(out));
    }
}

// A value array read for one entry, freed on every way out.
using EntryValue = quarvel::OwnedBuffer<uint8_t>;

// The module name that every report from TIFFFetchNormalTag and its helpers carries.
constexpr char kNormalModule[] = "TIFFFetchNormalTag";

// The reader status, reported under the tag's name; 1 when OK.
[[nodiscard]] int CheckRead(TIFF* tif, DirEntryStatus st, const TIFFField* fip, int recover) {
    // recover only chooses between the warning and the error text. Any failed read returns 0, so
    // the caller skips the tag.
    if (st == DIRENTRY_OK) return 1;
    TIFFReportDirEntryError(tif, st, kNormalModule, FieldNameOr(fip, "unknown tagname"), recover);
    return 0;
}

// A copy of n bytes with a NUL appended, or null (reported).
uint8_t* CopyWithNul(TIFF* tif, const uint8_t* data, uint64_t n) {
    // One extra byte holds the NUL. With n of 0 the result is a single NUL, and the source is
    // never touched.
    auto* copy = static_cast<uint8_t*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize>(n) + 1, 1, "to read ASCII tag"));
    if (!copy) return nullptr;
    if (n) std::memcpy(copy, data, static_cast<size_t>(n));
    copy[n] = 0;
    return copy;
}

[[nodiscard]] int FetchAscii(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover) {
    EntryValue data(tif);
    if (!CheckRead(tif, TIFFReadDirEntryByteArray(tif, dp, data.slot()), fip, recover)) return 0;
    // The data-size check runs after the read; if it fails, the tag is dropped.
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    // The array holds de_count bytes (at most 2147483647).
    const uint64_t count = data.data() ? dp->de_count : 0;
    uint64_t n = 0;
    while (n < count && data.data()[n] != 0) ++n;
    // With count 5, "abc\0\0" gives n 3 and is stored as "abc" with this warning. "abcd\0" gives n
    // 4 and is stored as it is.
    if (n + 1 < count) {
        TIFFWarningExtR(tif, kNormalModule,
                        "ASCII value for tag \"%s\" contains null byte in value; value incorrectly "
                        "truncated during reading due to implementation limitations",
                        FieldNameOr(fip, "unknown tagname"));
    } else if (n + 1 > count) {
        TIFFWarningExtR(
            tif, kNormalModule,
            "ASCII value for tag \"%s\" does not end in null byte. Forcing it to be null",
            FieldNameOr(fip, "unknown tagname"));
        uint8_t* copy = CopyWithNul(tif, data.data(), n);
        if (!copy) return 0;
        data.reset(copy);
    }
    return TIFFSetField(tif, dp->de_tag, reinterpret_cast<const char*>(data.data())) ? 1 : 0;
}

// COUNT16_ASCII and COUNT32_ASCII: the count travels with the data.
[[nodiscard]] int FetchCountedAscii(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover,
                                    bool count16) {
    // A 16-bit count cannot express more than 65535 bytes, so the entry is reported as a count
    // error and dropped.
    if (count16 && dp->de_count > 0xFFFF) return CheckRead(tif, DIRENTRY_ERR_COUNT, fip, recover);
    EntryValue data(tif);
    if (!CheckRead(tif, TIFFReadDirEntryByteArray(tif, dp, data.slot()), fip, recover)) return 0;
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    uint64_t count = data.data() ? dp->de_count : 0;
    // Only the last byte is checked; NULs inside the value are kept, and the count is passed along
    // with the data.
    if (count > 0 && data.data()[count - 1] != 0) {
        TIFFWarningExtR(
            tif, kNormalModule,
            "ASCII value for ASCII array tag \"%s\" does not end in null byte. Forcing it "
            "to be null",
            FieldNameOr(fip, "unknown tagname"));
        uint8_t* copy = CopyWithNul(tif, data.data(), count);
        if (!copy) return 0;
        data.reset(copy);
        ++count;
    }
    // A 65535-byte value forced to end in NUL no longer fits 16 bits; its
    // count wraps as the 16-bit count of the set interface does.
    const int ok = count16
                       ? TIFFSetField(tif, dp->de_tag,
                                      static_cast<int>(static_cast<uint16_t>(count)), data.data())
                       : TIFFSetField(tif, dp->de_tag, static_cast<uint32_t>(count), data.data());
    return ok ? 1 : 0;
}

// kind indexes ElementKind, as for ReadArrayOfKind.
[[nodiscard]] int FetchCountedArray(TIFF* tif, DirEntry* dp, const TIFFField* fip, int recover,
                                    int kind, bool count16) {
    if (count16 && dp->de_count > 0xFFFF) return CheckRead(tif, DIRENTRY_ERR_COUNT, fip, recover);
    EntryValue data(tif);
    uint64_t count = dp->de_count;
    // The raw LONGs are swapped to host order and handed on as bytes, so the count becomes n × 4:
    // ten LONGs give 40 bytes.
    if (!count16 && kind == kU8 && dp->de_tag == kRichTiffIptcTag && dp->de_type == TIFF_LONG) {
        // RichTIFFIPTC written as LONG: the bytes of the LONGs in host order.
        uint32_t n = 0;
        if (!CheckRead(tif,
                       TIFFReadDirEntryArray(tif, dp, &n, 4, reinterpret_cast<void**>(data.slot()),
                                             kUnlimited),
                       fip, recover))
            return 0;
        if (data.data() && IsSwab(tif))
            TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(data.data()), static_cast<tmsize>(n));
        count = data.data() ? uint64_t{n} * 4 : 0;
    } else if (!CheckRead(tif, ReadArrayOfKind(tif, dp, kind, data.slot()), fip, recover)) {
        return 0;
    }
    // A null array, from a zero count, is passed on with a count of 0.
    if (!data.data()) count = 0;
    if (!EvaluateIFDdatasizeReading(tif, dp)) return 0;
    const int ok = count16
                       ? TIFFSetField(tif, dp->de_tag,
                                      static_cast<int>(static_cast<uint16_t>(count)), data.data())
                       : TIFFSetField(tif, dp->de_tag, static_cast<uint32_t>(count), data.data());
    return ok ? 1 : 0;
}

}  // namespace

// ---- Storing an entry ----

int TIFFFetchNormalTag(TIFF* tif, DirEntry* dp, int recover) {
    // The lookup needs tif_fields sorted by tag; a tag with no definition fails the entry.
    const int index = TIFFFindTagIndex(tif, dp->de_tag);
    if (index < 0)
        return quarvel::fail(tif, kNormalModule, "No definition found for tag %u", dp->de_tag);
    const TIFFField* fip = tif->tif_fields[index];
    const uint32_t kind = fip->set_get_field_type;
    const uint32_t tag = dp->de_tag;
    // The registry's lookup cache gets the definition that TIFFFindField
    // would find for this tag, so that TIFFSetField below need not search.
    tif->tif_lastfield = fip;

    switch (kind) {
        // The missing kind is reported as an error, yet 1 is returned, so reading continues
        // without this tag.
        case TIFF_SETGET_UNDEFINED:
            TIFFErrorExtR(
                tif, kNormalModule,
                "Defined set_get_field_type of custom tag %u (%s) is TIFF_SETGET_UNDEFINED and "
                "thus tag is not read from file",
                fip->field_tag, FieldNameOr(fip, "unknown tagname"));
            return 1;
        case TIFF_SETGET_ASCII:
            return FetchAscii(tif, dp, fip, recover);
        // Unlike the 64-bit and real kinds below, the 8-, 16- and 32-bit scalar kinds do not call
        // EvaluateIFDdatasizeReading.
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
            const DirEntryStatus st = kind == TIFF_SETGET_UINT64
                                          ? TIFFReadDirEntryLong8(tif, dp, &v)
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
            // The float is widened to double before TIFFSetField.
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
            // A wrong count gives this warning whatever recover is, and returns 0 without reading.
            if (dp->de_count != 2) {
                TIFFWarningExtR(
                    tif, kNormalModule, "incorrect count for field \"%s\", expected 2, got %lu",
                    FieldNameOr(fip, "unknown tagname"), static_cast<unsigned long>(dp->de_count));
                return 0;
            }
            EntryValue data(tif);
            if (!CheckRead(
                    tif,
                    TIFFReadDirEntryShortArray(tif, dp, reinterpret_cast<uint16_t**>(data.slot())),
                    fip, recover))
                return 0;
            // A read that succeeds with no array stores nothing and returns 0.
            if (!data.data()) return 0;
            const auto* pair = reinterpret_cast<const uint16_t*>(data.data());
            return TIFFSetField(tif, tag, static_cast<int>(pair[0]), static_cast<int>(pair[1])) ? 1
                                                                                                : 0;
        }
        case TIFF_SETGET_COUNT16_ASCII:
        case TIFF_SETGET_COUNT32_ASCII:
            return FetchCountedAscii(tif, dp, fip, recover, kind == TIFF_SETGET_COUNT16_ASCII);
        default:
            break;
    }

    // Fixed-size arrays need the entry's count to match the definition exactly. A negative
    // field_readcount is refused like any mismatch.
    if (kind >= TIFF_SETGET_ARRAY_UINT8 && kind <= TIFF_SETGET_ARRAY_DOUBLE) {
        if (fip->field_readcount < 0 ||
            dp->de_count != static_cast<uint64_t>(fip->field_readcount)) {
            TIFFWarningExtR(
                tif, kNormalModule, "incorrect count for field \"%s\", expected %d, got %lu",
                FieldNameOr(fip, "unknown tagname"), static_cast<int>(fip->field_readcount),
                static_cast<unsigned long>(dp->de_count));
            return 0;
        }
        EntryValue data(tif);
        if (!CheckRead(tif,
                       ReadArrayOfKind(tif, dp, static_cast<int>(kind - TIFF_SETGET_ARRAY_UINT8),
                                       data.slot()),
                       fip, recover) ||
            !EvaluateIFDdatasizeReading(tif, dp))
            return 0;
        // Only the pointer is passed, since the definition fixes the count.
        return TIFFSetField(tif, tag, data.data()) ? 1 : 0;
    }
    // The COUNT16 and COUNT32 families each map onto ElementKind by their offset from the family's
    // first kind.
    if (kind >= TIFF_SETGET_COUNT16_UINT8 && kind <= TIFF_SETGET_COUNT16_IFD8)
        return FetchCountedArray(tif, dp, fip, recover,
                                 static_cast<int>(kind - TIFF_SETGET_COUNT16_UINT8), true);
    if (kind >= TIFF_SETGET_COUNT32_UINT8 && kind <= TIFF_SETGET_COUNT32_IFD8)
        return FetchCountedArray(tif, dp, fip, recover,
                                 static_cast<int>(kind - TIFF_SETGET_COUNT32_UINT8), false);
    // TIFF_SETGET_INT, ARRAY_ASCII, ARRAY_IFD8, SPECIAL: not read here.
    return 1;
}

// ---- Strip arrays ----

int TIFFFetchStripThing(TIFF* tif, DirEntry* dir, uint32_t nstrips, uint64_t** lpp) {
    // At most nstrips values are read. With nstrips 0 the array is empty, and 1 is returned with
    // *lpp null.
    static const char module[] = "TIFFFetchStripThing";
    *lpp = nullptr;
    uint64_t* data = nullptr;
    const DirEntryStatus st = TIFFReadDirEntryLong8ArrayWithLimit(tif, dir, &data, nstrips);
    // Extra entries beyond nstrips are ignored; only a shortfall needs the handling below.
    if (st == DIRENTRY_OK && dir->de_count >= nstrips) {
        *lpp = data;
        return 1;
    }
    const char* name = FieldNameOr(TIFFFindField(tif, dir->de_tag, TIFF_NOTYPE), "unknown tagname");
    // A read failure is always reported as an error, whatever the array's size.
    if (st != DIRENTRY_OK) {
        TIFFReportDirEntryError(tif, st, module, name, 0);
        return 0;
    }

    // An environment value that does not parse becomes 0, which refuses every non-empty short
    // array. A negative value wraps to a large limit.
    uint32_t max_resize = kDefaultStrileResizeMax;
    if (const char* env = std::getenv("QUARVEL_STRILE_ARRAY_MAX_RESIZE_COUNT"))
        max_resize = static_cast<uint32_t>(std::strtoll(env, nullptr, 10));
    // Short arrays within the limit are warned about and padded; longer ones are reported as
    // errors and refused.
    const int recover = nstrips <= max_resize ? 1 : 0;
    TIFFReportDirEntryError(tif, DIRENTRY_ERR_COUNT, module, name, recover);
    if (!recover) {
        _TIFFfreeExt(tif, data);
        return 0;
    }
    // Above 13107200 entries (100 MiB of uint64_t values), nstrips × 8 bytes must not exceed the
    // file size.
    if (nstrips > kStripArrayCheckCount) {
        const uint64_t filesize = quarvel::GetFileSize(tif);
        if (filesize < uint64_t{nstrips} * 8) {
            TIFFWarningExtR(
                tif, module,
                "Requested memory size for StripArray of %lu is greater than filesize %lu. "
                "Memory not allocated",
                static_cast<unsigned long>(uint64_t{nstrips} * 8),
                static_cast<unsigned long>(filesize));
            _TIFFfreeExt(tif, data);
            return 0;
        }
    }
    auto* resized =
        static_cast<uint64_t*>(_TIFFCheckMalloc(tif, nstrips, sizeof(uint64_t), "for strip array"));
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
    // Only a single RATIONAL is accepted; any other type or count is refused as it stands.
    if (dir->de_count != 1) {
        st = DIRENTRY_ERR_COUNT;
    } else if (dir->de_type != TIFF_RATIONAL) {
        st = DIRENTRY_ERR_TYPE;
    } else if (isBigTIFF(tif)) {
        std::memcpy(buf, dir->de_value.raw, 8);
    } else if (!ReadAt(tif, EntryOffset(tif, dir), 8, buf)) {
        st = DIRENTRY_ERR_IO;
    }
    if (st != DIRENTRY_OK) {
        // Every failure here is reported as a warning, and the tag is dropped.
        TIFFReportDirEntryError(tif, st, module, "SubjectDistance", 1);
        return 0;
    }
    const uint32_t num = Load<uint32_t>(buf, IsSwab(tif));
    const uint32_t den = Load<uint32_t>(buf + 4, IsSwab(tif));
    double value;
    // A zero numerator gives 0.0 even when the denominator is 0. An all-ones numerator or a zero
    // denominator gives -1.0, and otherwise 3/2 gives 1.5.
    if (num == 0)
        value = 0.0;
    else if (num == 0xFFFFFFFFu || den == 0)
        value = -1.0;  // infinite distance
    else
        value = static_cast<double>(num) / static_cast<double>(den);
    return TIFFSetField(tif, dir->de_tag, value);
}

// ---- Registry lookup ----

int TIFFFindTagIndex(TIFF* tif, uint32_t tag) {
    // Without a registry there is nothing to search.
    if (!tif->tif_fields) return -1;
    size_t lo = 0;
    size_t hi = tif->tif_nfields;
    // This binary search finds the first entry whose tag is not below the one sought, so among
    // duplicates the first is found. For tags {256, 257, 273}, searching 257 ends with lo 1.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (tif->tif_fields[mid]->field_tag < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo may equal tif_nfields, or point at a larger tag, when the tag is absent; both cases give
    // -1.
    if (lo < tif->tif_nfields && tif->tif_fields[lo]->field_tag == tag) return static_cast<int>(lo);
    return -1;
}
