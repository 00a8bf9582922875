// The in-memory directory: the gate of TIFFSetField and TIFFGetField (which
// hands each tag to the tag methods), the reset to defaults, release, and new
// directories.  The default tag methods are in set_field.cpp and
// get_field.cpp, custom values in custom_values.cpp.
#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "tags/dir_model.h"
#include "tags/strile_tree.h"
#include "tags/tag_defaults.h"
#include "tags/tif_dir.h"

using namespace quarvel::dirmodel;

// Registers the core tag table, zeroes the whole directory and writes each default value, then
// installs the default tag procedures. The memset drops any pointers the directory still holds
// without freeing them, so callers release the directory first, as TIFFCreateDirectory does
// through TIFFFreeDirectory.
int TIFFSetupDefaultDirectory(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    _TIFFSetupFields(tif, _TIFFGetCoreFields());
    std::memset(&td, 0, sizeof td);
    td.td_imagedepth = 1;
    td.td_tiledepth = 1;
    td.td_bitspersample = 1;
    td.td_sampleformat = SAMPLEFORMAT_UINT;
    td.td_compression = COMPRESSION_NONE;
    td.td_threshholding = THRESHHOLD_BILEVEL;
    td.td_fillorder = FILLORDER_MSB2LSB;
    td.td_orientation = ORIENTATION_TOPLEFT;
    td.td_samplesperpixel = 1;
    td.td_rowsperstrip = 0xFFFFFFFFu;
    td.td_maxsamplevalue = 1;
    td.td_resolutionunit = RESUNIT_INCH;
    td.td_planarconfig = PLANARCONFIG_CONTIG;
    td.td_ycbcrsubsampling[0] = 2;
    td.td_ycbcrsubsampling[1] = 2;
    td.td_ycbcrpositioning = YCBCRPOSITION_CENTERED;
    tif->tif_postdecode = _TIFFPostDecodeNone;
    tif->tif_lastfield = nullptr;
    // The tag procedures go back to the defaults before the Compression set below, so the codec it
    // installs chains over _TIFFVSetField and _TIFFVGetField rather than over the previous codec's
    // procedures; the print procedure starts null.
    tif->tif_tagmethods = TIFFTagMethods{_TIFFVSetField, _TIFFVGetField, nullptr};

    // Application tables merged into the previous directory; their tags come
    // back through the tag extender.
    quarvel::FreeMergedFieldTables(tif);

    // Application tags come back here, before Compression installs a codec.
    quarvel::CallTagExtender(tif);

    (void)TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Defaults are not a change to the file.
    tif->tif_flags &= ~(TIFF_DIRTYDIR | TIFF_TILED);
    // Always reports success: the result of the Compression set is discarded.
    return 1;
}

extern "C" {

// The variadic arguments are read by the tag procedure according to the tag's definition, so
// callers must pass the types that definition expects.
int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVSetField(tif, tag, ap);
    va_end(ap);
    return status;
}

// Looks the tag up with any data type. An unknown tag fails with a message, and so does a tag
// without field_changeable once the handle has written data. Anything else goes through the
// installed vsetfield, so a codec sees its own tags before the default procedure stores the rest.
int TIFFVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "TIFFSetField";
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip)
        return quarvel::fail(tif, module, "%s: Unknown %stag %u", tif->tif_name,
                             DirPseudoPrefix(tag), tag);
    // ImageLength is exempt from the changeable check and may still be set after data has been
    // written.
    if ((tif->tif_flags & TIFF_HASWRITTEN) && tag != TIFFTAG_IMAGELENGTH && !fip->field_changeable)
        return quarvel::fail(tif, module, "%s: Cannot modify tag \"%s\" while writing",
                             tif->tif_name, DirTagName(fip));
    return tif->tif_tagmethods.vsetfield(tif, tag, ap);
}

int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
    va_list ap;
    va_start(ap, tag);
    const int status = TIFFVGetField(tif, tag, ap);
    va_end(ap);
    return status;
}

// Returns 0 for an unknown tag. It also returns 0 for a tag of 0xFFFF or below whose field bit is
// clear, so an unset value is never delivered. Tags above 0xFFFF skip the bit test and reach the
// installed vgetfield directly.
int TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) return 0;
    // Pseudo-tags have no field bit of their own: their codec answers.
    if (tag <= 0xFFFF && !DirFieldIsSet(tif, fip->field_bit)) return 0;
    return tif->tif_tagmethods.vgetfield(tif, tag, ap);
}

