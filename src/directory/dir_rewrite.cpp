// Writing a directory again: rewriting it at the end of the file,
// checkpointing it while its image is still being written, deferred strip
// and tile arrays, and patching single entries in place.
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "directory/dir_write.h"

namespace {

// Module names passed to quarvel::fail; _TIFFRewriteField reports under the TIFFResetField name.
constexpr char kRewriteModule[] = "TIFFRewriteDirectory";
constexpr char kResetModule[] = "TIFFResetField";

// When set, every number read from or written to the file below is byte-swapped, because the
// file's byte order differs from the host's.
bool Swabbed(const TIFF* tif) { return (tif->tif_flags & TIFF_SWAB) != 0; }

// An entry left by deferred strip-array writing: a tag with type, count and
// value all 0.
bool IsPlaceholder(const DirEntry& e) {
    // Requiring a nonzero tag keeps a wholly zeroed entry from counting as a placeholder.
    return e.de_tag != 0 && e.de_type == 0 && e.de_count == 0 && e.de_value.toff_long8 == 0;
}

// Strip and tile forms are both accepted, so callers work for either layout.
bool IsOffsetsTag(uint16_t tag) {
    return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS;
}
bool IsByteCountsTag(uint16_t tag) {
    return tag == TIFFTAG_STRIPBYTECOUNTS || tag == TIFFTAG_TILEBYTECOUNTS;
}

// Removes the directory at old from the main chain.  found tells whether it
// was on the chain at all (a SubIFD or custom directory is not).
[[nodiscard]] int UnlinkFromMainChain(TIFF* tif, uint64_t old, bool* found) {
    *found = false;
    // The first directory is linked from the header, so unlinking it means clearing the header's
    // offset.
    if (quarvel::FirstDirOffset(tif) == old) {
        if (isBigTIFF(tif))
            tif->tif_header.big.tiff_diroff = 0;
        else
            tif->tif_header.classic.tiff_diroff = 0;
        tif->tif_diroff = 0;
        // The header's first-IFD offset sits at byte 4 in Classic TIFF (after byte order and
        // magic) and at byte 8 in BigTIFF.
        if (!quarvel::WriteOffsetAt(tif, isBigTIFF(tif) ? 8 : 4, 0))
            return quarvel::fail(tif, tif->tif_name, "Error updating TIFF header");
        *found = true;
        return 1;
    }
    // A Classic link holds only 32 bits, so no link could equal such an offset; this is reported
    // as a failure rather than walking the chain.
    if (!isBigTIFF(tif) && old > 0xFFFFFFFFu)
        return quarvel::fail(tif, kRewriteModule,
                             "tif->tif_diroff exceeds 32 bit range allowed for Classic TIFF");
    // Each step reads one IFD's count and next link; linkpos is where that link lies in the file,
    // so a match can be zeroed there.
    uint64_t off = quarvel::FirstDirOffset(tif);
    // A looping chain would be walked forever: stop after the most
    // directories a chain may hold.
    for (uint32_t steps = 0; off != 0 && steps < quarvel::kMaxDirectories; ++steps) {
        uint64_t next = 0;
        uint64_t linkpos = 0;
        if (!quarvel::ReadIfdCountAndLink(tif, off, &next, &linkpos, kRewriteModule)) return 0;
        // The predecessor's link is set to 0, so the chain now ends at the predecessor.
        if (next == old) {
            if (!quarvel::WriteOffsetAt(tif, linkpos, 0))
                return quarvel::fail(tif, kRewriteModule, "Error writing directory link");
            tif->tif_diroff = 0;
            tif->tif_lastdiroff = 0;  // linking walks the whole chain again
            *found = true;
            return 1;
        }
        off = next;
    }
    // Reaching the chain's end or the step limit without a match is not an error: found stays
    // false.
    return 1;
}

}  // namespace

namespace quarvel {

// Unlinks the written directory from wherever it is linked, drops its old offset from the
// directory list and writes it again through TIFFWriteDirectorySec, which receives pdiroff;
// from_writer makes an off-chain directory a failure instead.
int RewriteDirectory(TIFF* tif, bool imagedone, uint64_t* pdiroff, bool from_writer) {
    // A directory never written has nothing to unlink, so it is written as a new one.
    if (tif->tif_diroff == 0) return TIFFWriteDirectory(tif);
    const uint64_t old = tif->tif_diroff;
    bool found = false;
    // A read or write failure while unlinking stops before anything new is written.
    if (!UnlinkFromMainChain(tif, old, &found)) return 0;
    if (!found) {
        // Not on the main chain: nothing links to it that this code could
        // redirect.  It can only be written where it is, when it fits.
        if (from_writer)
            return quarvel::fail(
                tif, kRewriteModule,
                "Directory at offset %lu is not in the main chain and does not fit "
                "in its old space",
                static_cast<unsigned long>(old));
        return TIFFWriteDirectorySec(tif, 1, imagedone ? 1 : 0, pdiroff);
    }
    (void)_TIFFRemoveEntryFromDirectoryListByOffset(tif, old);
    return TIFFWriteDirectorySec(tif, 1, imagedone ? 1 : 0, pdiroff);
}

}  // namespace quarvel

