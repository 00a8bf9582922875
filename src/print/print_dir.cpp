// TIFFPrintDirectory: a readable dump of the current directory.  The wording,
// order and number formats are part of the interface: tools and tests compare
// the text byte for byte.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/handle.h"
#include "print/print_custom.h"
#include "quarvel.h"
#include "tags/dir_records.h"
#include "tags/tif_dir.h"

namespace {

// A value's name from a table indexed by the value; null when unnamed.
template <size_t N>
const char* PrintNameOf(const char* const (&names)[N], uint32_t value) {
    // The bounds check lets any value index the table, and a null entry also means "unnamed". With
    // a three-entry table, value 5 yields null, and PrintNamedValue then prints "5 (0x5)".
    return value < N ? names[value] : nullptr;
}

// "%s" for a named value, else "%u (0x%x)"; then a newline.
void PrintNamedValue(FILE* fd, const char* name, uint32_t value) {
    // The fallback writes the raw value in decimal and hex. For example, 300 gives "300 (0x12c)",
    // the same shape some tables store as text for a gap in their range.
    if (name)
        std::fprintf(fd, "%s\n", name);
    else
        std::fprintf(fd, "%" PRIu32 " (0x%" PRIx32 ")\n", value, value);
}

// Each known bit that is set adds its word, with "/" between words. The raw value always follows,
// so a bit outside the table still shows in the number. A value of 0 gives "  Subfile Type: (0 =
// 0x0)", because the first separator is never used.
void PrintSubfileType(FILE* fd, uint32_t value) {
    static constexpr struct {
        uint32_t bit;
        const char* word;
    } kWords[] = {{FILETYPE_REDUCEDIMAGE, "reduced-resolution image"},
                  {FILETYPE_PAGE, "multi-page document"},
                  {FILETYPE_MASK, "transparency mask"}};
    std::fprintf(fd, "  Subfile Type:");
    const char* sep = " ";
    for (const auto& w : kWords) {
        if (!(value & w.bit)) continue;
        std::fprintf(fd, "%s%s", sep, w.word);
        sep = "/";
    }
    std::fprintf(fd, " (%" PRIu32 " = 0x%" PRIx32 ")\n", value, value);
}

// The table covers the values 0 through 10. Its entry for 7 already spells the numeric form. The
// two LogL values sit outside that range, so they are tested before the table lookup. Any other
// value falls back to the numeric form.
const char* PrintPhotometricName(uint16_t value) {
    static constexpr const char* kNames[] = {
        "min-is-white",      "min-is-black", "RGB color", "palette color (RGB from colormap)",
        "transparency mask", "separated",    "YCbCr",     "7 (0x7)",
        "CIE L*a*b*",        "ICC L*a*b*",   "ITU L*a*b*"};
    if (value == PHOTOMETRIC_LOGL) return "CIE Log2(L)";
    if (value == PHOTOMETRIC_LOGLUV) return "CIE Log2(L) (u',v')";
    return PrintNameOf(kNames, value);
}

// Bytes outside 0x20-0x7E are escaped so that a name cannot break the line.
void PrintEscaped(FILE* fd, const char* text, size_t length) {
    // The loop stops at length or at the first NUL, whichever comes first. This keeps it inside
    // buffers that lack a terminator.
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c <= 0x7E) {
            std::fputc(c, fd);
            continue;
        }
        const char* escape = nullptr;
        switch (c) {
            case '\t':
                escape = "\\t";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\v':
                escape = "\\v";
                break;
            // Every other control byte, and every byte from 0x7F up, is written as a backslash and
            // three octal digits. For example, 0x1B gives "\033" and 0xFF gives "\377".
            default:
                break;
        }
        if (escape)
            std::fputs(escape, fd);
        else
            std::fprintf(fd, "\\%03o", static_cast<unsigned>(c));
    }
}

