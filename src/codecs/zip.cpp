// Compression 8 ("AdobeDeflate") and 32946 ("Deflate"): every strip or tile
// is one zlib stream (RFC 1950 wrapper around Deflate data), with the
// predictor in front.  Both numbers share one data format.
//
// Built with libdeflate (QUARVEL_LIBDEFLATE), a whole strip or tile is
// inflated in one libdeflate call; anything it does not finish cleanly (a
// partial read, a damaged or cut stream) is decoded again by zlib from the
// start, so bytes and messages stay zlib's.  With DeflateCodec 1 a whole
// strip or tile is compressed by libdeflate; scanline writing stays with zlib.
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
#ifdef QUARVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>

#include "codecs/codec.h"
#include "codecs/predict.h"
#include "core/owned_buffer.h"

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
    int subcodec;      // DEFLATE_SUBCODEC_ZLIB, or _LIBDEFLATE where built in
    int stream_level;  // the level the deflate stream compresses with
    int encoding;      // between pre-encode and the end of post-encode
    bool whole;        // nothing of the current strip or tile handled yet
    bool whole_done;   // the strip or tile was compressed in one piece
#ifdef QUARVEL_HAVE_LIBDEFLATE
    // Taken from malloc: libdeflate offers no per-call allocator.
    libdeflate_decompressor* ld_decoder;
    libdeflate_compressor* ld_encoder;
    int ld_level;  // the level ld_encoder was made for
#endif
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
    sp->whole = true;
    return 1;
}

[[nodiscard]] int ZIPDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "ZIPDecode";
    ZIPState* sp = ZIPGetState(tif);
    sp->whole = false;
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

#ifdef QUARVEL_HAVE_LIBDEFLATE
// Inflates a whole strip or tile with libdeflate; false leaves everything as
// it was for zlib.  Only a stream that fills buf exactly and ends cleanly,
// checksum included, qualifies.
[[nodiscard]] bool ZIPInflateWhole(TIFF* tif, ZIPState* sp, uint8_t* buf, tmsize size) {
    if (tif->tif_rawleft <= 0) return false;
    if (!sp->ld_decoder) sp->ld_decoder = libdeflate_alloc_decompressor();
    if (!sp->ld_decoder) return false;
    size_t in_used = 0;
    size_t out_used = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(
        sp->ld_decoder, tif->tif_rawpos, static_cast<size_t>(tif->tif_rawleft), buf,
        static_cast<size_t>(size), &in_used, &out_used);
    if (r != LIBDEFLATE_SUCCESS || out_used != static_cast<size_t>(size)) return false;
    tif->tif_rawpos += in_used;
    tif->tif_rawleft -= static_cast<tmsize>(in_used);
    return true;
}
#endif