extern "C" {

// Called with the image done, no offset wanted and not from the writer, so a directory off the
// main chain is written rather than refused.
int TIFFRewriteDirectory(TIFF* tif) { return quarvel::RewriteDirectory(tif, true, nullptr, false); }

// Writes the current directory with the image marked not done, so writing of image data can go on
// afterwards.
int TIFFCheckpointDirectory(TIFF* tif) {
    // Deferred arrays are loaded first: setting up fresh ones would lose them.
    (void)_TIFFLoadStrileArrays(tif, 1);
    // A directory with no offsets array gets one set up first; a failure here is ignored and the
    // write below is still attempted.
    if (!tif->tif_dir.td_stripoffset) (void)TIFFSetupStrips(tif);
    const int r = TIFFWriteDirectorySec(tif, 1, 0, nullptr);
    // Further image data goes behind the checkpointed directory.
    TIFFSetWriteOffset(tif, quarvel::SeekFile(tif, 0, SEEK_END));
    return r;
}

// Only marks the directory; it must happen before the directory is first written, while tif_diroff
// is still 0.
int TIFFDeferStrileArrayWriting(TIFF* tif) {
    if (tif->tif_mode == O_RDONLY)
        return quarvel::fail(tif, tif->tif_name, "File opened in read-only mode");
    if (tif->tif_diroff != 0)
        return quarvel::fail(tif, "TIFFDeferStrileArrayWriting",
                             "Directory has already been written");
    tif->tif_dir.td_deferstrilewrite = 1;
    return 1;
}

// Patches the offsets and byte counts into a directory already on disk, passing both as LONG8 so
// _TIFFRewriteField narrows them to the type it chooses for each entry.
int TIFFForceStrileArrayWriting(TIFF* tif) {
    static const char module[] = "TIFFForceStrileArrayWriting";
    TIFFDir& td = tif->tif_dir;
    if (tif->tif_mode == O_RDONLY)
        return quarvel::fail(tif, tif->tif_name, "File opened in read-only mode");
    if (tif->tif_diroff == 0)
        return quarvel::fail(tif, module, "Directory has not yet been written");
    if (tif->tif_flags & TIFF_DIRTYDIR)
        return quarvel::fail(tif, module,
                             "Directory has changes other than the strile arrays. "
                             "TIFFRewriteDirectory() should be called instead");
    // Strile arrays that are not dirty must still be the placeholders left by deferred writing, or
    // this call is out of order.
    if (!(tif->tif_flags & TIFF_DIRTYSTRILES)) {
        if (!IsPlaceholder(td.td_stripoffset_dirent) || !IsPlaceholder(td.td_stripbytecount_dirent))
            return quarvel::fail(tif, module,
                                 "Function not called together with TIFFDeferStrileArrayWriting()");
        if (!td.td_stripoffset && !TIFFSetupStrips(tif)) return 0;
    }
    if (!td.td_stripoffset || !td.td_stripbytecount)
        return quarvel::fail(tif, module, "No strip or tile arrays to write");
    const bool tiled = isTiled(tif);
    // Offsets are written before byte counts; if the second write fails, 0 is returned with the
    // offsets already patched and the flags left set.
    if (_TIFFRewriteField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, TIFF_LONG8,
                          td.td_nstrips, td.td_stripoffset) &&
        _TIFFRewriteField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG8,
                          td.td_nstrips, td.td_stripbytecount)) {
        tif->tif_flags &= ~(TIFF_DIRTYSTRILES | TIFF_HASWRITTEN);
        return 1;
    }
    return 0;
}

