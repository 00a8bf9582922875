// Compression 8 ("AdobeDeflate") and 32946 ("Deflate"): every strip or tile
// is one zlib stream (RFC 1950 wrapper around Deflate data), with the
// predictor in front.  Both numbers share one data format.
//
// One z_stream serves both directions: it is created by the first setup of a
// direction, reset at every strip or tile, and ended when the other direction
// is set up.  zlib takes its memory from the handle's accounting allocator.
//
// Hazards: the stream comes from the file.  Output is bounded by the caller's
// buffer (a strip that inflates far beyond its size stops there), input by
// the bytes loaded; zlib counts in 32-bit units, so larger sizes are handed
// over in pieces.  A stream that failed refuses the rest of its strip.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codecs/codec.h"
#include "codecs/predict.h"

namespace {

constexpr int kInflateBit = 1;
constexpr int kDeflateBit = 2;
constexpr int kMaxQuality = 12;  // accepted; zlib itself stops at 9
constexpr tmsize kChunk = 0x7FFFFFFF;

constexpr TIFFField kZIPFields[] = {
    {TIFFTAG_ZIPQUALITY, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>(""), nullptr},
    {TIFFTAG_DEFLATE_SUBCODEC, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>(""), nullptr},
};

struct ZIPState {
    PredictorState predict;  // first: the predictor reaches it through tif_codecstate
    z_stream stream;
    int failed;        // the current strip or tile has shown a decoding error
    int quality;       // -1 (zlib's default) or 0..12
    int stream_mode;   // kInflateBit or kDeflateBit when that stream is initialised
    int subcodec;      // DEFLATE_SUBCODEC_ZLIB, the only back end
    int stream_level;  // the level the deflate stream compresses with
    int encoding;      // between pre-encode and the end of post-encode
    quarvel::CodecTagChain tags;
};

ZIPState* ZIPGetState(TIFF* tif) { return static_cast<ZIPState*>(tif->tif_codecstate); }

const char* ZIPMessage(const ZIPState* sp) { return sp->stream.msg ? sp->stream.msg : ""; }

int ZIPLevel(int quality) { return std::min(quality, 9); }

uInt ZIPAvail(tmsize n, tmsize limit) { return static_cast<uInt>(std::clamp<tmsize>(n, 0, limit)); }

// zlib's allocator hooks: the handle is the opaque pointer.  A request whose
// byte count does not fit in 32 bits is refused rather than wrapped.
voidpf ZIPAlloc(voidpf opaque, uInt items, uInt size) {
    const uint64_t bytes = uint64_t{items} * size;
    if (bytes > UINT32_MAX) return Z_NULL;
    return _TIFFmallocExt(static_cast<TIFF*>(opaque), static_cast<tmsize>(bytes));
}

void ZIPFree(voidpf opaque, voidpf p) { _TIFFfreeExt(static_cast<TIFF*>(opaque), p); }

// ---- Decoding --------------------------------------------------------------

[[nodiscard]] int ZIPSetupDecode(TIFF* tif) {
    static const char module[] = "ZIPSetupDecode";
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode & kDeflateBit) {
        deflateEnd(&sp->stream);
        sp->stream_mode = 0;
        sp->encoding = 0;
    }
    if (sp->stream_mode & kInflateBit) return 1;
    sp->stream.next_in = Z_NULL;
    sp->stream.avail_in = 0;
    if (inflateInit(&sp->stream) != Z_OK) return quarvel::fail(tif, module, "%s", ZIPMessage(sp));
    sp->stream_mode = kInflateBit;
    return 1;
}

[[nodiscard]] int ZIPPreDecode(TIFF* tif, uint16_t) {
    ZIPState* sp = ZIPGetState(tif);
    if (!(sp->stream_mode & kInflateBit)) {
        (void)tif->tif_setupdecode(tif);
        // inflateReset on a stream that is not an inflate stream is undefined.
        if (!(sp->stream_mode & kInflateBit)) return 0;
    }
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.avail_in = ZIPAvail(tif->tif_rawleft, kChunk);
    if (inflateReset(&sp->stream) != Z_OK) return 0;
    sp->failed = 0;
    return 1;
}

