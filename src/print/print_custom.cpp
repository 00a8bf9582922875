// The custom values of a directory: a few known tags get their own line,
// every other one its name and values by the definition's data type.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/handle.h"
#include "print/print_custom.h"
#include "quarvel.h"
#include "tags/dir_records.h"
#include "tags/tif_dir.h"

namespace {

constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

// The values of one tag as TIFFGetField handed them out.  `bytes` is how many
// bytes may be read at `data`: a definition may promise more values than the
// directory holds (a short entry in a hostile file), and the printer stays
// inside what is there.
struct PrintValues {
    const void* data = nullptr;
    uint32_t count = 0;
    size_t bytes = kUnbounded;
};

template <typename T>
T PrintLoad(const void* data, size_t index) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(data) + index * sizeof(T), sizeof value);
    return value;
}

// Bytes of one value of the definition's type as handed out; 0 for ASCII and
// the types printed without values.
size_t PrintValueWidth(const TIFFField* fip) {
    switch (fip->field_type) {
        case TIFF_BYTE:
        case TIFF_UNDEFINED:
        case TIFF_SBYTE:
            return 1;
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_IFD:
        case TIFF_FLOAT:
            return 4;
        case TIFF_DOUBLE:
        case TIFF_LONG8:
        case TIFF_SLONG8:
        case TIFF_IFD8:
            return 8;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            return TIFFFieldSetGetSize(fip) == 8 ? 8 : 4;
        default:
            return 0;
    }
}

// The number of values that may be read: at most count, never past bytes.
uint32_t PrintReadable(const PrintValues& v, size_t width) {
    if (width == 0 || v.bytes == kUnbounded) return v.count;
    const size_t fit = v.bytes / width;
    return fit < v.count ? static_cast<uint32_t>(fit) : v.count;
}

// Rationals are handed out as float or double, as the definition says.
double PrintLoadReal(const TIFFField* fip, const void* data, size_t index) {
    if (PrintValueWidth(fip) == 8) return PrintLoad<double>(data, index);
    return static_cast<double>(PrintLoad<float>(data, index));
}

// The tags with a line of their own; false when the tag takes the generic
// form.
bool PrintKnownTag(FILE* fd, const TIFFField* fip, const PrintValues& v) {
    if (TIFFFieldIsAnonymous(fip)) return false;
    const uint32_t readable = PrintReadable(v, PrintValueWidth(fip));
    const bool pair = v.count == 2 && readable == 2;
    switch (fip->field_tag) {
        case TIFFTAG_WHITEPOINT:
            if (!pair || fip->field_type != TIFF_RATIONAL) return false;
            std::fprintf(fd, "  White Point: %g-%g\n", PrintLoadReal(fip, v.data, 0),
                         PrintLoadReal(fip, v.data, 1));
            return true;
        case TIFFTAG_INKSET: {
            if (!pair || fip->field_type != TIFF_SHORT) return false;
            const auto value = PrintLoad<uint16_t>(v.data, 0);
            std::fprintf(fd, "  Ink Set: ");
            if (value == INKSET_CMYK)
                std::fprintf(fd, "CMYK\n");
            else
                std::fprintf(fd, "%u (0x%x)\n", static_cast<unsigned>(value),
                             static_cast<unsigned>(value));
            return true;
        }
        case TIFFTAG_DOTRANGE:
            if (!pair || fip->field_type != TIFF_SHORT) return false;
            std::fprintf(fd, "  Dot Range: %u-%u\n",
                         static_cast<unsigned>(PrintLoad<uint16_t>(v.data, 0)),
                         static_cast<unsigned>(PrintLoad<uint16_t>(v.data, 1)));
            return true;
        case TIFFTAG_XMLPACKET: {
            std::fprintf(fd, "  XMLPacket (XMP Metadata):\n");
            const size_t length = v.bytes < v.count ? v.bytes : v.count;
            std::fwrite(v.data, 1, length, fd);
            std::fprintf(fd, "\n");
            return true;
        }
        case TIFFTAG_RICHTIFFIPTC:
            std::fprintf(fd, "  RichTIFFIPTC Data: <present>, %" PRIu32 " bytes\n", v.count);
            return true;
        case TIFFTAG_PHOTOSHOP:
            std::fprintf(fd, "  Photoshop Data: <present>, %" PRIu32 " bytes\n", v.count);
            return true;
        case TIFFTAG_ICCPROFILE:
            std::fprintf(fd, "  ICC Profile: <present>, %" PRIu32 " bytes\n", v.count);
            return true;
        case 37439:
            if (v.count != 1 || readable != 1 || fip->field_type != TIFF_DOUBLE) return false;
            std::fprintf(fd, "  Sample to Nits conversion factor: %.4e\n",
                         PrintLoad<double>(v.data, 0));
            return true;
        default:
            return false;
    }
}

