// Getting the tags kept in TIFFDir members.
#include <algorithm>
#include <cstdint>

#include "core/handle.h"
#include "tags/dir_model.h"
#include "tags/tif_dir.h"

using namespace quarvel::dirmodel;

namespace quarvel::dirmodel {

// Copies one standard directory value into the caller's out-pointers. The caller must pass them in
// the order and with the types that the matching case pulls from ap. fip is used only to name the
// tag when the tag has no case here.
int DirGetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap) {
    TIFFDir& td = tif->tif_dir;
    switch (tag) {
        // Each scalar case takes exactly one pointer from ap. The caller's variable must have the
        // width the case writes: uint32_t, uint16_t or float, depending on the tag.
        case TIFFTAG_SUBFILETYPE:
            *va_arg(ap, uint32_t*) = td.td_subfiletype;
            return 1;
        case TIFFTAG_IMAGEWIDTH:
            *va_arg(ap, uint32_t*) = td.td_imagewidth;
            return 1;
        case TIFFTAG_IMAGELENGTH:
            *va_arg(ap, uint32_t*) = td.td_imagelength;
            return 1;
        case TIFFTAG_ROWSPERSTRIP:
            *va_arg(ap, uint32_t*) = td.td_rowsperstrip;
            return 1;
        case TIFFTAG_TILEWIDTH:
            *va_arg(ap, uint32_t*) = td.td_tilewidth;
            return 1;
        case TIFFTAG_TILELENGTH:
            *va_arg(ap, uint32_t*) = td.td_tilelength;
            return 1;
        case TIFFTAG_IMAGEDEPTH:
            *va_arg(ap, uint32_t*) = td.td_imagedepth;
            return 1;
        case TIFFTAG_TILEDEPTH:
            *va_arg(ap, uint32_t*) = td.td_tiledepth;
            return 1;
        case TIFFTAG_BITSPERSAMPLE:
            *va_arg(ap, uint16_t*) = td.td_bitspersample;
            return 1;
        case TIFFTAG_COMPRESSION:
            *va_arg(ap, uint16_t*) = td.td_compression;
            return 1;
        case TIFFTAG_PHOTOMETRIC:
            *va_arg(ap, uint16_t*) = td.td_photometric;
            return 1;
        case TIFFTAG_THRESHHOLDING:
            *va_arg(ap, uint16_t*) = td.td_threshholding;
            return 1;
        case TIFFTAG_FILLORDER:
            *va_arg(ap, uint16_t*) = td.td_fillorder;
            return 1;
        case TIFFTAG_ORIENTATION:
            *va_arg(ap, uint16_t*) = td.td_orientation;
            return 1;
        case TIFFTAG_SAMPLESPERPIXEL:
            *va_arg(ap, uint16_t*) = td.td_samplesperpixel;
            return 1;
        case TIFFTAG_MINSAMPLEVALUE:
            *va_arg(ap, uint16_t*) = td.td_minsamplevalue;
            return 1;
        case TIFFTAG_MAXSAMPLEVALUE:
            *va_arg(ap, uint16_t*) = td.td_maxsamplevalue;
            return 1;
        case TIFFTAG_PLANARCONFIG:
            *va_arg(ap, uint16_t*) = td.td_planarconfig;
            return 1;
        case TIFFTAG_RESOLUTIONUNIT:
            *va_arg(ap, uint16_t*) = td.td_resolutionunit;
            return 1;
        case TIFFTAG_SAMPLEFORMAT:
            *va_arg(ap, uint16_t*) = td.td_sampleformat;
            return 1;
        case TIFFTAG_YCBCRPOSITIONING:
            *va_arg(ap, uint16_t*) = td.td_ycbcrpositioning;
            return 1;
        case TIFFTAG_NUMBEROFINKS:
            *va_arg(ap, uint16_t*) = td.td_numberofinks;
            return 1;
        case TIFFTAG_XRESOLUTION:
            *va_arg(ap, float*) = td.td_xresolution;
            return 1;
        case TIFFTAG_YRESOLUTION:
            *va_arg(ap, float*) = td.td_yresolution;
            return 1;
        case TIFFTAG_XPOSITION:
            *va_arg(ap, float*) = td.td_xposition;
            return 1;
        case TIFFTAG_YPOSITION:
            *va_arg(ap, float*) = td.td_yposition;
            return 1;
        case TIFFTAG_SMINSAMPLEVALUE:
        case TIFFTAG_SMAXSAMPLEVALUE: {
            // One body serves both tags. min selects which stored array is read and whether the
            // reduction takes the smallest or the largest value.
            const bool min = tag == TIFFTAG_SMINSAMPLEVALUE;
            const double* values = min ? td.td_sminsamplevalue : td.td_smaxsamplevalue;
            // With TIFF_PERSAMPLE set, the caller receives the whole per-sample array, which may
            // be null, instead of a single value.
            if (tif->tif_flags & TIFF_PERSAMPLE) {
                *va_arg(ap, const double**) = values;
                return 1;
            }
            // Otherwise the samples are reduced to one value. For three samples {3.0, 1.0, 7.0},
            // the min tag yields 1.0 and the max tag yields 7.0. A null array or zero samples
            // returns 0 and writes nothing.
            if (!values || td.td_samplesperpixel == 0) return 0;
            const double* end = values + td.td_samplesperpixel;
            *va_arg(ap, double*) =
                min ? *std::min_element(values, end) : *std::max_element(values, end);
            return 1;
        }
        case TIFFTAG_PAGENUMBER:
        case TIFFTAG_HALFTONEHINTS:
        case TIFFTAG_YCBCRSUBSAMPLING: {
            // These tags each store two uint16 values, so the caller passes two uint16_t pointers,
            // filled with element 0 and then element 1.
            const uint16_t* pair = tag == TIFFTAG_PAGENUMBER      ? td.td_pagenumber
                                   : tag == TIFFTAG_HALFTONEHINTS ? td.td_halftonehints
                                                                  : td.td_ycbcrsubsampling;
            *va_arg(ap, uint16_t*) = pair[0];
            *va_arg(ap, uint16_t*) = pair[1];
            return 1;
        }
        case TIFFTAG_COLORMAP:
            // One out-pointer is taken from ap for each entry of td_colormap, in order. Only the
            // table pointers are handed out.
            for (const uint16_t* table : td.td_colormap) *va_arg(ap, const uint16_t**) = table;
            return 1;
        case TIFFTAG_TRANSFERFUNCTION: {
            // three is true when more than one sample is not an extra sample. Otherwise the second
            // and third tables come back as null, but the caller still passes three pointers.
            const bool three = td.td_samplesperpixel - td.td_extrasamples > 1;
            *va_arg(ap, const uint16_t**) = td.td_transferfunction[0];
            *va_arg(ap, const uint16_t**) = three ? td.td_transferfunction[1] : nullptr;
            *va_arg(ap, const uint16_t**) = three ? td.td_transferfunction[2] : nullptr;
            return 1;
        }
        case TIFFTAG_REFERENCEBLACKWHITE:
            *va_arg(ap, const float**) = td.td_refblackwhite;
            return 1;
        case TIFFTAG_EXTRASAMPLES:
            *va_arg(ap, uint16_t*) = td.td_extrasamples;
            *va_arg(ap, const uint16_t**) = td.td_sampleinfo;
            return 1;
        case TIFFTAG_SUBIFD:
            *va_arg(ap, uint16_t*) = td.td_subifdcount;
            *va_arg(ap, const uint64_t**) = td.td_subifdoffsets;
            return 1;
        case TIFFTAG_INKNAMES:
            *va_arg(ap, const char**) = td.td_inknames;
            return 1;
        case TIFFTAG_STRIPOFFSETS:
        case TIFFTAG_TILEOFFSETS:
        case TIFFTAG_STRIPBYTECOUNTS:
        case TIFFTAG_TILEBYTECOUNTS: {
            // Deferred arrays may not be in memory yet.
            (void)tif->tif_loadstrilearrays(tif, 1);
            const bool offsets = tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS;
            // Strip and tile tags share these two members, so TIFFTAG_TILEOFFSETS also reads
            // td_stripoffset.
            const uint64_t* values = offsets ? td.td_stripoffset : td.td_stripbytecount;
            *va_arg(ap, const uint64_t**) = values;
            // The pointer is written even when it is null. The return value tells the caller
            // whether that pointer can be used.
            return values != nullptr;
        }
        case TIFFTAG_MATTEING:
            *va_arg(ap, uint16_t*) = td.td_extrasamples == 1 && td.td_sampleinfo &&
                                     td.td_sampleinfo[0] == EXTRASAMPLE_ASSOCALPHA;
            return 1;
        case TIFFTAG_DATATYPE:
            // The data type is derived from td_sampleformat. A format not listed writes nothing to
            // the out-pointer, yet the case still returns 1.
            switch (td.td_sampleformat) {
                case SAMPLEFORMAT_UINT:
                    *va_arg(ap, uint16_t*) = 2;
                    break;
                case SAMPLEFORMAT_INT:
                    *va_arg(ap, uint16_t*) = 1;
                    break;
                case SAMPLEFORMAT_IEEEFP:
                    *va_arg(ap, uint16_t*) = 3;
                    break;
                case SAMPLEFORMAT_VOID:
                    *va_arg(ap, uint16_t*) = 0;
                    break;
                default:
                    break;
            }
            return 1;
        default:
            // A tag with no case above, such as one handled only by a codec, is reported through
            // quarvel::fail, and its result is returned.
            return quarvel::fail(tif, kGetModule,
                                 "%s: Invalid %stag \"%s\" (not supported by codec)", tif->tif_name,
                                 DirPseudoPrefix(tag), DirTagName(fip));
    }
}

}  // namespace quarvel::dirmodel

// Dispatches a get request. The tag must be in the registry under any type, or 0 is returned
// without reading ap. Custom definitions go to DirGetCustom and all others to DirGetStandard.
int _TIFFVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    const TIFFField* fip = TIFFFindField(tif, tag, TIFF_NOTYPE);
    if (!fip) return 0;
    return fip->field_bit == FIELD_CUSTOM ? DirGetCustom(tif, fip, tag, ap)
                                          : DirGetStandard(tif, fip, tag, ap);
}