// At most SamplesPerPixel names, never beyond the end of the buffer.
void PrintInkNames(FILE* fd, const TIFFDir& td) {
    std::fprintf(fd, "  Ink Names: ");
    // The buffer holds names that each end in NUL. left is the number of bytes not yet consumed,
    // and it is 0 when there is no buffer or its length is not positive.
    const char* cp = td.td_inknames;
    size_t left =
        td.td_inknames && td.td_inknameslen > 0 ? static_cast<size_t>(td.td_inknameslen) : 0;
    for (uint16_t i = 0; i < td.td_samplesperpixel && left > 0; ++i) {
        // strnlen is bounded by left, so a last name with no terminator stops at the end of the
        // buffer.
        const size_t length = strnlen(cp, left);
        if (i > 0) std::fprintf(fd, ", ");
        PrintEscaped(fd, cp, length);
        // The loop stops when the name and its terminator reach the end of the buffer. For a
        // 9-byte "Cyan\0Mag\0", the first pass consumes 5 bytes and leaves 4. The second pass
        // finds "Mag", and 3+1 >= 4 ends the loop.
        if (length + 1 >= left) break;
        cp += length + 1;
        left -= length + 1;
    }
    std::fprintf(fd, "\n");
}

void PrintExtraSamples(FILE* fd, const TIFFDir& td) {
    // The count is printed first, then each kind inside angle brackets with ", " between them. The
    // caller has checked that the count is positive and td_sampleinfo is non-null, so
    // td_extrasamples entries are read.
    std::fprintf(fd, "  Extra Samples: %u<", static_cast<unsigned>(td.td_extrasamples));
    const char* sep = "";
    for (uint16_t i = 0; i < td.td_extrasamples; ++i) {
        const uint16_t kind = td.td_sampleinfo[i];
        switch (kind) {
            case EXTRASAMPLE_UNSPECIFIED:
                std::fprintf(fd, "%sunspecified", sep);
                break;
            case EXTRASAMPLE_ASSOCALPHA:
                std::fprintf(fd, "%sassoc-alpha", sep);
                break;
            case EXTRASAMPLE_UNASSALPHA:
                std::fprintf(fd, "%sunassoc-alpha", sep);
                break;
            default:
                std::fprintf(fd, "%s%u (0x%x)", sep, static_cast<unsigned>(kind),
                             static_cast<unsigned>(kind));
                break;
        }
        sep = ", ";
    }
    std::fprintf(fd, ">\n");
}

void PrintSampleValues(FILE* fd, const char* label, const TIFF* tif, const double* values) {
    std::fprintf(fd, "%s", label);
    // A value is printed per sample only when the handle carries TIFF_PERSAMPLE; otherwise only
    // the first value is printed. With a null array, only the label and the newline are written.
    const uint16_t count = (tif->tif_flags & TIFF_PERSAMPLE) ? tif->tif_dir.td_samplesperpixel : 1;
    if (values)
        for (uint16_t i = 0; i < count; ++i) std::fprintf(fd, " %g", values[i]);
    std::fprintf(fd, "\n");
}

void PrintColormap(FILE* fd, const TIFFDir& td, long flags) {
    std::fprintf(fd, "  Color Map: ");
    // Without TIFFPRINT_COLORMAP, the map is only reported as present.
    if (!(flags & TIFFPRINT_COLORMAP)) {
        std::fprintf(fd, "(present)\n");
        return;
    }
    std::fprintf(fd, "\n");
    const uint16_t* const* map = td.td_colormap;
    // If any of the three channels is missing, or the depth is 32 bits or more, only the header
    // line is written. The depth limit keeps the shift below it well defined and caps the entries
    // at 2^31.
    if (!map[0] || !map[1] || !map[2] || td.td_bitspersample >= 32) return;
    // There is one row per possible sample value. For example, 8 bits per sample gives 256 rows,
    // indexed 0 to 255, each with red, green and blue.
    const uint64_t entries = uint64_t{1} << td.td_bitspersample;
    for (uint64_t i = 0; i < entries; ++i)
        std::fprintf(fd, "   %5ld: %5u %5u %5u\n", static_cast<long>(i),
                     static_cast<unsigned>(map[0][i]), static_cast<unsigned>(map[1][i]),
                     static_cast<unsigned>(map[2][i]));
}