const char* PrintTagName(const TIFFField* fip) {
    if (TIFFFieldIsAnonymous(fip)) {
        if (fip->field_tag == 42112) return "GDAL Metadata";
        if (fip->field_tag == 42113) return "GDAL NoDataValue";
    }
    return fip->field_name ? fip->field_name : "";
}

// One value in the form of its type; false when the type stops the list.
bool PrintOneValue(FILE* fd, const TIFFField* fip, const void* data, size_t j) {
    switch (fip->field_type) {
        case TIFF_BYTE:
            std::fprintf(fd, "%u", static_cast<unsigned>(PrintLoad<uint8_t>(data, j)));
            return true;
        case TIFF_UNDEFINED:
            std::fprintf(fd, "0x%x", static_cast<unsigned>(PrintLoad<uint8_t>(data, j)));
            return true;
        case TIFF_SBYTE:
            std::fprintf(fd, "%d", static_cast<int>(PrintLoad<int8_t>(data, j)));
            return true;
        case TIFF_SHORT:
            std::fprintf(fd, "%u", static_cast<unsigned>(PrintLoad<uint16_t>(data, j)));
            return true;
        case TIFF_SSHORT:
            std::fprintf(fd, "%d", static_cast<int>(PrintLoad<int16_t>(data, j)));
            return true;
        case TIFF_LONG:
            std::fprintf(fd, "%" PRIu32, PrintLoad<uint32_t>(data, j));
            return true;
        case TIFF_SLONG:
            std::fprintf(fd, "%" PRId32, PrintLoad<int32_t>(data, j));
            return true;
        case TIFF_IFD:
            std::fprintf(fd, "0x%" PRIx32, PrintLoad<uint32_t>(data, j));
            return true;
        case TIFF_FLOAT:
            std::fprintf(fd, "%f", static_cast<double>(PrintLoad<float>(data, j)));
            return true;
        case TIFF_DOUBLE:
            std::fprintf(fd, "%lf", PrintLoad<double>(data, j));
            return true;
        case TIFF_LONG8:
            std::fprintf(fd, "%" PRIu64, PrintLoad<uint64_t>(data, j));
            return true;
        case TIFF_SLONG8:
            std::fprintf(fd, "%" PRId64, PrintLoad<int64_t>(data, j));
            return true;
        case TIFF_IFD8:
            std::fprintf(fd, "0x%" PRIx64, PrintLoad<uint64_t>(data, j));
            return true;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            if (PrintValueWidth(fip) == 8)
                std::fprintf(fd, "%lf", PrintLoad<double>(data, j));
            else
                std::fprintf(fd, "%f", static_cast<double>(PrintLoad<float>(data, j)));
            return true;
        default:
            std::fprintf(fd, "<unsupported data type in TIFFPrint>");
            return false;
    }
}

void PrintGenericTag(FILE* fd, const TIFFField* fip, const PrintValues& v) {
    std::fprintf(fd, "  %s: ", PrintTagName(fip));
    if (fip->field_type == TIFF_ASCII) {
        if (v.count > 0) {
            const char* text = static_cast<const char*>(v.data);
            std::fwrite(text, 1, v.bytes == kUnbounded ? std::strlen(text) : strnlen(text, v.bytes),
                        fd);
        }
    } else {
        const uint32_t n = PrintReadable(v, PrintValueWidth(fip));
        for (uint32_t j = 0; j < n; ++j) {
            if (j > 0) std::fprintf(fd, ",");
            if (!PrintOneValue(fd, fip, v.data, j)) break;
        }
    }
    std::fprintf(fd, "\n");
}

