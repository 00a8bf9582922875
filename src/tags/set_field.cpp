// Setting the tags kept in TIFFDir members, with the per-tag rules.
//
// Every array the directory holds is a private copy made through the
// accounting allocator.  A set builds its new copies before touching the
// directory, so a set that fails leaves the directory as it was (apart from
// the documented cancellations of SamplesPerPixel and ExtraSamples).
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/handle.h"
#include "tags/dir_model.h"
#include "tags/tif_dir.h"

using namespace quarvel::dirmodel;

namespace {

// ColorMap and TransferFunction hold 2^BitsPerSample entries per array.
[[nodiscard]] bool DirEntriesPerBits(TIFF* tif, const TIFFField* fip, uint64_t& entries) {
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    // Values of 32 or more are refused before the shift. Below that, 1 << bits fits in 64 bits: 8
    // bits gives 256 entries per table and 16 bits gives 65536.
    if (bits >= 32) {
        return quarvel::fail(tif, kSetModule, "%s: BitsPerSample %u is too large for \"%s\" tag",
                             tif->tif_name, static_cast<unsigned>(bits), DirTagName(fip));
    }
    // The count comes from the BitsPerSample stored at set time, so BitsPerSample must be set
    // before ColorMap or TransferFunction. A later change cancels them in
    // DirBitsPerSampleChanging.
    entries = uint64_t{1} << bits;
    return true;
}

// Reads n uint16 array pointers and copies 2^BitsPerSample entries from each.
[[nodiscard]] bool DirCopyPerBitsArrays(TIFF* tif, const TIFFField* fip, va_list ap, int n,
                                        uint16_t* (&out)[3]) {
    const uint16_t* src[3] = {};
    // The pointers are pulled from the argument list before BitsPerSample is checked. n is 3 for
    // ColorMap, and 1 or 3 for TransferFunction.
    for (int i = 0; i < n; ++i) src[i] = va_arg(ap, const uint16_t*);
    uint64_t entries = 0;
    if (!DirEntriesPerBits(tif, fip, entries)) return false;
    // Every slot is nulled first, so slots at index n and beyond stay null and the caller can move
    // all three into the directory. With n == 1, the second and third TransferFunction curves are
    // stored as null.
    for (uint16_t*& o : out) o = nullptr;
    for (int i = 0; i < n; ++i) {
        // A null table pointer frees the copies made so far. A failing call therefore leaves no
        // partial copy behind and does not touch the directory.
        if (!src[i]) {
            for (int j = 0; j < i; ++j) DirFree(tif, out[j]);
            return DirNullValue(tif, fip);
        }
        // A failed copy also frees the earlier copies before returning false.
        if (!DirCopyArray(tif, fip, src[i], entries, out[i])) {
            for (int j = 0; j < i; ++j) DirFree(tif, out[j]);
            return false;
        }
    }
    return true;
}

// BitsPerSample is about to change to value: Colormap and TransferFunction
// hold 2^BitsPerSample entries per table, counted when they were set, so
// they no longer match (a larger value would make every later user read
// past their ends).
void DirBitsPerSampleChanging(TIFF* tif, uint16_t value) {
    TIFFDir& td = tif->tif_dir;
    // An unchanged value cancels nothing, so setting the current BitsPerSample again keeps both
    // tables.
    if (value == td.td_bitspersample) return;
    // Any of the three colormap pointers counts. All three are freed and the field bit is cleared,
    // so the tag reads as unset.
    if (td.td_colormap[0] || td.td_colormap[1] || td.td_colormap[2]) {
        TIFFWarningExtR(tif, kSetModule,
                        "BitsPerSample tag value is changing, but Colormap was set with a "
                        "different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_COLORMAP);
        for (uint16_t*& table : td.td_colormap) DirFree(tif, table);
    }
    // Only slot 0 is tested, because every TransferFunction set in this file fills slot 0:
    // DirCopyPerBitsArrays fails on a null first pointer.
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
    // The caller runs this only when the count really changes. SMin/SMaxSampleValue hold one
    // double per sample of the old count, so they are dropped rather than resized.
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

// The count and every sample type are checked before anything is copied, so a rejected call
// changes nothing. On success the sample info array is replaced, and a single TransferFunction is
// cancelled if the new colour-channel count needs three curves.
[[nodiscard]] int DirSetExtraSamples(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t count = DirLow16(va_arg(ap, int));
    // The count cannot exceed SamplesPerPixel, so ExtraSamples has to follow SamplesPerPixel. With
    // SamplesPerPixel 3, a count of 4 is refused.
    if (count > td.td_samplesperpixel) return DirBadValue(tif, fip, count);
    const uint16_t* values = va_arg(ap, const uint16_t*);
    // A zero count may come with a null values pointer.
    if (count > 0 && !values) return DirBadValue(tif, fip, count);
    for (uint16_t i = 0; i < count; ++i) {
        // 999 stands for unassociated alpha in files of some writers.
        if (values[i] > EXTRASAMPLE_UNASSALPHA && values[i] != 999)
            return DirBadValue(tif, fip, count);
    }
    uint16_t* info = nullptr;
    // The copy is made before the directory changes, so a failed allocation keeps the old sample
    // info.
    if (!DirCopyArray(tif, fip, values, count, info)) return 0;
    // 999 is rewritten only in the copy; the caller's const array is only read.
    for (uint16_t i = 0; i < count; ++i)
        if (info[i] == 999) info[i] = EXTRASAMPLE_UNASSALPHA;

    // Example: SamplesPerPixel 4 with old ExtraSamples 3 gives one colour channel and one curve. A
    // new count of 1 gives 3 colour channels, which would need three curves, so the curve is
    // cancelled.
    if (td.td_transferfunction[0] && td.td_samplesperpixel - count >= 2 &&
        td.td_samplesperpixel - td.td_extrasamples <= 1) {
        TIFFWarningExtR(tif, "setExtraSamples",
                        "ExtraSamples tag value is changing, but TransferFunction was read with a "
                        "different value. Canceling it");
        TIFFClrFieldBit(tif, FIELD_TRANSFERFUNCTION);
        DirFreeTransferFunction(tif);
    }
    // The old array is freed only after the new one exists. The pointer and the count are updated
    // together.
    _TIFFfreeExt(tif, td.td_sampleinfo);
    td.td_sampleinfo = info;
    td.td_extrasamples = count;
    return 1;
}

// The number of zero-terminated names filling exactly len bytes, or 0 after
// reporting.
uint16_t DirCountInkNames(TIFF* tif, uint16_t len, const char* names) {
    uint16_t n = 0;
    // A zero length or a null pointer skips the scan and is reported with n 0.
    if (len > 0 && names) {
        const char* cp = names;
        const char* const end = names + len;
        // Each pass skips one name and its terminator, and the buffer must end exactly on a
        // terminator. Example: len 6 with "ab\0cd\0" counts 2 and returns at the end. len 5 with
        // "ab\0cd" breaks with n 1 and is reported.
        for (;;) {
            while (cp < end && *cp != '\0') ++cp;
            if (cp >= end) break;
            ++cp;
            ++n;
            if (cp == end) return n;
        }
    }
    // The returned 0 is also the failure signal, since a valid buffer holds at least one name.
    return quarvel::failWith(
        uint16_t{0}, tif, "TIFFSetField",
        "%s: Invalid InkNames value; no null at given buffer end location %u, after %u ink",
        tif->tif_name, static_cast<unsigned>(len), static_cast<unsigned>(n));
}

[[nodiscard]] int DirSetInkNames(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t len = DirLow16(va_arg(ap, int));
    const char* names = va_arg(ap, const char*);
    // Counting runs before copying, so malformed names leave the old InkNames in place.
    const uint16_t ninks = DirCountInkNames(tif, len, names);
    if (ninks == 0) return 0;
    char* copy = nullptr;
    // len bytes are copied, final terminator included.
    if (!DirCopyArray(tif, fip, names, len, copy)) return 0;
    _TIFFfreeExt(tif, td.td_inknames);
    td.td_inknames = copy;
    td.td_inknameslen = len;
    // A NumberOfInks set earlier that disagrees is overwritten by the counted value and reported,
    // and the set still succeeds.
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
        // Without NumberOfInks, the count is stored and its field bit set here. A later
        // NumberOfInks set must then match it.
        td.td_numberofinks = ninks;
        TIFFSetFieldBit(tif, FIELD_NUMBEROFINKS);
    }
    // A mismatch with SamplesPerPixel is only reported; neither value changes.
    if (TIFFFieldSet(tif, FIELD_SAMPLESPERPIXEL) && td.td_numberofinks != td.td_samplesperpixel) {
        TIFFErrorExtR(tif, kSetModule,
                      "Warning %s; Tag %s:\n  Value %u of NumberOfInks is different from the "
                      "SamplesPerPixel value %u",
                      tif->tif_name, DirTagName(fip), static_cast<unsigned>(td.td_numberofinks),
                      static_cast<unsigned>(td.td_samplesperpixel));
    }
    return 1;
}

[[nodiscard]] int DirSetNumberOfInks(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    // Once InkNames is set, the ink count follows the names. Only the same value is accepted, and
    // it returns 1 without changing anything.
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
    // Without InkNames, any value is stored. A later InkNames set replaces it with its own count.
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

[[nodiscard]] int DirSetCompression(TIFF* tif, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    // Setting the current scheme again returns early and keeps the codec state. A real change
    // first cleans up the old codec and clears TIFF_CODERREADY, so the new codec is set up again
    // before use. Cleanup only happens when a compression was set before.
    if (TIFFFieldSet(tif, FIELD_COMPRESSION)) {
        if (td.td_compression == value) return 1;
        tif->tif_codeccleanup(tif);
        tif->tif_flags &= ~TIFF_CODERREADY;
    }
    // The codec framework installs the codec's slots and merges its tags.
    const int status = TIFFSetCompressionScheme(tif, value);
    // td_compression changes only on success. A failed scheme keeps the stored value, although the
    // old codec has already been cleaned up.
    if (status) td.td_compression = value;
    return status;
}

// Picks the byte swap run after decoding from BitsPerSample, and only when the file's byte order
// needs swapping (TIFF_SWAB). Widths not listed keep the current routine. 128-bit samples are
// swapped as 64-bit units.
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

// Accepts SAMPLEFORMAT_UINT through SAMPLEFORMAT_COMPLEXIEEEFP, then narrows the post-decode swap
// for complex samples.
[[nodiscard]] int DirSetSampleFormat(TIFF* tif, const TIFFField* fip, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    const uint16_t value = DirLow16(va_arg(ap, int));
    if (value < SAMPLEFORMAT_UINT || value > SAMPLEFORMAT_COMPLEXIEEEFP)
        return DirBadValue(tif, fip, value);
    td.td_sampleformat = value;
    // Complex samples swap each half on its own.
    if (value == SAMPLEFORMAT_COMPLEXINT && td.td_bitspersample == 32 &&
        tif->tif_postdecode == _TIFFPostDecodeSwab32) {
        // Example: 32-bit complex integers are two 16-bit halves, so the 32-bit swap becomes a
        // 16-bit one. The check reads the routine chosen by an earlier BitsPerSample set. Setting
        // BitsPerSample afterwards runs DirChoosePostDecode again and replaces it.
        tif->tif_postdecode = _TIFFPostDecodeSwab16;
    } else if ((value == SAMPLEFORMAT_COMPLEXINT || value == SAMPLEFORMAT_COMPLEXIEEEFP) &&
               td.td_bitspersample == 64 && tif->tif_postdecode == _TIFFPostDecodeSwab64) {
        tif->tif_postdecode = _TIFFPostDecodeSwab32;
    }
    return 1;
}

// SMin/SMaxSampleValue hold SamplesPerPixel doubles. With TIFF_PERSAMPLE the caller passes an
// array; otherwise it passes one double, which is repeated. Example: 3 samples and 0.5 give {0.5,
// 0.5, 0.5}.
[[nodiscard]] int DirSetSampleValues(TIFF* tif, const TIFFField* fip, va_list ap, double*& member) {
    const uint16_t n = tif->tif_dir.td_samplesperpixel;
    double* copy = nullptr;
    if (tif->tif_flags & TIFF_PERSAMPLE) {
        if (!DirCopyArray(tif, fip, va_arg(ap, const double*), n, copy)) return 0;
    } else {
        const double value = va_arg(ap, double);
        // With SamplesPerPixel 0, nothing is allocated and the member ends up null.
        if (n > 0) {
            copy = static_cast<double*>(_TIFFCheckMalloc(tif, n, sizeof(double), DirTagName(fip)));
            if (!copy) return 0;
            std::fill(copy, copy + n, value);
        }
    }
    // The old array is freed only after the new one is ready.
    _TIFFfreeExt(tif, member);
    member = copy;
    return 1;
}

}  // namespace

namespace quarvel::dirmodel {

// Tags kept in TIFFDir members.
int DirSetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap) {
    // Each case returns 1 on success, and the caller then sets the tag's field bit and
    // TIFF_DIRTYDIR. Cases here don't set their own bit.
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
            // This must run before the store, because it compares against the old BitsPerSample to
            // decide whether ColorMap and TransferFunction are cancelled.
            DirBitsPerSampleChanging(tif, value);
            td.td_bitspersample = value;
            // This runs after the store, so the swap routine matches the new width.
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
            // Zero is refused. An unchanged value skips the cancellations.
            if (v == 0) return DirBadValue(tif, fip, v);
            if (v != td.td_samplesperpixel) DirSamplesPerPixelChanging(tif, v);
            td.td_samplesperpixel = v;
            return 1;
        }
        case TIFFTAG_ROWSPERSTRIP: {
            const uint32_t v = va_arg(ap, uint32_t);
            if (v == 0) return DirBadValue(tif, fip, v);
            td.td_rowsperstrip = v;
            // Until tile dimensions are set, strips act as tiles of full image width by
            // RowsPerStrip rows, using ImageWidth as it is now. Example: width 1000 and 64 rows
            // give 1000 x 64 tiles.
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
            // Tile sizes must be multiples of 16. When opened read-only, another size only warns;
            // in every other mode it is refused.
            if (v % 16 != 0) {
                if (tif->tif_mode != O_RDONLY) return DirBadValue(tif, fip, v);
                TIFFWarningExtR(tif, tif->tif_name,
                                width ? "Nonstandard tile width %u, convert file"
                                      : "Nonstandard tile length %u, convert file",
                                v);
            }
            (width ? td.td_tilewidth : td.td_tilelength) = v;
            // Setting either dimension marks the handle as tiled.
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
            // NaN and negative values are refused. Other values are clamped to the float range.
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
            // Each of these tags is two 16-bit values, read in order into a two-element member.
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
            // All three copies are built before the old tables are freed, so a failure keeps the
            // old ColorMap.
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
            // Exactly six floats are copied from the caller's pointer.
            if (!DirCopyArray(tif, fip, src, 6, copy)) return 0;
            _TIFFfreeExt(tif, td.td_refblackwhite);
            td.td_refblackwhite = copy;
            return 1;
        }
        case TIFFTAG_EXTRASAMPLES:
            return DirSetExtraSamples(tif, fip, ap);
        case TIFFTAG_MATTEING: {
            const uint16_t v = DirLow16(va_arg(ap, int));
            // Zero drops all extra samples, not only alpha.
            if (v == 0) {
                td.td_extrasamples = 0;
                DirFree(tif, td.td_sampleinfo);
                return 1;
            }
            // A nonzero value replaces any ExtraSamples with one associated-alpha sample.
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
            // The DataType value is the table index: 0 to 3 map to void, int, uint and IEEE float.
            static constexpr uint16_t kFormatOfDataType[] = {
                SAMPLEFORMAT_VOID, SAMPLEFORMAT_INT, SAMPLEFORMAT_UINT, SAMPLEFORMAT_IEEEFP};
            if (v > 3) return DirBadValue(tif, fip, v);
            td.td_sampleformat = kFormatOfDataType[v];
            return 1;
        }
        case TIFFTAG_SUBIFD: {
            // Setting SubIFD is refused while inside a SubIFD.
            if (tif->tif_flags & TIFF_INSUBIFD)
                return quarvel::fail(tif, kSetModule, "%s: Sorry, cannot nest SubIFDs",
                                     tif->tif_name);
            const uint16_t count = DirLow16(va_arg(ap, int));
            const uint64_t* offsets = va_arg(ap, const uint64_t*);
            // A null list with a nonzero count is refused.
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
            // Only 1 sets TIFF_PERSAMPLE; any other value clears it. The flag decides how
            // DirSetSampleValues reads its argument.
            if (DirLow16(va_arg(ap, int)) == 1)
                tif->tif_flags |= TIFF_PERSAMPLE;
            else
                tif->tif_flags &= ~TIFF_PERSAMPLE;
            return 1;
        default:
            break;
    }
    // Tags without a case end here and always fail. FIELD_IGNORE tags get a different message from
    // tags a codec was meant to handle.
    if (fip->field_bit == FIELD_IGNORE) {
        return quarvel::fail(tif, kSetModule, "%s: Ignored %stag \"%s\" (not supported by quarvel)",
                             tif->tif_name, DirPseudoPrefix(tag), DirTagName(fip));
    }
    return quarvel::fail(tif, kSetModule, "%s: Invalid %stag \"%s\" (not supported by codec)",
                         tif->tif_name, DirPseudoPrefix(tag), DirTagName(fip));
}

}  // namespace quarvel::dirmodel

// Sets one tag. It looks the field up for any type, sends custom fields to DirSetCustom and the
// rest to DirSetStandard, and on success records the tag as set.
int _TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    // An unknown tag returns 0 before any argument is read.
    if (!fip) return 0;
    const int status = fip->field_bit == FIELD_CUSTOM ? DirSetCustom(tif, fip, ap)
                                                      : DirSetStandard(tif, fip, tag, ap);
    if (status) {
        // The field bit comes from the field found by tag. TIFF_DIRTYDIR marks the directory as
        // changed.
        if (const TIFFField* set = TIFFFieldWithTag(tif, tag)) DirSetBit(tif, set->field_bit);
        tif->tif_flags |= TIFF_DIRTYDIR;
    }
    return status;
}