// Finds the tag's entry by reading the on-disk IFD entry by entry, decodes it, picks the type to
// write, converts and swaps the values, then either overwrites the old values in place or rewrites
// the entry.
int _TIFFRewriteField(TIFF* tif, uint16_t tag, TIFFDataType in_datatype, tmsize count, void* data) {
    const bool big = isBigTIFF(tif);
    const char* name = tif->tif_name;
    if (isMapped(tif))
        return quarvel::fail(tif, kResetModule,
                             "Memory mapped files not currently supported for this operation.");
    if (tif->tif_diroff == 0)
        return quarvel::fail(tif, kResetModule,
                             "Attempt to reset field on directory not already on disk.");
    const int inwidth = quarvel::DataWidth(in_datatype);
    // Counts must be non-negative, data must be given when count is positive, and Classic counts
    // must fit the entry's 32-bit count field.
    if (count < 0 || (count > 0 && !data) || (!big && static_cast<uint64_t>(count) > 0xFFFFFFFFu))
        return quarvel::fail(tif, kResetModule, "%s: Invalid value count %ld for tag %u.", name,
                             static_cast<long>(count), static_cast<unsigned>(tag));

    // Find the entry.
    if (!_TIFFSeekChecked(tif, tif->tif_diroff))
        return quarvel::fail(tif, kResetModule, "%s: Seek error accessing TIFF directory", name);
    uint64_t dircount = 0;
    if (big) {
        uint64_t c = 0;
        if (!quarvel::ReadOK(tif, &c, 8))
            return quarvel::fail(tif, kResetModule, "%s: Can not read TIFF directory count", name);
        if (Swabbed(tif)) TIFFSwabLong8(&c);
        dircount = static_cast<uint16_t>(c);
    } else {
        uint16_t c = 0;
        if (!quarvel::ReadOK(tif, &c, 2))
            return quarvel::fail(tif, kResetModule, "%s: Can not read TIFF directory count", name);
        if (Swabbed(tif)) TIFFSwabShort(&c);
        dircount = c;
    }
    const uint64_t entrysize = big ? quarvel::kBigEntrySize : quarvel::kClassicEntrySize;
    // pos follows entry i; the break comes before the increment, so after the loop it is the
    // matched entry's position, e.g. Classic entry 3 at tif_diroff + 2 + 3 * 12.
    uint64_t pos = tif->tif_diroff + (big ? 8 : 2);
    // Sized for a 20-byte BigTIFF entry; Classic entries use the first 12 bytes.
    uint8_t raw[20];
    bool found = false;
    for (uint64_t i = 0; i < dircount; ++i, pos += entrysize) {
        if (!quarvel::ReadOK(tif, raw, static_cast<tmsize>(entrysize)))
            return quarvel::fail(tif, kResetModule, "%s: Can not read TIFF directory entry.", name);
        uint16_t etag = 0;
        std::memcpy(&etag, raw, 2);
        if (Swabbed(tif)) TIFFSwabShort(&etag);
        if (etag == tag) {
            found = true;
            break;
        }
    }
    if (!found)
        return quarvel::fail(tif, kResetModule, "%s: Could not find tag %u.", name,
                             static_cast<unsigned>(tag));

    // Decode it.
    uint16_t etype = 0;
    // Type is at byte 2; Classic count and value are 4 bytes each at 4 and 8, BigTIFF ones 8 bytes
    // each at 4 and 12.
    std::memcpy(&etype, raw + 2, 2);
    if (Swabbed(tif)) TIFFSwabShort(&etype);
    uint64_t ecount = 0;
    uint64_t evalue = 0;
    if (big) {
        std::memcpy(&ecount, raw + 4, 8);
        std::memcpy(&evalue, raw + 12, 8);
        if (Swabbed(tif)) {
            TIFFSwabLong8(&ecount);
            TIFFSwabLong8(&evalue);
        }
    } else {
        uint32_t c32 = 0;
        uint32_t v32 = 0;
        std::memcpy(&c32, raw + 4, 4);
        std::memcpy(&v32, raw + 8, 4);
        if (Swabbed(tif)) {
            TIFFSwabLong(&c32);
            TIFFSwabLong(&v32);
        }
        ecount = c32;
        evalue = v32;
    }

    // A placeholder gets the type the writer would have chosen.
    if (etype == 0 && ecount == 0 && evalue == 0) {
        if (IsOffsetsTag(tag)) {
            etype = big ? TIFF_LONG8 : TIFF_LONG;
        } else if (IsByteCountsTag(tag) && count > 1) {
            etype = quarvel::StrileByteCountsMayExceed(tif, 0xFFFFFFFFu) ? TIFF_LONG8
                    : quarvel::StrileByteCountsMayExceed(tif, 0xFFFF)    ? TIFF_LONG
                                                                         : TIFF_SHORT;
        } else {
            etype = TIFF_LONG8;
        }
    }

    // The type written.
    uint16_t outtype = static_cast<uint16_t>(in_datatype);
    // Classic TIFF has no 8-byte integer types, so LONG8 becomes LONG, or SHORT when the entry
    // already is SHORT; BigTIFF keeps an existing narrower compatible type.
    if (!big) {
        if (in_datatype == TIFF_LONG8)
            outtype = etype == TIFF_SHORT ? TIFF_SHORT : TIFF_LONG;
        else if (in_datatype == TIFF_SLONG8)
            outtype = TIFF_SLONG;
        else if (in_datatype == TIFF_IFD8)
            outtype = TIFF_IFD;
    } else {
        if (in_datatype == TIFF_LONG8 &&
            (etype == TIFF_SHORT || etype == TIFF_LONG || etype == TIFF_LONG8))
            outtype = etype;
        else if (in_datatype == TIFF_SLONG8 && etype == TIFF_SLONG)
            outtype = TIFF_SLONG;
        else if (in_datatype == TIFF_IFD8 && etype == TIFF_IFD)
            outtype = TIFF_IFD;
    }
    const int outwidth = quarvel::DataWidth(outtype);
    // Apart from identity, only the four narrowings listed are handled; DataWidth gives 0 for an
    // unknown type.
    if (inwidth == 0 || outwidth == 0 ||
        (outtype != in_datatype && !((in_datatype == TIFF_SLONG8 && outtype == TIFF_SLONG) ||
                                     (in_datatype == TIFF_LONG8 && outtype == TIFF_LONG) ||
                                     (in_datatype == TIFF_IFD8 && outtype == TIFF_IFD) ||
                                     (in_datatype == TIFF_LONG8 && outtype == TIFF_SHORT))))
        return quarvel::fail(tif, kResetModule, "Unhandled type conversion.");

    // Convert into the file's type and byte order.
    const uint64_t len = static_cast<uint64_t>(count) * static_cast<uint64_t>(outwidth);
    // len is the byte size on disk, e.g. 1000 values narrowed to LONG give 4000 bytes.
    if (len > quarvel::kMaxTagDataBytes)
        return quarvel::fail(tif, "TIFFWriteDirectoryTagData",
                             "quarvel does not allow writing more than 2147483647 bytes in a tag");
    uint8_t* buf = nullptr;
    if (count > 0) {
        buf = static_cast<uint8_t*>(_TIFFCheckMalloc(tif, count, outwidth, "for field buffer."));
        if (!buf) return 0;
    }
    // Frees buf on every return below, including the range failures inside the conversion loop.
    struct BufferOwner {
        TIFF* tif;
        uint8_t* p;
        ~BufferOwner() { _TIFFfreeExt(tif, p); }
    } owner{tif, buf};
    const auto* in = static_cast<const uint8_t*>(data);
    for (tmsize i = 0; i < count; ++i) {
        const uint8_t* src = in + i * inwidth;
        uint8_t* dst = buf + i * outwidth;
        // Nothing has been written to the file yet, so a value out of range fails the call without
        // touching the file.
        if (outtype == in_datatype) {
            std::memcpy(dst, src, static_cast<size_t>(outwidth));
        } else if (outwidth == 4) {
            if (in_datatype == TIFF_SLONG8) {
                int64_t v = 0;
                std::memcpy(&v, src, 8);
                if (v < INT32_MIN || v > INT32_MAX)
                    return quarvel::fail(tif, kResetModule,
                                         "Value exceeds 32bit range of output type.");
                const auto v32 = static_cast<int32_t>(v);
                std::memcpy(dst, &v32, 4);
            } else {
                uint64_t v = 0;
                std::memcpy(&v, src, 8);
                if (v > 0xFFFFFFFFu)
                    return quarvel::fail(tif, kResetModule,
                                         "Value exceeds 32bit range of output type.");
                const auto v32 = static_cast<uint32_t>(v);
                std::memcpy(dst, &v32, 4);
            }
        } else {
            uint64_t v = 0;
            std::memcpy(&v, src, 8);
            if (v > 0xFFFF)
                return quarvel::fail(tif, kResetModule,
                                     "Value exceeds 16bit range of output type.");
            const auto v16 = static_cast<uint16_t>(v);
            std::memcpy(dst, &v16, 2);
        }
    }
    // Values are in host order until here; swapping happens after narrowing, at the output width.
    if (Swabbed(tif) && count > 0) {
        if (outwidth == 2) {
            TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(buf), count);
        } else if (outwidth == 4 || outtype == TIFF_RATIONAL || outtype == TIFF_SRATIONAL) {
            // A rational is two 32-bit numbers.
            TIFFSwabArrayOfLong(reinterpret_cast<uint32_t*>(buf), static_cast<tmsize>(len / 4));
        } else if (outwidth == 8) {
            TIFFSwabArrayOfLong8(reinterpret_cast<uint64_t*>(buf), count);
        }
    }

    // Values that fit the 4- or 8-byte value field sit inline in the entry: e.g. two SHORTs fit
    // inline in Classic, while two LONGs (8 bytes) go out of line in Classic but fit inline in
    // BigTIFF.
    const uint64_t fieldsize = big ? 8 : 4;
    const uint64_t valuepos = pos + (big ? 12 : 8);
    const bool inline_values = len <= fieldsize;

    // The in-memory strip entries get the written type and count, so they no longer count as
    // placeholders.
    if (IsOffsetsTag(tag) && IsPlaceholder(tif->tif_dir.td_stripoffset_dirent)) {
        tif->tif_dir.td_stripoffset_dirent.de_type = outtype;
        tif->tif_dir.td_stripoffset_dirent.de_count = static_cast<uint64_t>(count);
    } else if (IsByteCountsTag(tag) && IsPlaceholder(tif->tif_dir.td_stripbytecount_dirent)) {
        tif->tif_dir.td_stripbytecount_dirent.de_type = outtype;
        tif->tif_dir.td_stripbytecount_dirent.de_count = static_cast<uint64_t>(count);
    }

    // The placeholder case lands here only when count is 0, since its ecount is 0; otherwise it
    // takes the new-entry path.
    if (ecount == static_cast<uint64_t>(count) && etype == outtype) {
        // Same shape: the values are written over the old ones.
        if (len == 0) return 1;
        if (!_TIFFSeekChecked(tif, inline_values ? valuepos : evalue))
            return quarvel::fail(tif, kResetModule, "%s: Seek error accessing TIFF directory",
                                 name);
        if (!quarvel::WriteOK(tif, buf, static_cast<tmsize>(len)))
            return quarvel::fail(tif, kResetModule, "Error writing directory link");
        return 1;
    }

    // A new entry: out-of-line values go to the end of the file.
    uint8_t field[8] = {};
    // Old out-of-line values of a replaced entry stay where they are in the file; inline values
    // are zero-padded to the field width.
    if (inline_values) {
        if (len > 0) std::memcpy(field, buf, len);
    } else {
        const toff end = quarvel::SeekFile(tif, 0, SEEK_END);
        // In Classic TIFF the new values must end within 32 bits, the width of the offset field
        // that will point at them.
        if (end >= static_cast<toff>(INT64_MAX) ||
            (!big && (end > 0xFFFFFFFFu || len > 0xFFFFFFFFu - end)))
            return quarvel::fail(tif, kResetModule, "Maximum TIFF file size exceeded");
        // SeekFile to the end leaves the file position there, so this write appends the values.
        if (!quarvel::WriteOK(tif, buf, static_cast<tmsize>(len)))
            return quarvel::fail(tif, kResetModule, "Error writing directory link");
        if (big) {
            uint64_t v = end;
            if (Swabbed(tif)) TIFFSwabLong8(&v);
            std::memcpy(field, &v, 8);
        } else {
            auto v = static_cast<uint32_t>(end);
            if (Swabbed(tif)) TIFFSwabLong(&v);
            std::memcpy(field, &v, 4);
        }
    }
    // The tag bytes in raw are kept; type, count and value field are rebuilt in the file's byte
    // order and the whole entry is written back at pos.
    uint16_t t16 = outtype;
    if (Swabbed(tif)) TIFFSwabShort(&t16);
    std::memcpy(raw + 2, &t16, 2);
    if (big) {
        auto c = static_cast<uint64_t>(count);
        if (Swabbed(tif)) TIFFSwabLong8(&c);
        std::memcpy(raw + 4, &c, 8);
        std::memcpy(raw + 12, field, 8);
    } else {
        auto c = static_cast<uint32_t>(count);
        if (Swabbed(tif)) TIFFSwabLong(&c);
        std::memcpy(raw + 4, &c, 4);
        std::memcpy(raw + 8, field, 4);
    }
    if (!_TIFFSeekChecked(tif, pos))
        return quarvel::fail(tif, kResetModule, "%s: Seek error accessing TIFF directory", name);
    if (!quarvel::WriteOK(tif, raw, static_cast<tmsize>(entrysize)))
        return quarvel::fail(tif, kResetModule, "%s: Can not write TIFF directory entry.", name);
    return 1;
}

}  // extern "C"
