// Compression 50000, "ZSTD": every strip or tile is one Zstandard frame,
// with the predictor in front.
//
// The decompression and compression streams are created by the first strip
// or tile of their direction, re-initialised for every later one, and
// released when the other direction is set up.  libzstd takes its memory from
// the handle's accounting allocator.
//
// Hazards: the frame comes from the file.  Output is bounded by the caller's
// buffer (a strip that expands far beyond its size stops there) and libzstd
// refuses frames whose window exceeds its default limit.  A failed decode
// keeps no latch: reading the strip again starts the frame again.
#define ZSTD_STATIC_LINKING_ONLY  // the custom allocator interface
#include <zstd.h>

#include <cstring>

#include "codecs/codec.h"
#include "codecs/predict.h"

namespace {

constexpr int kDecodingBit = 1;
constexpr int kEncodingBit = 2;
constexpr int kDefaultLevel = 9;

constexpr TIFFField kZSTDFields[] = {
    {TIFFTAG_ZSTD_LEVEL, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>("ZSTD compression_level"), nullptr},
};

struct ZSTDState {
    PredictorState predict;  // first: the predictor reaches it through tif_codecstate
    ZSTD_DStream* dstream;
    ZSTD_CStream* cstream;
    int level;
    ZSTD_outBuffer out;  // the raw buffer while encoding
    int stream_mode;     // kDecodingBit or kEncodingBit
    quarvel::CodecTagChain tags;
};

ZSTDState* ZSTDGetState(TIFF* tif) { return static_cast<ZSTDState*>(tif->tif_codecstate); }

void* ZSTDAlloc(void* opaque, size_t size) {
    if (size > static_cast<size_t>(INT64_MAX)) return nullptr;
    return _TIFFmallocExt(static_cast<TIFF*>(opaque), static_cast<tmsize>(size));
}

void ZSTDFree(void* opaque, void* p) { _TIFFfreeExt(static_cast<TIFF*>(opaque), p); }

ZSTD_customMem ZSTDMemory(TIFF* tif) { return ZSTD_customMem{ZSTDAlloc, ZSTDFree, tif}; }

// ---- Decoding --------------------------------------------------------------

[[nodiscard]] int ZSTDSetupDecode(TIFF* tif) {
    ZSTDState* sp = ZSTDGetState(tif);
    if (sp->stream_mode & kEncodingBit) {
        ZSTD_freeCStream(sp->cstream);
        sp->cstream = nullptr;
        sp->stream_mode = 0;
    }
    sp->stream_mode |= kDecodingBit;
    return 1;
}

[[nodiscard]] int ZSTDPreDecode(TIFF* tif, uint16_t) {
    static const char module[] = "ZSTDPreDecode";
    ZSTDState* sp = ZSTDGetState(tif);
    if (!(sp->stream_mode & kDecodingBit)) (void)tif->tif_setupdecode(tif);
    if (!sp->dstream) {
        sp->dstream = ZSTD_createDStream_advanced(ZSTDMemory(tif));
        if (!sp->dstream) return quarvel::fail(tif, module, "Cannot allocate decompression stream");
    }
    const size_t r = ZSTD_initDStream(sp->dstream);
    if (ZSTD_isError(r))
        return quarvel::fail(tif, module, "Error in ZSTD_initDStream(): %s", ZSTD_getErrorName(r));
    return 1;
}

[[nodiscard]] int ZSTDDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "ZSTDDecode";
    ZSTDState* sp = ZSTDGetState(tif);
    if (size <= 0) return 1;
    if (!sp->dstream) return quarvel::fail(tif, module, "Cannot allocate decompression stream");
    ZSTD_inBuffer in = {tif->tif_rawpos,
                        tif->tif_rawleft > 0 ? static_cast<size_t>(tif->tif_rawleft) : 0, 0};
    ZSTD_outBuffer out = {buf, static_cast<size_t>(size), 0};
    size_t r;
    do {
        r = ZSTD_decompressStream(sp->dstream, &out, &in);
        if (ZSTD_isError(r)) {
            std::memset(buf + out.pos, 0, out.size - out.pos);
            // The stream cannot go on after an error: the rest of the strip
            // is given up, so that later rows report the shortage instead of
            // decoding garbage.  Reading a row again restarts the frame.
            (void)ZSTD_DCtx_reset(sp->dstream, ZSTD_reset_session_only);
            tif->tif_rawpos += tif->tif_rawleft;
            tif->tif_rawleft = 0;
            return quarvel::fail(tif, module, "Error in ZSTD_decompressStream(): %s",
                                 ZSTD_getErrorName(r));
        }
    } while (r != 0 && in.pos < in.size && out.pos < out.size);
    // What libzstd consumed is gone from the cursor, whatever the outcome:
    // the stream holds it.
    tif->tif_rawpos += in.pos;
    tif->tif_rawleft -= static_cast<tmsize>(in.pos);
    if (out.pos < out.size) {
        std::memset(buf + out.pos, 0, out.size - out.pos);
        return quarvel::fail(tif, module, "Not enough data at scanline %lu (short %lu bytes)",
                             static_cast<unsigned long>(tif->tif_row),
                             static_cast<unsigned long>(out.size - out.pos));
    }
    return 1;
}

// ---- Encoding --------------------------------------------------------------

[[nodiscard]] int ZSTDSetupEncode(TIFF* tif) {
    ZSTDState* sp = ZSTDGetState(tif);
    if (sp->stream_mode & kDecodingBit) {
        ZSTD_freeDStream(sp->dstream);
        sp->dstream = nullptr;
        sp->stream_mode = 0;
    }
    sp->stream_mode |= kEncodingBit;
    return 1;
}

