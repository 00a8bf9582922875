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
#include "core/owned_buffer.h"
#include "data/image_data.h"
#include "directory/dir_read.h"
#include "directory/dir_write.h"
#include "directory/entry_writers.h"

using namespace quarvel::entry_write;

namespace {

// Module name passed to the failure and warning messages of TIFFWriteDirectorySec and the helpers
// it calls.
constexpr char kSecModule[] = "TIFFWriteDirectorySec";

// Byte size of an IFD holding n entries in this file's format. It is used both to place the
// out-of-line data behind the IFD and as the size of the buffer WriteIfd fills with count, entries
// and link.
uint64_t IfdSize(const TIFF* tif, uint64_t n) {
    return isBigTIFF(tif) ? quarvel::BigIfdSize(n) : quarvel::ClassicIfdSize(n);
}

// The end of the file rounded up to even, where a new directory goes; false
// when the seek procedure fails.
[[nodiscard]] bool EvenEndOfFile(TIFF* tif, uint64_t* off) {
    // An end offset at or above INT64_MAX is taken as a failed seek, so it is never rounded and
    // used as a directory offset.
    const toff end = quarvel::SeekFile(tif, 0, SEEK_END);
    if (end >= static_cast<toff>(INT64_MAX)) return false;
    *off = RoundUpEven(end);
    return true;
}

// ---- The tag steps ----

[[nodiscard]] int WriteNamedTags(TIFF* tif, DirWrite& w) {
    // Each step below emits only when its field bit is set. Any writer failure returns 0 at once,
    // and the caller gives up the whole directory write.
    TIFFDir& td = tif->tif_dir;
    const auto set = [&](uint16_t bit) { return TIFFFieldSet(tif, bit); };
    // Both dimensions hang on one field bit, so they are written as a pair. In both passes this
    // function must call the same writers in the same order, because out-of-line offsets are
    // handed out in emission order.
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

    // Tags that each hold one SHORT. The pointers point into td, so each pass reads the values
    // current at that moment.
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
    // The table order is the emission order of these six tags, and so the order of any data they
    // place behind the IFD.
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

    // The same count and offset arrays are written under the tile tags or the strip tags,
    // depending on how the image is organised.
    const bool tiled = isTiled(tif);
    // The tag is left out, even with its bit set, unless an array is held or strile writing is
    // deferred.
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
    // If TIFFGetFieldDefaulted fails, count stays 0 and kinds stays null, and the writer is called
    // with those values.
    if (set(FIELD_EXTRASAMPLES) && td.td_extrasamples != 0) {
        uint16_t count = 0;
        const uint16_t* kinds = nullptr;
        (void)TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds);
        if (!TIFFWriteDirectoryTagShortArray(tif, w, TIFFTAG_EXTRASAMPLES, count, kinds)) return 0;
    }
    if (set(FIELD_SAMPLEFORMAT) &&
        !TIFFWriteDirectoryTagShortPerSample(tif, w, TIFFTAG_SAMPLEFORMAT, td.td_sampleformat))
        return 0;
    // The signed minimum and maximum arrays always take td_samplesperpixel as their count.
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
    // The six reference values are passed with an element size of sizeof(float).
    if (set(FIELD_REFBLACKWHITE) &&
        !TIFFWriteDirectoryTagCheckedRationalArray(tif, w, TIFFTAG_REFERENCEBLACKWHITE, 6,
                                                   td.td_refblackwhite, sizeof(float)))
        return 0;
    if (set(FIELD_TRANSFERFUNCTION) && !TIFFWriteDirectoryTagTransferfunction(tif, w)) return 0;
    // The length passed is the stored td_inknameslen, not a length measured from the text.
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
[[nodiscard]] int WriteCodecTags(TIFF* tif, DirWrite& w) {
    // Scans every registered field but keeps only those whose bit lies in [FIELD_CODEC,
    // FIELD_LAST] and is set for this directory.
    for (size_t i = 0; i < tif->tif_nfields; ++i) {
        const TIFFField* fip = tif->tif_fields[i];
        if (fip->field_bit < FIELD_CODEC || fip->field_bit > FIELD_LAST ||
            !TIFFFieldSet(tif, fip->field_bit))
            continue;
        // Only the low 16 bits of the field tag go into the entry.
        const auto tag = static_cast<uint16_t>(fip->field_tag);
        int r = 1;
        switch (fip->set_get_field_type) {
            // The count includes the terminating NUL (strlen + 1). A failed get or a null string
            // leaves r at 1, so the tag is skipped without error.
            case TIFF_SETGET_ASCII: {
                const char* text = nullptr;
                if (TIFFGetField(tif, fip->field_tag, &text) && text)
                    r = TIFFWriteDirectoryTagAscii(
                        tif, w, tag, static_cast<uint32_t>(std::strlen(text) + 1), text);
                break;
            }
            // In this case and the next, a failed get leaves r at 1, and the tag is skipped rather
            // than failing the write.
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
            // A null data pointer is written as an empty array, whatever count was returned.
            case TIFF_SETGET_COUNT32_UINT8: {
                uint32_t count = 0;
                void* data = nullptr;
                if (TIFFGetField(tif, fip->field_tag, &count, &data))
                    r = TIFFWriteDirectoryTagUndefinedArray(tif, w, tag, data ? count : 0, data);
                break;
            }
            // An unsupported set/get kind fails the whole write. This already happens in the
            // counting pass, before any link is written.
            default:
                return quarvel::fail(tif, kSecModule, "Cannot write tag %u (%s)",
                                     static_cast<unsigned>(fip->field_tag),
                                     quarvel::FieldNameOr(fip, "unknown"));
        }
        if (!r) return 0;
    }
    return 1;
}

// Custom values, in stored order, by the data type of their definition.
[[nodiscard]] int WriteCustomTags(TIFF* tif, DirWrite& w) {
    // Custom values are emitted in the order they are stored in td_customvalues.
    const TIFFDir& td = tif->tif_dir;
    for (int k = 0; k < td.td_customvaluecount; ++k) {
        const TIFFTagValue& tv = td.td_customvalues[k];
        const TIFFField* fip = tv.info;
        // Entries without field info are skipped, as are tags above 0xFFFF.
        if (!fip || fip->field_tag > 0xFFFF) continue;  // pseudo-tags never reach a file
        const auto tag = static_cast<uint16_t>(fip->field_tag);
        // A missing value or a count of zero or less is written as an entry with count 0.
        const uint32_t count = tv.value && tv.count > 0 ? static_cast<uint32_t>(tv.count) : 0;
        const void* v = tv.value;
        // Values take the size of their set/get kind, except a pair of SHORTs,
        // whose size is that of the whole pair: its two values lie packed.
        const auto stride = fip->set_get_field_type == TIFF_SETGET_UINT16_PAIR
                                ? sizeof(uint16_t)
                                : static_cast<size_t>(std::max(TIFFFieldSetGetSize(fip), 1));
        int r = 1;
        // The writer is chosen by the field's on-file type. The stride says how far apart the
        // values lie in the held array.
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
            // Signed and unsigned rationals share this path. The set/get size decides which writer
            // reads the held values.
            case TIFF_RATIONAL:
            case TIFF_SRATIONAL: {
                const bool is_signed = fip->field_type == TIFF_SRATIONAL;
                const int size = TIFFFieldSetGetSize(fip);
                // A set/get size of 8 selects the DoubleArray writers, called with an element size
                // of 8.
                if (size == 8) {
                    r = is_signed ? TIFFWriteDirectoryTagCheckedSrationalDoubleArray(tif, w, tag,
                                                                                     count, v, 8)
                                  : TIFFWriteDirectoryTagCheckedRationalDoubleArray(tif, w, tag,
                                                                                    count, v, 8);
                    break;
                }
                // w.dir is null only in the counting pass, so this message appears once per write.
                // The write then carries on with the plain rational writers.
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

// A non-image (custom) directory gets only its custom values. An image directory gets the named
// tags, then the codec tags, then the custom values. TIFFWriteDirectorySec compares the entry
// counts of the two passes to check that both produced the same entries.
[[nodiscard]] int WriteTags(TIFF* tif, DirWrite& w, bool isimage) {
    if (isimage && (!WriteNamedTags(tif, w) || !WriteCodecTags(tif, w))) return 0;
    return WriteCustomTags(tif, w);
}

// ---- Linking ----

// Places a new directory at the end of the file and links it: into the
// next SubIFD slot, into the header, or behind the last IFD of the main
// chain.
int TIFFLinkDirectory(TIFF* tif) {
    static const char module[] = "TIFFLinkDirectory";
    // Sets tif_diroff to the even end of the file, which is where the new IFD will be written.
    if (!EvenEndOfFile(tif, &tif->tif_diroff))
        return quarvel::fail(tif, module, "Error seeking to end of file");
    // Refused before the link is written: a link to a directory that cannot
    // be written would corrupt the chain.
    if (!isBigTIFF(tif) && (tif->tif_diroff > 0xFFFFFFFFu ||
                            tif->tif_dir.td_dirspace_write > 0xFFFFFFFFu - tif->tif_diroff))
        return quarvel::fail(tif, module, "Maximum TIFF file size exceeded");

    // A SubIFD child goes into its parent's next slot. Each slot is 4 or 8 bytes wide, so the slot
    // position moves on by that width until no slots are left. The main chain and its count are
    // left untouched.
    if (tif->tif_flags & TIFF_INSUBIFD) {
        if (!quarvel::WriteOffsetAt(tif, tif->tif_subifdlinkoff, tif->tif_diroff))
            return quarvel::fail(tif, module, "Error writing SubIFD directory link");
        --tif->tif_subifdsleft;
        if (tif->tif_subifdsleft) tif->tif_subifdlinkoff += isBigTIFF(tif) ? 8 : 4;
        return 1;
    }

    // There is no first directory yet, so the new one is pointed to from the header, where the
    // offset sits at byte 4 (classic) or 8 (BigTIFF). tif_lastdirlinkoff is cleared because the
    // new IFD's link position is only known once WriteIfd has run.
    if (quarvel::FirstDirOffset(tif) == 0) {
        if (isBigTIFF(tif))
            tif->tif_header.big.tiff_diroff = tif->tif_diroff;
        else
            tif->tif_header.classic.tiff_diroff = static_cast<uint32_t>(tif->tif_diroff);
        tif->tif_lastdiroff = tif->tif_diroff;
        tif->tif_lastdirlinkoff = 0;
        if (!quarvel::WriteOffsetAt(tif, isBigTIFF(tif) ? 8 : 4, tif->tif_diroff))
            return quarvel::fail(tif, tif->tif_name, "Error writing TIFF header");
        if (!tif->tif_dir.td_ondisk) tif->tif_curdircount = 0;
        return 1;
    }

    // count holds one more than the number of the directory at off. With three directories
    // numbered 0 to 2, the walk ends at directory 2 with count 3, which is the new directory's
    // number. When the last directory's number is known, the walk starts there instead of at the
    // first one.
    uint64_t off = quarvel::FirstDirOffset(tif);
    uint32_t count = 1;
    uint32_t number = 0;
    if (tif->tif_lastdiroff != 0 && _TIFFDirNumberOfOffset(tif, tif->tif_lastdiroff, &number)) {
        off = tif->tif_lastdiroff;
        count = number + 1;
    }
    // A looping chain never ends: give up after the most directories a chain
    // may hold.
    for (uint32_t steps = 0;; ++steps) {
        // The walk is capped at quarvel::kMaxDirectories steps.
        if (steps >= quarvel::kMaxDirectories)
            return quarvel::fail(tif, module, "Cannot handle more than %u TIFF directories",
                                 quarvel::kMaxDirectories);
        uint64_t next = 0;
        uint64_t linkpos = 0;
        // tif_lastdirlinkoff is non-zero only when WriteIfd wrote that IFD with a zero link. next
        // then stays 0 and nothing is read.
        if (off == tif->tif_lastdiroff && tif->tif_lastdirlinkoff != 0)
            linkpos = tif->tif_lastdirlinkoff;  // written here, so its link is known to be 0
        else if (!quarvel::ReadIfdCountAndLink(tif, off, &next, &linkpos, module))
            return 0;
        // A zero link marks the end of the chain. The new directory's offset goes into that link,
        // and the new directory becomes the last one.
        if (next == 0) {
            if (!quarvel::WriteOffsetAt(tif, linkpos, tif->tif_diroff))
                return quarvel::fail(tif, module, "Error writing directory link");
            tif->tif_lastdiroff = tif->tif_diroff;
            tif->tif_lastdirlinkoff = 0;
            break;
        }
        off = next;
        ++count;
    }
    // The number found by the walk is kept only for a directory that is not yet on disk.
    if (!tif->tif_dir.td_ondisk && !(tif->tif_flags & TIFF_INSUBIFD)) tif->tif_curdircount = count;
    return 1;
}

// Finishes the image data of the directory before it is written.
[[nodiscard]] int FinishImageData(TIFF* tif) {
    // The flag is cleared before the call, so post-encoding runs at most once even when it fails.
    if (tif->tif_flags & TIFF_NEEDPOSTENCODE) {
        tif->tif_flags &= ~TIFF_NEEDPOSTENCODE;
        if (!tif->tif_postencode(tif))
            return quarvel::fail(tif, kSecModule, "Error post-encoding before directory write");
    }
    // The codec is closed before the flush, so that bytes it produces on closing still reach the
    // file.
    tif->tif_codecclose(tif);
    // The codec's close may have produced bytes.
    if (tif->tif_rawleft > 0 && (tif->tif_flags & TIFF_HASWRITTEN) && !_TIFFFlushRawData(tif))
        return quarvel::fail(tif, kSecModule, "Error flushing data before directory write");
    // All raw-buffer state is reset together, so later code sees neither a stale pointer nor a
    // stale fill level.
    if ((tif->tif_flags & TIFF_OWNRAWBUF) && tif->tif_rawdata) {
        _TIFFfreeExt(tif, tif->tif_rawdata);
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_rawdataoff = 0;
        tif->tif_rawdataloaded = 0;
        tif->tif_rawpos = nullptr;
        tif->tif_rawleft = 0;
    }
    // Clears the written and buffer-ready state, so the next image starts its data writing afresh.
    tif->tif_flags &= ~(TIFF_HASWRITTEN | TIFF_WRITEBUFREADY);
    return 1;
}

// Builds the IFD in memory and writes it at tif_diroff in one call.  A
// custom directory ends its own chain: after it was read, tif_nextdiroff
// still holds the main chain's next offset, which must not become its link.
[[nodiscard]] int WriteIfd(TIFF* tif, const DirWrite& w, bool isimage) {
    const bool big = isBigTIFF(tif);
    const uint64_t size = IfdSize(tif, w.n);
    quarvel::ScratchBuffer buf(tif);
    if (!buf.allocate(size)) return quarvel::fail(tif, kSecModule, "Out of memory");
    // Each entry holds tag, type and count in file byte order, then a value field of 4 bytes
    // (classic) or 8 bytes (BigTIFF). That gives 12 or 20 bytes per entry, the same layout the
    // SubIFD slot arithmetic in TIFFWriteDirectorySec relies on.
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
            // The value field is copied as it stands: the writing pass has already put it in file
            // form.
            std::memcpy(p + 12, e.de_value.raw, 8);
            p += quarvel::kBigEntrySize;
        } else {
            PutFileOrder<uint32_t>(tif, p + 4, static_cast<uint32_t>(e.de_count));
            std::memcpy(p + 8, e.de_value.raw, 4);
            p += quarvel::kClassicEntrySize;
        }
    }
    // The link occupies the last 4 or 8 bytes of the block.
    const uint64_t link = isimage ? tif->tif_nextdiroff : 0;
    if (big)
        PutFileOrder<uint64_t>(tif, p, link);
    else
        PutFileOrder<uint32_t>(tif, p, static_cast<uint32_t>(link));
    // The whole IFD goes out in one seek and one write, at the offset chosen during placement.
    if (!_TIFFSeekChecked(tif, tif->tif_diroff))
        return quarvel::fail(tif, kSecModule, "IO error writing directory at seek to offset");
    if (!quarvel::WriteOK(tif, buf.data(), static_cast<tmsize>(size)))
        return quarvel::fail(tif, kSecModule, "IO error writing directory");
    // When this is the last IFD of the chain and its link is zero, the position of that link is
    // remembered. TIFFLinkDirectory can then append the next directory without reading this one
    // back. A non-zero link clears the record.
    if (tif->tif_diroff == tif->tif_lastdiroff)
        tif->tif_lastdirlinkoff =
            tif->tif_nextdiroff == 0 ? tif->tif_diroff + size - (big ? 8 : 4) : 0;
    return 1;
}

}  // namespace

namespace quarvel {

// Reads an IFD's entry count, works out where its link lies, and reads the link. For a classic IFD
// at 1000 with 10 entries of 12 bytes, the link lies at 1000 + 2 + 120 = 1122.
int ReadIfdCountAndLink(TIFF* tif, uint64_t off, uint64_t* next, uint64_t* linkpos,
                        const char* module) {
    if (isBigTIFF(tif)) {
        uint64_t count = 0;
        if (!_TIFFSeekChecked(tif, off) || !quarvel::ReadOK(tif, &count, 8))
            return quarvel::fail(tif, module, "Error fetching directory count");
        if (Swabbed(tif)) TIFFSwabLong8(&count);
        // The BigTIFF count is capped at 65535 before it is multiplied, so the link position
        // cannot wrap.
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

// Writes an offset in the file's width and byte order. In a classic file only the low 32 bits are
// written. value is a by-value parameter, so swapping it leaves the caller's copy unchanged.
[[nodiscard]] bool WriteOffsetAt(TIFF* tif, uint64_t pos, uint64_t value) {
    if (!_TIFFSeekChecked(tif, pos)) return false;
    if (isBigTIFF(tif)) {
        if (Swabbed(tif)) TIFFSwabLong8(&value);
        return quarvel::WriteOK(tif, &value, 8);
    }
    auto v32 = static_cast<uint32_t>(value);
    if (Swabbed(tif)) TIFFSwabLong(&v32);
    return quarvel::WriteOK(tif, &v32, 4);
}

// Returns the size of one tile or one strip, whichever way the image is organised.
uint64_t StrileSizeForByteCounts(TIFF* tif) {
    return isTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
}

}  // namespace quarvel

int TIFFWriteDirectorySec(TIFF* tif, int isimage, int imagedone, uint64_t* pdiroff) {
    // A read-only file reports success without writing anything.
    if (tif->tif_mode == O_RDONLY) return 1;
    TIFFDir& td = tif->tif_dir;

    (void)_TIFFLoadStrileArrays(tif, 1);

    // Pending image data is flushed first. Placement puts the IFD at the end of the file, so bytes
    // flushed later could overlap it.
    if (imagedone && !FinishImageData(tif)) return 0;

    // Only a warning: the directory is still written with this compression value.
    if (TIFFFieldSet(tif, FIELD_COMPRESSION) && td.td_compression == COMPRESSION_DEFLATE)
        TIFFWarningExtR(
            tif, kSecModule,
            "Creating TIFF with legacy Deflate codec identifier, COMPRESSION_ADOBE_DEFLATE "
            "is more widely supported");

    // Counting pass.
    DirWrite w{nullptr, 0, 0};
    // The counting pass adds its out-of-line bytes to td_dirspace_write, so the total must start
    // from zero. The IFD's own size is added afterwards.
    td.td_dirspace_write = 0;
    if (!WriteTags(tif, w, isimage != 0)) return 0;
    const uint32_t n = w.n;
    // A classic IFD holds at most 65535 entries.
    if (!isBigTIFF(tif) && n > 0xFFFF)
        return quarvel::fail(tif, kSecModule, "Too many directory entries");
    const uint64_t ifdsize = IfdSize(tif, n);
    td.td_dirspace_write += ifdsize;
    // The entry array is allocated before placement. An out-of-memory failure therefore stops the
    // write before any link points at the new IFD.
    quarvel::OwnedBuffer<DirEntry> entries(tif);
    if (!entries.allocate_zeroed(n)) return quarvel::fail(tif, kSecModule, "Out of memory");

    // Placement.
    if (isimage) {
        // A zero offset marks a directory that has not been placed yet. It is placed at the end of
        // the file and linked into the chain there.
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

    // In a classic file the sum is cut to 32 bits, so passing 4 GiB makes it wrap below
    // tif_diroff. For example, 0xFFFFFF00 + 0x200 becomes 0x100, which is caught just below.
    uint64_t dataoff = tif->tif_diroff + ifdsize;
    if (!isBigTIFF(tif)) dataoff = static_cast<uint32_t>(dataoff);
    if (dataoff < tif->tif_diroff || dataoff < ifdsize)
        return quarvel::fail(tif, kSecModule, "Maximum TIFF file size exceeded");
    // Out-of-line values are placed from this offset onwards, in emission order.
    tif->tif_dirdataoff = RoundUpEven(dataoff);

    // Writing pass.
    w = DirWrite{entries.data(), 0, n};
    if (!WriteTags(tif, w, isimage != 0)) return 0;
    if (w.n != n) return quarvel::fail(tif, kSecModule, "Entry count changed between the passes");

    // A single SubIFD offset lies inline: its slot is the entry's value field.
    if (isimage && TIFFFieldSet(tif, FIELD_SUBIFD) && td.td_subifdcount == 1 &&
        tif->tif_subifdlinkoff == 0) {
        // i indexes w.dir, whose order WriteIfd keeps in the file. For example, with the SubIFD
        // entry at i = 3 and the IFD at 1000, the slot is 1000 + 2 + 36 + 8 = 1046 (classic) or
        // 1000 + 8 + 60 + 12 = 1080 (BigTIFF).
        uint32_t i = 0;
        while (i < w.n && w.dir[i].de_tag != TIFFTAG_SUBIFD) ++i;
        if (i == w.n) return quarvel::fail(tif, kSecModule, "Cannot find SubIFD tag");
        tif->tif_subifdlinkoff = isBigTIFF(tif) ? tif->tif_diroff + 8 + 20 * uint64_t{i} + 12
                                                : tif->tif_diroff + 2 + 12 * uint64_t{i} + 8;
    }

    if (!WriteIfd(tif, w, isimage != 0)) return 0;

    // Numbering applies only to an image directory written for the first time. A main-chain
    // directory, or a directory that itself has SubIFDs, takes the next number. A SubIFD child
    // without SubIFDs gets 0.
    if (isimage && !td.td_ondisk) {
        if (!(tif->tif_flags & TIFF_INSUBIFD) || TIFFFieldSet(tif, FIELD_SUBIFD)) {
            // The count is rebuilt from the file and the write still reports failure, even though
            // the IFD is already on disk.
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
    // Marked as on disk, so a later write of this directory is not numbered again.
    td.td_ondisk = 1;
    // SubIFD mode ends once the last child of the parent has been written.
    if (imagedone && (tif->tif_flags & TIFF_INSUBIFD) && tif->tif_subifdsleft == 0)
        tif->tif_flags &= ~TIFF_INSUBIFD;

    // A possible IFD loop is only reported. The write still succeeds.
    if (!_TIFFCheckDirNumberAndOffset(tif, tif->tif_curdir, tif->tif_diroff))
        TIFFErrorExtR(tif, kSecModule,
                      "Starting directory %u at offset 0x%lx (%lu) might cause an IFD loop",
                      tif->tif_curdir, static_cast<unsigned long>(tif->tif_diroff),
                      static_cast<unsigned long>(tif->tif_diroff));

    // A finished image frees its directory and starts an empty one. An unfinished directory
    // records the space it has just used, which a later rewrite compares against to decide whether
    // it has to move.
    if (imagedone) {
        TIFFFreeDirectory(tif);
        tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_DIRTYSTRILES);
        (void)TIFFCreateDirectory(tif);
    } else {
        td.td_dirspace_read = td.td_dirspace_write;
    }
    return 1;
}

// Writes the current directory as a finished image and does not report where it was placed.
extern "C" int TIFFWriteDirectory(TIFF* tif) { return TIFFWriteDirectorySec(tif, 1, 1, nullptr); }