[[nodiscard]] int ZIPDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "ZIPDecode";
    ZIPState* sp = ZIPGetState(tif);
    if (size <= 0) return 1;
    if (sp->failed) {
        std::memset(buf, 0, static_cast<size_t>(size));
        return quarvel::fail(tif, module,
                             "ZIPDecode: Scanline %u cannot be read due to previous error",
                             tif->tif_row);
    }
    if (tif->tif_rawleft < 0) tif->tif_rawleft = 0;
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.next_out = buf;
    tmsize left = size;
    int state = Z_OK;
    do {
        const uInt in = ZIPAvail(tif->tif_rawleft, kChunk);
        const uInt out = ZIPAvail(left, kChunk);
        sp->stream.avail_in = in;
        sp->stream.avail_out = out;
        state = inflate(&sp->stream, Z_PARTIAL_FLUSH);
        tif->tif_rawleft -= in - sp->stream.avail_in;
        left -= out - sp->stream.avail_out;
        if (state == Z_STREAM_END) break;
        // No progress with every loaded byte consumed: the stream is cut short.
        if (state == Z_BUF_ERROR && tif->tif_rawleft == 0) break;
        if (state == Z_DATA_ERROR) {
            std::memset(sp->stream.next_out, 0, static_cast<size_t>(left));
            sp->failed = 1;
            return quarvel::fail(tif, module, "Decoding error at scanline %lu, %s",
                                 static_cast<unsigned long>(tif->tif_row), ZIPMessage(sp));
        }
        if (state != Z_OK) {
            std::memset(sp->stream.next_out, 0, static_cast<size_t>(left));
            sp->failed = 1;
            return quarvel::fail(tif, module, "ZLib error: %s", ZIPMessage(sp));
        }
    } while (left > 0);
    if (left > 0) {
        std::memset(sp->stream.next_out, 0, static_cast<size_t>(left));
        sp->failed = 1;
        return quarvel::fail(tif, module, "Not enough data at scanline %lu (short %lu bytes)",
                             static_cast<unsigned long>(tif->tif_row),
                             static_cast<unsigned long>(left));
    }
    tif->tif_rawpos = sp->stream.next_in;
    return 1;
}

// ---- Encoding --------------------------------------------------------------

[[nodiscard]] int ZIPSetupEncode(TIFF* tif) {
    static const char module[] = "ZIPSetupEncode";
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode & kInflateBit) {
        inflateEnd(&sp->stream);
        sp->stream_mode = 0;
    }
    // A second setup of the same direction must not leak the first stream.
    if (sp->stream_mode & kDeflateBit) {
        deflateEnd(&sp->stream);
        sp->stream_mode = 0;
    }
    if (deflateInit(&sp->stream, ZIPLevel(sp->quality)) != Z_OK)
        return quarvel::fail(tif, module, "%s", ZIPMessage(sp));
    sp->stream_mode = kDeflateBit;
    sp->stream_level = ZIPLevel(sp->quality);
    return 1;
}

// Points zlib's output at the empty raw buffer.
void ZIPRestartOutput(TIFF* tif, ZIPState* sp) {
    sp->stream.next_out = tif->tif_rawdata;
    sp->stream.avail_out = ZIPAvail(tif->tif_rawdatasize, kChunk);
}

[[nodiscard]] int ZIPPreEncode(TIFF* tif, uint16_t) {
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode != kDeflateBit) {
        (void)tif->tif_setupencode(tif);
        if (sp->stream_mode != kDeflateBit) return 0;
    }
    ZIPRestartOutput(tif, sp);
    if (deflateReset(&sp->stream) != Z_OK) return 0;
    // A level set between strips: on a fresh stream the change needs no flush.
    if (sp->stream_level != ZIPLevel(sp->quality)) {
        if (deflateParams(&sp->stream, ZIPLevel(sp->quality), Z_DEFAULT_STRATEGY) != Z_OK)
            return quarvel::fail(tif, "ZIPPreEncode", "ZLib error: %s", ZIPMessage(sp));
        sp->stream_level = ZIPLevel(sp->quality);
    }
    sp->encoding = 1;
    return 1;
}

// Hands the bytes zlib wrote to the file and restarts the output; false when
// the write failed.
[[nodiscard]] bool ZIPFlushOutput(TIFF* tif, ZIPState* sp) {
    const bool ok = quarvel::CodecFlushOutput(tif, sp->stream.next_out);
    ZIPRestartOutput(tif, sp);
    return ok;
}

[[nodiscard]] int ZIPEncode(TIFF* tif, uint8_t* data, tmsize size, uint16_t) {
    static const char module[] = "ZIPEncode";
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode != kDeflateBit)
        return quarvel::fail(tif, module, "Encoder error: %s", "stream not initialized");
    sp->stream.next_in = data;
    tmsize left = size;
    while (left > 0) {
        // A full buffer is written out before zlib is asked for more.
        if (sp->stream.avail_out == 0 && !ZIPFlushOutput(tif, sp)) return 0;
        const uInt in = ZIPAvail(left, kChunk);
        sp->stream.avail_in = in;
        if (deflate(&sp->stream, Z_NO_FLUSH) != Z_OK)
            return quarvel::fail(tif, module, "Encoder error: %s", ZIPMessage(sp));
        left -= in - sp->stream.avail_in;
    }
    sp->stream.avail_in = 0;
    return 1;
}