// The strip and tile slots: the whole strip or tile at once when possible.
[[nodiscard]] int ZIPDecodeWhole(TIFF* tif, uint8_t* buf, tmsize size, uint16_t sample) {
#ifdef QUARVEL_HAVE_LIBDEFLATE
    ZIPState* sp = ZIPGetState(tif);
    if (sp->whole && !sp->failed && size > 0) {
        sp->whole = false;
        if (ZIPInflateWhole(tif, sp, buf, size)) return 1;
    }
#endif
    return ZIPDecode(tif, buf, size, sample);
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
    sp->whole = true;
    sp->whole_done = false;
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
    // Nothing can follow a stream already finished in one piece.
    if (sp->whole_done)
        return quarvel::fail(tif, module, "Encoder error: %s", "strip already complete");
    sp->whole = false;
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

#ifdef QUARVEL_HAVE_LIBDEFLATE
// Levels as zlib counts them, up to libdeflate's 12; -1 is zlib's default 6.
int ZIPLibdeflateLevel(int quality) { return quality < 0 ? 6 : std::min(quality, kMaxQuality); }

// Compresses a whole strip or tile with libdeflate into the raw buffer, or
// through a scratch block handed out in buffer-sized pieces when the buffer
// may be too small; the stream is complete afterwards.
[[nodiscard]] int ZIPCompressWhole(TIFF* tif, ZIPState* sp, const uint8_t* data, tmsize size) {
    static const char module[] = "ZIPEncode";
    const int level = ZIPLibdeflateLevel(sp->quality);
    if (!sp->ld_encoder || sp->ld_level != level) {
        libdeflate_free_compressor(sp->ld_encoder);
        sp->ld_encoder = libdeflate_alloc_compressor(level);
        if (!sp->ld_encoder)
            return quarvel::fail(tif, module, "Encoder error: %s",
                                 "cannot allocate libdeflate compressor");
        sp->ld_level = level;
    }
    const size_t bound = libdeflate_zlib_compress_bound(sp->ld_encoder, static_cast<size_t>(size));
    const auto room = static_cast<size_t>(std::max<tmsize>(tif->tif_rawdatasize, 0));
    if (bound <= room) {
        const size_t n = libdeflate_zlib_compress(sp->ld_encoder, data, static_cast<size_t>(size),
                                                  tif->tif_rawdata, room);
        if (n == 0) return quarvel::fail(tif, module, "Encoder error: %s", "compression failed");
        sp->stream.next_out = tif->tif_rawdata + n;
        sp->whole_done = true;
        return 1;
    }
    if (room == 0) return quarvel::fail(tif, module, "Encoder error: %s", "no output buffer");
    quarvel::OwnedBuffer<uint8_t> scratch(tif);
    if (!scratch.allocate_checked(1, static_cast<tmsize>(bound), module)) return 0;
    uint8_t* out = scratch.data();
    const size_t n =
        libdeflate_zlib_compress(sp->ld_encoder, data, static_cast<size_t>(size), out, bound);
    if (n == 0) return quarvel::fail(tif, module, "Encoder error: %s", "compression failed");
    for (size_t done = 0; done < n;) {
        const size_t piece = std::min(n - done, room);
        std::memcpy(tif->tif_rawdata, out + done, piece);
        done += piece;
        if (done < n && !quarvel::CodecFlushOutput(tif, tif->tif_rawdata + piece)) return 0;
        sp->stream.next_out = tif->tif_rawdata + piece;
    }
    sp->whole_done = true;
    return 1;
}
#endif

// The strip and tile slots: libdeflate compresses the whole strip or tile
// when it was chosen.
[[nodiscard]] int ZIPEncodeWhole(TIFF* tif, uint8_t* data, tmsize size, uint16_t sample) {
#ifdef QUARVEL_HAVE_LIBDEFLATE
    ZIPState* sp = ZIPGetState(tif);
    if (sp->subcodec == DEFLATE_SUBCODEC_LIBDEFLATE && sp->whole &&
        sp->stream_mode == kDeflateBit) {
        sp->whole = false;
        return ZIPCompressWhole(tif, sp, data, size);
    }
#endif
    return ZIPEncode(tif, data, size, sample);
}

[[nodiscard]] int ZIPPostEncode(TIFF* tif) {
    static const char module[] = "ZIPPostEncode";
    ZIPState* sp = ZIPGetState(tif);
    if (sp->stream_mode != kDeflateBit) return 1;
    sp->encoding = 0;
    if (sp->whole_done) {
        sp->whole_done = false;
        if (sp->stream.next_out != tif->tif_rawdata && !ZIPFlushOutput(tif, sp)) return 0;
        return 1;
    }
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
#ifndef QUARVEL_HAVE_LIBDEFLATE
            if (sp->subcodec == DEFLATE_SUBCODEC_LIBDEFLATE)
                return quarvel::fail(
                    tif, module,
                    "DeflateCodec = DEFLATE_SUBCODEC_LIBDEFLATE unsupported in this build");
#endif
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
#ifdef QUARVEL_HAVE_LIBDEFLATE
    libdeflate_free_decompressor(sp->ld_decoder);
    libdeflate_free_compressor(sp->ld_encoder);
#endif
}

void ZIPCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, ZIPEndStream); }

constexpr quarvel::CodecSlots kZIPSlots{
    .tags = {.vsetfield = ZIPVSetField, .vgetfield = ZIPVGetField},
    .decode = {.setup = ZIPSetupDecode,
               .pre = ZIPPreDecode,
               .code = ZIPDecode,
               .strip = ZIPDecodeWhole,
               .tile = ZIPDecodeWhole},
    .encode = {.setup = ZIPSetupEncode,
               .pre = ZIPPreEncode,
               .code = ZIPEncode,
               .post = ZIPPostEncode,
               .strip = ZIPEncodeWhole,
               .tile = ZIPEncodeWhole},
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