// The bytes the directory holds for the custom value at index when data
// points at them; unbounded when a tag procedure handed out something else.
size_t PrintStoredBytes(const TIFF* tif, int index, const void* data) {
    const TIFFDir& td = tif->tif_dir;
    if (index < 0 || index >= td.td_customvaluecount) return kUnbounded;
    const TIFFTagValue& tv = td.td_customvalues[index];
    if (tv.value != data) return kUnbounded;
    const int size = TIFFFieldSetGetSize(tv.info);
    if (tv.count <= 0 || size <= 0) return 0;
    return static_cast<size_t>(tv.count) * static_cast<size_t>(size);
}

// Fetches the values of tag; false when the tag is skipped.
bool PrintFetch(TIFF* tif, const TIFFField* fip, int index, PrintValues& v, uint64_t (&scalar)[2]) {
    const uint32_t tag = fip->field_tag;
    const int16_t rc = fip->field_readcount;
    if (fip->field_passcount) {
        void* data = nullptr;
        if (rc == TIFF_COUNT_VARIABLE32) {
            uint32_t count = 0;
            if (TIFFGetField(tif, tag, &count, &data) != 1) return false;
            v.count = count;
        } else if (rc == TIFF_COUNT_VARIABLE) {
            uint16_t count = 0;
            if (TIFFGetField(tif, tag, &count, &data) != 1) return false;
            v.count = count;
        } else {
            return false;
        }
        v.data = data;
        v.bytes = PrintStoredBytes(tif, index, data);
        return true;
    }
    if (rc == TIFF_COUNT_VARIABLE || rc == TIFF_COUNT_VARIABLE32)
        v.count = 1;
    else if (rc == TIFF_COUNT_PER_SAMPLE)
        v.count = tif->tif_dir.td_samplesperpixel;
    else
        v.count = rc > 0 ? static_cast<uint32_t>(rc) : 0;

    if (tag == TIFFTAG_DOTRANGE && fip->field_name &&
        std::strcmp(fip->field_name, "DotRange") == 0) {
        uint16_t pair[2] = {};
        if (TIFFGetField(tif, tag, &pair[0], &pair[1]) != 1) return false;
        std::memcpy(scalar, pair, sizeof pair);
        v.data = scalar;
        v.bytes = sizeof pair;
        return true;
    }
    if (fip->field_type == TIFF_ASCII || rc == TIFF_COUNT_VARIABLE || rc == TIFF_COUNT_VARIABLE32 ||
        rc == TIFF_COUNT_PER_SAMPLE || v.count > 1) {
        void* data = nullptr;
        if (TIFFGetField(tif, tag, &data) != 1) return false;
        v.data = data;
        v.bytes = PrintStoredBytes(tif, index, data);
        return true;
    }
    // One value (or none) is handed out by value: at most 8 bytes.
    if (TIFFGetField(tif, tag, scalar) != 1) return false;
    v.data = scalar;
    v.bytes = sizeof scalar;
    return true;
}

}  // namespace

namespace quarvel {

void PrintCustomValues(TIFF* tif, FILE* fd) {
    // The whole list, even beyond 32767 values: a 16-bit count would hide
    // them all.
    const int count = TIFFGetTagListCount(tif);
    for (int i = 0; i < count; ++i) {
        const uint32_t tag = TIFFGetTagListEntry(tif, i);
        const TIFFField* fip = TIFFFieldWithTag(tif, tag);
        if (!fip) continue;
        uint64_t scalar[2] = {};
        PrintValues v;
        if (!PrintFetch(tif, fip, i, v, scalar) || !v.data) continue;
        if (!PrintKnownTag(fd, fip, v)) PrintGenericTag(fd, fip, v);
    }
}

}  // namespace quarvel
