// The "Predictor" filter (tag 317) shared by the LZW, Deflate, LZMA, ZSTD and
// PixarLog codecs: horizontal differencing (2) and floating-point prediction
// (3) between the data layer and the codec's own coder.
//
// A codec that offers the filter puts `PredictorState predict` first in its
// state record (tif_codecstate points at both); the codec skeleton then calls
// TIFFPredictorInit (codec.h) after installing the codec's slots and
// TIFFPredictorCleanup before the codec's own cleanup.
#pragma once

#include "codecs/codec.h"
#include "core/handle.h"
#include "tags/tif_dir.h"

namespace quarvel {
// Filters one row of decoded bytes in place; 1, or 0 after reporting.
using PredictorFilter = int (*)(TIFF* tif, uint8_t* row, tmsize bytes);
}  // namespace quarvel

struct PredictorState {
    int predictor;   // the tag's value; 1 (none) until set
    tmsize stride;   // samples between a sample and the one it is predicted from
    tmsize rowsize;  // bytes of one decoded row (scanline or tile row)

    TIFFCodeMethod parent_encoderow;
    TIFFCodeMethod parent_encodestrip;
    TIFFCodeMethod parent_encodetile;
    quarvel::PredictorFilter diff_fn;  // chosen by the encode setup

    TIFFCodeMethod parent_decoderow;
    TIFFCodeMethod parent_decodestrip;
    TIFFCodeMethod parent_decodetile;
    quarvel::PredictorFilter acc_fn;  // chosen by the decode setup

    quarvel::CodecTagChain tags;

    TIFFBoolMethod setupdecodeparent;
    TIFFBoolMethod setupencodeparent;

    // The differenced copy of the caller's data, kept between calls so that
    // encoding a strip or tile allocates nothing (and faults in no fresh
    // pages); freed by TIFFPredictorCleanup.
    uint8_t* copybuf;
    tmsize copysize;
};