// Finds the definition with TIFFFieldWithTag. For a standard field it only clears the field bit
// and leaves the stored value in place. For a custom field it frees that entry's value and shifts
// the later entries down one place, so the array stays contiguous: with three entries and at 0,
// two entries move. The array is not shrunk.
int TIFFUnsetField(TIFF* tif, uint32_t tag) {
    const TIFFField* fip = TIFFFieldWithTag(tif, tag);
    if (!fip) return 0;
    TIFFDir& td = tif->tif_dir;
    if (fip->field_bit != FIELD_CUSTOM) {
        DirClrBit(tif, fip->field_bit);
    } else {
        const int at = DirFindCustom(td, tag);
        if (at >= 0) {
            _TIFFfreeExt(tif, td.td_customvalues[at].value);
            std::memmove(
                td.td_customvalues + at, td.td_customvalues + at + 1,
                static_cast<size_t>(td.td_customvaluecount - at - 1) * sizeof(TIFFTagValue));
            --td.td_customvaluecount;
        }
    }
    // The directory is marked dirty even when a custom tag was absent and nothing was removed.
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

int TIFFGetTagListCount(TIFF* tif) { return tif->tif_dir.td_customvaluecount; }

uint32_t TIFFGetTagListEntry(TIFF* tif, int index) {
    const TIFFDir& td = tif->tif_dir;
    // Out-of-range indexes, negative ones included, answer with all bits set rather than failing.
    // The list covers only the custom values, in storage order.
    if (index < 0 || index >= td.td_customvaluecount) return 0xFFFFFFFFu;
    return td.td_customvalues[index].info->field_tag;
}

// Returns the handle's own table, so a codec can save the current procedures and replace them in
// place.
TIFFTagMethods* TIFFAccessTagMethods(TIFF* tif) { return &tif->tif_tagmethods; }

void TIFFFreeDirectory(TIFF* tif) {
    TIFFDir& td = tif->tif_dir;
    // The codec cleanup runs before any directory array is freed.
    if (tif->tif_codeccleanup) tif->tif_codeccleanup(tif);
    // Clearing the set bits first means no getter reports a value whose storage is about to be
    // freed.
    std::memset(td.td_fieldsset, 0, sizeof td.td_fieldsset);
    DirFree(tif, td.td_sminsamplevalue);
    DirFree(tif, td.td_smaxsamplevalue);
    // Each colormap table is freed in turn.
    for (uint16_t*& table : td.td_colormap) DirFree(tif, table);
    DirFree(tif, td.td_sampleinfo);
    DirFree(tif, td.td_subifdoffsets);
    DirFree(tif, td.td_inknames);
    DirFree(tif, td.td_refblackwhite);
    DirFreeTransferFunction(tif);
    DirFree(tif, td.td_stripoffset);
    DirFree(tif, td.td_stripbytecount);
    quarvel::FreeLazyStriles(tif);
    // Each custom value is freed before the array that holds the pointers to them.
    for (int i = 0; i < td.td_customvaluecount; ++i) _TIFFfreeExt(tif, td.td_customvalues[i].value);
    DirFree(tif, td.td_customvalues);
    td.td_customvaluecount = 0;
    std::memset(&td.td_stripoffset_dirent, 0, sizeof td.td_stripoffset_dirent);
    std::memset(&td.td_stripbytecount_dirent, 0, sizeof td.td_stripbytecount_dirent);
    td.td_dirspace_write = 0;
    td.td_dirspace_read = 0;
    DirFree(tif, td.td_dirblocks);
    td.td_ndirblocks = 0;
    // Scalar fields and tag procedures are left as they are; TIFFSetupDefaultDirectory resets
    // them.
    td.td_ondisk = 0;
}

// Frees the current directory, fills in the defaults and clears the file positions, so the next
// write starts a new directory. The row becomes all ones and the strip becomes kNoStrile, so no
// row or strip is current. The return value is always 0.
int TIFFCreateDirectory(TIFF* tif) {
    TIFFFreeDirectory(tif);
    TIFFSetupDefaultDirectory(tif);
    tif->tif_diroff = 0;
    tif->tif_nextdiroff = 0;
    tif->tif_curoff = 0;
    tif->tif_row = 0xFFFFFFFFu;
    tif->tif_curstrip = quarvel::kNoStrile;
    tif->tif_dir.td_ondisk = 0;
    return 0;
}

}  // extern "C"