void PrintTransferFunction(FILE* fd, const TIFFDir& td, long flags) {
    std::fprintf(fd, "  Transfer Function: ");
    if (!(flags & TIFFPRINT_CURVES)) {
        std::fprintf(fd, "(present)\n");
        return;
    }
    std::fprintf(fd, "\n");
    const uint16_t* const* curves = td.td_transferfunction;
    // The first curve is required. The depth guard has the same purpose as in PrintColormap.
    if (!curves[0] || td.td_bitspersample >= 32) return;
    // Extra samples such as alpha get no curve column. If this difference is zero or negative,
    // only the first curve is printed.
    const int colour_samples = td.td_samplesperpixel - td.td_extrasamples;
    const uint64_t entries = uint64_t{1} << td.td_bitspersample;
    for (uint64_t i = 0; i < entries; ++i) {
        std::fprintf(fd, "    %2ld: %5u", static_cast<long>(i),
                     static_cast<unsigned>(curves[0][i]));
        // Up to two more columns follow while j is below the colour-sample count and the curve
        // exists. RGB with no extra samples gives three columns, and one grey sample gives one.
        for (int j = 1; j < 3 && j < colour_samples && curves[j]; ++j)
            std::fprintf(fd, " %5u", static_cast<unsigned>(curves[j][i]));
        std::fprintf(fd, "\n");
    }
}