[[nodiscard]] int ZIPPostEncode(TIFF* tif) {
    static const char module[] = "ZIPPostEncode";
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode != kDeflateBit) return 1;
    sp->encoding = 0;
    sp->stream.avail_in = 0;
    for (;;) {
        if (sp->stream.avail_out == 0 && !ZIPFlushOutput(tif, sp)) return 0;
        const int state = deflate(&sp->stream, Z_FINISH);
        if (state != Z_OK && state != Z_STREAM_END)
            return quarvel::fail(tif, module, "ZLib error: %s", ZIPMessage(sp));
        if (sp->stream.next_out != tif->tif_rawdata && !ZIPFlushOutput(tif, sp)) return 0;
        if (state == Z_STREAM_END) return 1;
    }
}

// ---- Tags and life cycle ---------------------------------------------------

[[nodiscard]] int ZIPVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "ZIPVSetField";
    ZIPState* sp = ZIPGetState(tif);
    switch (tag) {
        case TIFFTAG_ZIPQUALITY:
            sp->quality = va_arg(ap, int);
            if (sp->quality < -1 || sp->quality > kMaxQuality)
                return quarvel::fail(tif, module,
                                     "Invalid ZipQuality value. Should be in [-1,%d] range",
                                     kMaxQuality);
            // Between strips the next pre-encode applies the level; zlib
            // refuses a change on a stream that has finished.
            if ((sp->stream_mode & kDeflateBit) && sp->encoding) {
                // zlib may emit the pending block first and needs room for it.
                if (sp->stream.avail_out == 0 && !ZIPFlushOutput(tif, sp)) return 0;
                if (deflateParams(&sp->stream, ZIPLevel(sp->quality), Z_DEFAULT_STRATEGY) != Z_OK)
                    return quarvel::fail(tif, module, "ZLib error: %s", ZIPMessage(sp));
                sp->stream_level = ZIPLevel(sp->quality);
            }
            return 1;
        case TIFFTAG_DEFLATE_SUBCODEC:
            sp->subcodec = va_arg(ap, int);
            if (sp->subcodec != DEFLATE_SUBCODEC_ZLIB &&
                sp->subcodec != DEFLATE_SUBCODEC_LIBDEFLATE)
                return quarvel::fail(tif, module, "Invalid DeflateCodec value.");
            if (sp->subcodec == DEFLATE_SUBCODEC_LIBDEFLATE)
                return quarvel::fail(
                    tif, module,
                    "DeflateCodec = DEFLATE_SUBCODEC_LIBDEFLATE unsupported in this build");
            return 1;
        default:
            return sp->tags.vsetparent(tif, tag, ap);
    }
}

[[nodiscard]] int ZIPVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    ZIPState* sp = ZIPGetState(tif);
    switch (tag) {
        case TIFFTAG_ZIPQUALITY:
            *va_arg(ap, int*) = sp->quality;
            return 1;
        case TIFFTAG_DEFLATE_SUBCODEC:
            *va_arg(ap, int*) = sp->subcodec;
            return 1;
        default:
            return sp->tags.vgetparent(tif, tag, ap);
    }
}

// Ends the stream of whichever direction is set up.
void ZIPEndStream(TIFF*, ZIPState* sp) {
    if (sp->stream_mode & kDeflateBit)
        deflateEnd(&sp->stream);
    else if (sp->stream_mode & kInflateBit)
        inflateEnd(&sp->stream);
}

void ZIPCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, ZIPEndStream); }

constexpr quarvel::CodecSlots kZIPSlots{
    .tags = {.vsetfield = ZIPVSetField, .vgetfield = ZIPVGetField},
    .decode = {ZIPSetupDecode, ZIPPreDecode, ZIPDecode},
    .encode = {ZIPSetupEncode, ZIPPreEncode, ZIPEncode, ZIPPostEncode},
    .codeccleanup = ZIPCleanup};

}  // namespace

extern "C" int TIFFInitZIP(TIFF* tif, int) {
    static const char module[] = "TIFFInitZIP";
    if (!quarvel::CodecMergeFields(tif, kZIPFields, module,
                                   "Merging Deflate codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<ZIPState>(tif, module, "No space for ZIP state block");
    if (!sp) return 0;
    sp->stream.zalloc = ZIPAlloc;
    sp->stream.zfree = ZIPFree;
    sp->stream.opaque = tif;
    sp->quality = Z_DEFAULT_COMPRESSION;
    sp->stream_mode = 0;
    sp->subcodec = DEFLATE_SUBCODEC_ZLIB;
    return quarvel::CodecInstall<kZIPSlots>(tif, sp);
}