void ZSTDRestartOutput(TIFF* tif, ZSTDState* sp) {
    sp->out = {tif->tif_rawdata,
               tif->tif_rawdatasize > 0 ? static_cast<size_t>(tif->tif_rawdatasize) : 0, 0};
}

[[nodiscard]] int ZSTDPreEncode(TIFF* tif, uint16_t) {
    static const char module[] = "ZSTDPreEncode";
    ZSTDState* sp = ZSTDGetState(tif);
    if (sp->stream_mode != kEncodingBit) (void)tif->tif_setupencode(tif);
    if (!sp->cstream) {
        sp->cstream = ZSTD_createCStream_advanced(ZSTDMemory(tif));
        if (!sp->cstream) return quarvel::fail(tif, module, "Cannot allocate compression stream");
    }
    const size_t r = ZSTD_initCStream(sp->cstream, sp->level);
    if (ZSTD_isError(r))
        return quarvel::fail(tif, module, "Error in ZSTD_initCStream(): %s", ZSTD_getErrorName(r));
    ZSTDRestartOutput(tif, sp);
    return 1;
}

// Hands the bytes libzstd wrote to the file and restarts the output; false
// when the write failed.
[[nodiscard]] bool ZSTDFlushOutput(TIFF* tif, ZSTDState* sp) {
    const bool ok = quarvel::CodecFlushOutput(tif, tif->tif_rawdata + sp->out.pos);
    ZSTDRestartOutput(tif, sp);
    return ok;
}

[[nodiscard]] int ZSTDEncode(TIFF* tif, uint8_t* data, tmsize size, uint16_t) {
    static const char module[] = "ZSTDEncode";
    ZSTDState* sp = ZSTDGetState(tif);
    if (size <= 0) return 1;
    if (!sp->cstream) return quarvel::fail(tif, module, "Cannot allocate compression stream");
    ZSTD_inBuffer in = {data, static_cast<size_t>(size), 0};
    while (in.pos < in.size) {
        // A full buffer is written out before libzstd is asked for more.
        if (sp->out.pos == sp->out.size && !ZSTDFlushOutput(tif, sp)) return 0;
        const size_t r = ZSTD_compressStream(sp->cstream, &sp->out, &in);
        if (ZSTD_isError(r))
            return quarvel::fail(tif, module, "Error in ZSTD_compressStream(): %s",
                                 ZSTD_getErrorName(r));
    }
    return 1;
}

[[nodiscard]] int ZSTDPostEncode(TIFF* tif) {
    static const char module[] = "ZSTDPostEncode";
    ZSTDState* sp = ZSTDGetState(tif);
    if (!sp->cstream || sp->stream_mode != kEncodingBit) return 1;
    for (;;) {
        if (sp->out.pos == sp->out.size && !ZSTDFlushOutput(tif, sp)) return 0;
        const size_t r = ZSTD_endStream(sp->cstream, &sp->out);
        if (ZSTD_isError(r))
            return quarvel::fail(tif, module, "Error in ZSTD_endStream(): %s",
                                 ZSTD_getErrorName(r));
        if (sp->out.pos > 0 && !ZSTDFlushOutput(tif, sp)) return 0;
        if (r == 0) return 1;
    }
}

// ---- Tags and life cycle ---------------------------------------------------

[[nodiscard]] int ZSTDVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "ZSTDVSetField";
    ZSTDState* sp = ZSTDGetState(tif);
    if (tag != TIFFTAG_ZSTD_LEVEL) return sp->tags.vsetparent(tif, tag, ap);
    sp->level = va_arg(ap, int);
    if (sp->level < 1 || sp->level > ZSTD_maxCLevel())
        TIFFWarningExtR(tif, module, "ZSTD_LEVEL should be between 1 and %d", ZSTD_maxCLevel());
    return 1;
}

[[nodiscard]] int ZSTDVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    ZSTDState* sp = ZSTDGetState(tif);
    if (tag != TIFFTAG_ZSTD_LEVEL) return sp->tags.vgetparent(tif, tag, ap);
    *va_arg(ap, int*) = sp->level;
    return 1;
}

void ZSTDFreeStreams(TIFF*, ZSTDState* sp) {
    ZSTD_freeDStream(sp->dstream);
    ZSTD_freeCStream(sp->cstream);
}

void ZSTDCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, ZSTDFreeStreams); }

constexpr quarvel::CodecSlots kZSTDSlots{
    .tags = {.vsetfield = ZSTDVSetField, .vgetfield = ZSTDVGetField},
    .decode = {ZSTDSetupDecode, ZSTDPreDecode, ZSTDDecode},
    .encode = {ZSTDSetupEncode, ZSTDPreEncode, ZSTDEncode, ZSTDPostEncode},
    .codeccleanup = ZSTDCleanup};

}  // namespace

extern "C" int TIFFInitZSTD(TIFF* tif, int) {
    static const char module[] = "TIFFInitZSTD";
    if (!quarvel::CodecMergeFields(tif, kZSTDFields, module,
                                   "Merging ZSTD codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<ZSTDState>(tif, module, "No space for ZSTD state block");
    if (!sp) return 0;
    sp->dstream = nullptr;
    sp->cstream = nullptr;
    sp->level = kDefaultLevel;
    sp->out = {nullptr, 0, 0};
    sp->stream_mode = 0;
    return quarvel::CodecInstall<kZSTDSlots>(tif, sp);
}