// Each line is written only when the directory's set bit for that field is on, and the order of
// this chain is the order of the lines. Several fields add a qualifier on the same line before its
// newline.
void PrintStandardFields(TIFF* tif, FILE* fd, long flags) {
    const TIFFDir& td = tif->tif_dir;
    const auto set = [tif](uint16_t bit) { return TIFFFieldSet(tif, bit); };

    if (set(FIELD_SUBFILETYPE)) PrintSubfileType(fd, td.td_subfiletype);
    if (set(FIELD_IMAGEDIMENSIONS)) {
        std::fprintf(fd, "  Image Width: %" PRIu32 " Image Length: %" PRIu32, td.td_imagewidth,
                     td.td_imagelength);
        // The depth joins the dimension line only when it is set, so two-dimensional images keep
        // the two-value form.
        if (set(FIELD_IMAGEDEPTH)) std::fprintf(fd, " Image Depth: %" PRIu32, td.td_imagedepth);
        std::fprintf(fd, "\n");
    }
    if (set(FIELD_TILEDIMENSIONS)) {
        std::fprintf(fd, "  Tile Width: %" PRIu32 " Tile Length: %" PRIu32, td.td_tilewidth,
                     td.td_tilelength);
        if (set(FIELD_TILEDEPTH)) std::fprintf(fd, " Tile Depth: %" PRIu32, td.td_tiledepth);
        std::fprintf(fd, "\n");
    }
    if (set(FIELD_RESOLUTION)) {
        std::fprintf(fd, "  Resolution: %g, %g", static_cast<double>(td.td_xresolution),
                     static_cast<double>(td.td_yresolution));
        // The unit is appended only when its own bit is set. An unknown unit prints its number in
        // decimal and hex.
        if (set(FIELD_RESOLUTIONUNIT)) {
            switch (td.td_resolutionunit) {
                case RESUNIT_NONE:
                    std::fprintf(fd, " (unitless)");
                    break;
                case RESUNIT_INCH:
                    std::fprintf(fd, " pixels/inch");
                    break;
                case RESUNIT_CENTIMETER:
                    std::fprintf(fd, " pixels/cm");
                    break;
                default:
                    std::fprintf(fd, " (unit %u = 0x%x)",
                                 static_cast<unsigned>(td.td_resolutionunit),
                                 static_cast<unsigned>(td.td_resolutionunit));
                    break;
            }
        }
        std::fprintf(fd, "\n");
    }
    if (set(FIELD_POSITION))
        std::fprintf(fd, "  Position: %g, %g\n", static_cast<double>(td.td_xposition),
                     static_cast<double>(td.td_yposition));
    if (set(FIELD_BITSPERSAMPLE))
        std::fprintf(fd, "  Bits/Sample: %u\n", static_cast<unsigned>(td.td_bitspersample));
    if (set(FIELD_SAMPLEFORMAT)) {
        // Entry 0 is null, so a sample format of 0 prints as "0 (0x0)".
        static constexpr const char* kNames[] = {nullptr,
                                                 "unsigned integer",
                                                 "signed integer",
                                                 "IEEE floating point",
                                                 "void",
                                                 "complex signed integer",
                                                 "complex IEEE floating point"};
        std::fprintf(fd, "  Sample Format: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_sampleformat), td.td_sampleformat);
    }
    if (set(FIELD_COMPRESSION)) {
        std::fprintf(fd, "  Compression Scheme: ");
        // The name comes from the codec registry looked up by scheme number. A scheme with no
        // registered codec prints numerically.
        const TIFFCodecEntry* c = TIFFFindCODEC(td.td_compression);
        PrintNamedValue(fd, c ? c->name : nullptr, td.td_compression);
    }
    if (set(FIELD_PHOTOMETRIC)) {
        std::fprintf(fd, "  Photometric Interpretation: ");
        PrintNamedValue(fd, PrintPhotometricName(td.td_photometric), td.td_photometric);
    }
    // The extra-samples line is skipped when the count is zero or the array is absent, even if the
    // set bit is on.
    if (set(FIELD_EXTRASAMPLES) && td.td_extrasamples > 0 && td.td_sampleinfo)
        PrintExtraSamples(fd, td);
    if (set(FIELD_INKNAMES)) PrintInkNames(fd, td);
    if (set(FIELD_NUMBEROFINKS))
        std::fprintf(fd, "  NumberOfInks: %d\n", static_cast<int>(td.td_numberofinks));
    if (set(FIELD_THRESHHOLDING)) {
        static constexpr const char* kNames[] = {nullptr, "bilevel art scan",
                                                 "halftone or dithered scan", "error diffused"};
        std::fprintf(fd, "  Thresholding: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_threshholding), td.td_threshholding);
    }
    if (set(FIELD_FILLORDER)) {
        static constexpr const char* kNames[] = {nullptr, "msb-to-lsb", "lsb-to-msb"};
        std::fprintf(fd, "  FillOrder: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_fillorder), td.td_fillorder);
    }
    if (set(FIELD_YCBCRSUBSAMPLING))
        std::fprintf(fd, "  YCbCr Subsampling: %u, %u\n",
                     static_cast<unsigned>(td.td_ycbcrsubsampling[0]),
                     static_cast<unsigned>(td.td_ycbcrsubsampling[1]));
    if (set(FIELD_YCBCRPOSITIONING)) {
        static constexpr const char* kNames[] = {nullptr, "centered", "cosited"};
        std::fprintf(fd, "  YCbCr Positioning: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_ycbcrpositioning), td.td_ycbcrpositioning);
    }
    if (set(FIELD_HALFTONEHINTS))
        std::fprintf(fd, "  Halftone Hints: light %u dark %u\n",
                     static_cast<unsigned>(td.td_halftonehints[0]),
                     static_cast<unsigned>(td.td_halftonehints[1]));
    if (set(FIELD_ORIENTATION)) {
        // Entry 0 already reads as the numeric fallback, so every orientation from 0 to 8 comes
        // from the table.
        static constexpr const char* kNames[] = {"0 (0x0)",
                                                 "row 0 top, col 0 lhs",
                                                 "row 0 top, col 0 rhs",
                                                 "row 0 bottom, col 0 rhs",
                                                 "row 0 bottom, col 0 lhs",
                                                 "row 0 lhs, col 0 top",
                                                 "row 0 rhs, col 0 top",
                                                 "row 0 rhs, col 0 bottom",
                                                 "row 0 lhs, col 0 bottom"};
        std::fprintf(fd, "  Orientation: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_orientation), td.td_orientation);
    }
    if (set(FIELD_SAMPLESPERPIXEL))
        std::fprintf(fd, "  Samples/Pixel: %x\n", static_cast<unsigned>(td.td_samplesperpixel));
    if (set(FIELD_ROWSPERSTRIP)) {
        std::fprintf(fd, "  Rows/Strip: ");
        // UINT32_MAX is shown as "(infinite)" rather than as a row count.
        if (td.td_rowsperstrip == UINT32_MAX)
            std::fprintf(fd, "(infinite)\n");
        else
            std::fprintf(fd, "%" PRIu32 "\n", td.td_rowsperstrip);
    }
    if (set(FIELD_MINSAMPLEVALUE))
        std::fprintf(fd, "  Min Sample Value: %u\n", static_cast<unsigned>(td.td_minsamplevalue));
    if (set(FIELD_MAXSAMPLEVALUE))
        std::fprintf(fd, "  Max Sample Value: %u\n", static_cast<unsigned>(td.td_maxsamplevalue));
    if (set(FIELD_SMINSAMPLEVALUE))
        PrintSampleValues(fd, "  SMin Sample Value:", tif, td.td_sminsamplevalue);
    if (set(FIELD_SMAXSAMPLEVALUE))
        PrintSampleValues(fd, "  SMax Sample Value:", tif, td.td_smaxsamplevalue);
    if (set(FIELD_PLANARCONFIG)) {
        static constexpr const char* kNames[] = {nullptr, "single image plane",
                                                 "separate image planes"};
        std::fprintf(fd, "  Planar Configuration: ");
        PrintNamedValue(fd, PrintNameOf(kNames, td.td_planarconfig), td.td_planarconfig);
    }
    if (set(FIELD_PAGENUMBER))
        std::fprintf(fd, "  Page Number: %u-%u\n", static_cast<unsigned>(td.td_pagenumber[0]),
                     static_cast<unsigned>(td.td_pagenumber[1]));
    if (set(FIELD_COLORMAP)) PrintColormap(fd, td, flags);
    // The array is read as six values, printed as three rows. Row i shows elements 2i and 2i+1.
    if (set(FIELD_REFBLACKWHITE) && td.td_refblackwhite) {
        std::fprintf(fd, "  Reference Black/White:\n");
        for (size_t i = 0; i < 3; ++i)
            std::fprintf(fd, "    %2d: %5g %5g\n", static_cast<int>(i),
                         static_cast<double>(td.td_refblackwhite[2 * i]),
                         static_cast<double>(td.td_refblackwhite[2 * i + 1]));
    }
    if (set(FIELD_TRANSFERFUNCTION)) PrintTransferFunction(fd, td, flags);
    // Only td_subifdcount offsets are printed, and the line is skipped when the offsets array is
    // null.
    if (set(FIELD_SUBIFD) && td.td_subifdoffsets) {
        std::fprintf(fd, "  SubIFD Offsets:");
        for (uint16_t i = 0; i < td.td_subifdcount; ++i)
            std::fprintf(fd, " %5" PRIu64, td.td_subifdoffsets[i]);
        std::fprintf(fd, "\n");
    }
}

}  // namespace

extern "C" void TIFFPrintDirectory(TIFF* tif, FILE* fd, long flags) {
    // A null handle or stream prints nothing at all.
    if (!tif || !fd) return;
    // The directory offset is printed in hex and in decimal.
    std::fprintf(fd, "TIFF Directory at offset 0x%" PRIx64 " (%" PRIu64 ")\n",
                 static_cast<uint64_t>(tif->tif_diroff), static_cast<uint64_t>(tif->tif_diroff));
    PrintStandardFields(tif, fd, flags);
    // Custom values follow the standard fields, each on its own line in tag-list order.
    quarvel::PrintCustomValues(tif, fd);
    // A codec may hang its own printer on the handle; its lines come after the custom values.
    if (tif->tif_tagmethods.printdir) tif->tif_tagmethods.printdir(tif, fd, flags);
    // Strip listing needs both the caller's TIFFPRINT_STRIPS flag and strip offsets in the
    // directory. The heading says "Tiles" for tiled files.
    if ((flags & TIFFPRINT_STRIPS) && TIFFFieldSet(tif, FIELD_STRIPOFFSETS)) {
        const TIFFDir& td = tif->tif_dir;
        std::fprintf(fd, "  %" PRIu32 " %s:\n", td.td_nstrips,
                     (tif->tif_flags & TIFF_TILED) ? "Tiles" : "Strips");
        // Each strip or tile prints its index, offset and byte count, as in "      0: [     8,
        // 1024]".
        for (uint32_t s = 0; s < td.td_nstrips; ++s)
            std::fprintf(fd, "    %3" PRIu32 ": [%8" PRIu64 ", %8" PRIu64 "]\n", s,
                         TIFFGetStrileOffset(tif, s), TIFFGetStrileByteCount(tif, s));
    }
}
