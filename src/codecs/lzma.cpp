// Compression 34925, "LZMA": every strip or tile is one .xz stream (no
// integrity check) whose single block runs a byte-delta filter, with the
// sample width as its distance, followed by LZMA2.  The predictor sits in
// front of it.
//
// One lzma_stream serves both directions; it is initialised as a decoder or
// an encoder for every strip or tile, and liblzma keeps its buffers between
// them.  liblzma takes its memory from the handle's accounting allocator, so
// the open options' limits cap the dictionary a file may ask for.
//
// Hazards: the stream comes from the file.  Output is bounded by the caller's
// buffer (a strip that expands far beyond its size stops there); a strip that
// failed refuses further reads until the next strip starts.
#include <lzma.h>

#include <cstring>
#include <iterator>

#include "codecs/codec.h"
#include "codecs/predict.h"

namespace {

constexpr int kDecoderBit = 1;
constexpr int kEncoderBit = 2;
constexpr int kDefaultPreset = LZMA_PRESET_DEFAULT;

constexpr TIFFField kLZMAFields[] = {
    {TIFFTAG_LZMAPRESET, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>("LZMA2 Compression Preset"), nullptr},
};

struct LZMAState {
    PredictorState predict;  // first: the predictor reaches it through tif_codecstate
    int failed;              // the current strip or tile has shown a decoding error
    lzma_stream stream;
    lzma_allocator allocator;  // the handle's accounting allocator, for liblzma
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_options_delta delta_options;
    lzma_options_lzma lzma_options;
    int preset;
    lzma_check check;
    int stream_mode;  // kDecoderBit or kEncoderBit while the stream is initialised
    quarvel::CodecTagChain tags;
};

LZMAState* LZMAGetState(TIFF* tif) { return static_cast<LZMAState*>(tif->tif_codecstate); }

// liblzma's return codes as text.
const char* LZMAStrerror(lzma_ret ret) {
    static constexpr const char* kTexts[] = {
        "operation completed successfully",
        "end of stream was reached",
        "input stream has no integrity check",
        "cannot calculate the integrity check",
        "integrity check type is now available",
        "cannot allocate memory",
        "memory usage limit was reached",
        "file format not recognized",
        "invalid or unsupported options",
        "data is corrupt",
        "no progress is possible (stream is truncated or corrupt)",
        "programming error",
    };
    const auto i = static_cast<size_t>(ret);
    return i < std::size(kTexts) ? kTexts[i] : "unidentified liblzma error";
}

void* LZMAAlloc(void* opaque, size_t nmemb, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(nmemb, size, &bytes) || bytes > static_cast<size_t>(INT64_MAX))
        return nullptr;
    return _TIFFmallocExt(static_cast<TIFF*>(opaque), static_cast<tmsize>(bytes));
}

void LZMAFree(void* opaque, void* p) { _TIFFfreeExt(static_cast<TIFF*>(opaque), p); }

// Ends the stream of either direction.
void LZMAEndStream(LZMAState* sp) {
    lzma_end(&sp->stream);
    sp->stream_mode = 0;
}

// ---- Decoding --------------------------------------------------------------

[[nodiscard]] int LZMASetupDecode(TIFF* tif) {
    LZMAState* sp = LZMAGetState(tif);
    if (sp->stream_mode & kEncoderBit) LZMAEndStream(sp);
    sp->stream_mode |= kDecoderBit;
    return 1;
}

// (Re)initialises the decoder; LZMA_OK or liblzma's failure.
lzma_ret LZMAStartDecoder(LZMAState* sp, uint64_t memlimit) {
    return lzma_stream_decoder(&sp->stream, memlimit, 0);
}

[[nodiscard]] int LZMAPreDecode(TIFF* tif, uint16_t) {
    static const char module[] = "LZMAPreDecode";
    LZMAState* sp = LZMAGetState(tif);
    if (!(sp->stream_mode & kDecoderBit)) (void)tif->tif_setupdecode(tif);
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.avail_in = tif->tif_rawleft > 0 ? static_cast<size_t>(tif->tif_rawleft) : 0;
    const lzma_ret ret = LZMAStartDecoder(sp, UINT64_MAX);
    if (ret != LZMA_OK)
        return quarvel::fail(tif, module, "Error initializing the stream decoder, %s",
                             LZMAStrerror(ret));
    sp->failed = 0;
    return 1;
}

[[nodiscard]] int LZMADecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "LZMADecode";
    LZMAState* sp = LZMAGetState(tif);
    if (size <= 0) return 1;
    if (sp->failed) {
        std::memset(buf, 0, static_cast<size_t>(size));
        return quarvel::fail(tif, module,
                             "LZMADecode: Scanline %u cannot be read due to previous error",
                             tif->tif_row);
    }
    sp->stream.next_in = tif->tif_rawpos;
    sp->stream.avail_in = tif->tif_rawleft > 0 ? static_cast<size_t>(tif->tif_rawleft) : 0;
    sp->stream.next_out = buf;
    sp->stream.avail_out = static_cast<size_t>(size);
    do {
        const uint8_t* in_pos = sp->stream.next_in;
        const size_t in_left = sp->stream.avail_in;
        const lzma_ret ret = lzma_code(&sp->stream, LZMA_RUN);
        if (ret == LZMA_STREAM_END) break;
        if (ret == LZMA_MEMLIMIT_ERROR) {
            // Raise the limit to what the stream needs and go again from the
            // same input.
            const lzma_ret r = LZMAStartDecoder(sp, lzma_memusage(&sp->stream));
            if (r != LZMA_OK) {
                sp->failed = 1;
                std::memset(buf, 0, static_cast<size_t>(size));
                return quarvel::fail(tif, module, "Error initializing the stream decoder, %s",
                                     LZMAStrerror(r));
            }
            sp->stream.next_in = in_pos;
            sp->stream.avail_in = in_left;
            continue;
        }
        // No progress with every loaded byte consumed: the stream is cut short.
        if (ret == LZMA_BUF_ERROR && sp->stream.avail_in == 0) break;
        if (ret != LZMA_OK) {
            quarvel::fail(tif, module, "Decoding error at scanline %u, %s", tif->tif_row,
                          LZMAStrerror(ret));
            break;
        }
    } while (sp->stream.avail_out > 0);
    if (sp->stream.avail_out > 0) {
        sp->failed = 1;
        std::memset(sp->stream.next_out, 0, sp->stream.avail_out);
        return quarvel::fail(tif, module, "Not enough data at scanline %u (short %zu bytes)",
                             tif->tif_row, sp->stream.avail_out);
    }
    tif->tif_rawpos = const_cast<uint8_t*>(sp->stream.next_in);
    tif->tif_rawleft = static_cast<tmsize>(sp->stream.avail_in);
    return 1;
}

// ---- Encoding --------------------------------------------------------------

[[nodiscard]] int LZMASetupEncode(TIFF* tif) {
    LZMAState* sp = LZMAGetState(tif);
    if (sp->stream_mode & kDecoderBit) LZMAEndStream(sp);
    sp->stream_mode |= kEncoderBit;
    return 1;
}

void LZMARestartOutput(TIFF* tif, LZMAState* sp) {
    sp->stream.next_out = tif->tif_rawdata;
    sp->stream.avail_out = tif->tif_rawdatasize > 0 ? static_cast<size_t>(tif->tif_rawdatasize) : 0;
}

[[nodiscard]] int LZMAPreEncode(TIFF* tif, uint16_t) {
    static const char module[] = "LZMAPreEncode";
    LZMAState* sp = LZMAGetState(tif);
    if (sp->stream_mode != kEncoderBit) (void)tif->tif_setupencode(tif);
    LZMARestartOutput(tif, sp);
    const lzma_ret ret = lzma_stream_encoder(&sp->stream, sp->filters, sp->check);
    if (ret != LZMA_OK)
        return quarvel::fail(tif, module, "Error in lzma_stream_encoder(): %s", LZMAStrerror(ret));
    return 1;
}

// Hands the bytes liblzma wrote to the file and restarts the output; false
// when the write failed.
[[nodiscard]] bool LZMAFlushOutput(TIFF* tif, LZMAState* sp) {
    const bool ok = quarvel::CodecFlushOutput(tif, sp->stream.next_out);
    LZMARestartOutput(tif, sp);
    return ok;
}

[[nodiscard]] int LZMAEncode(TIFF* tif, uint8_t* data, tmsize size, uint16_t) {
    static const char module[] = "LZMAEncode";
    LZMAState* sp = LZMAGetState(tif);
    if (size <= 0) return 1;
    sp->stream.next_in = data;
    sp->stream.avail_in = static_cast<size_t>(size);
    do {
        // A full buffer is written out before liblzma is asked for more.
        if (sp->stream.avail_out == 0 && !LZMAFlushOutput(tif, sp)) return 0;
        const lzma_ret ret = lzma_code(&sp->stream, LZMA_RUN);
        if (ret != LZMA_OK)
            return quarvel::fail(tif, module, "Encoding error at scanline %u, %s", tif->tif_row,
                                 LZMAStrerror(ret));
    } while (sp->stream.avail_in > 0);
    return 1;
}

[[nodiscard]] int LZMAPostEncode(TIFF* tif) {
    static const char module[] = "LZMAPostEncode";
    LZMAState* sp = LZMAGetState(tif);
    if (!(sp->stream_mode & kEncoderBit)) return 1;
    sp->stream.avail_in = 0;
    for (;;) {
        if (sp->stream.avail_out == 0 && !LZMAFlushOutput(tif, sp)) return 0;
        const lzma_ret ret = lzma_code(&sp->stream, LZMA_FINISH);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            return quarvel::fail(tif, module, "Liblzma error: %s", LZMAStrerror(ret));
        if (sp->stream.next_out != tif->tif_rawdata && !LZMAFlushOutput(tif, sp)) return 0;
        if (ret == LZMA_STREAM_END) return 1;
    }
}

// ---- Tags and life cycle ---------------------------------------------------

[[nodiscard]] int LZMAVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "LZMAVSetField";
    LZMAState* sp = LZMAGetState(tif);
    if (tag != TIFFTAG_LZMAPRESET) return sp->tags.vsetparent(tif, tag, ap);
    sp->preset = va_arg(ap, int);
    (void)lzma_lzma_preset(&sp->lzma_options, static_cast<uint32_t>(sp->preset));
    // Every strip starts a new encoder with the current options.  Starting
    // one over a stream that has already taken data would leave a cut stream
    // in the strip, so a preset set in the middle of a strip applies from the
    // next one.
    if (sp->stream_mode == kEncoderBit && sp->stream.total_in == 0) {
        const lzma_ret ret = lzma_stream_encoder(&sp->stream, sp->filters, sp->check);
        if (ret != LZMA_OK) TIFFErrorExtR(tif, module, "Liblzma error: %s", LZMAStrerror(ret));
    }
    return 1;
}

[[nodiscard]] int LZMAVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    LZMAState* sp = LZMAGetState(tif);
    if (tag != TIFFTAG_LZMAPRESET) return sp->tags.vgetparent(tif, tag, ap);
    *va_arg(ap, int*) = sp->preset;
    return 1;
}

void LZMARelease(TIFF*, LZMAState* sp) {
    if (sp->stream_mode) LZMAEndStream(sp);
}

void LZMACleanup(TIFF* tif) { quarvel::CodecCleanup(tif, LZMARelease); }

constexpr quarvel::CodecSlots kLZMASlots{
    .tags = {.vsetfield = LZMAVSetField, .vgetfield = LZMAVGetField},
    .decode = {LZMASetupDecode, LZMAPreDecode, LZMADecode},
    .encode = {LZMASetupEncode, LZMAPreEncode, LZMAEncode, LZMAPostEncode},
    .codeccleanup = LZMACleanup};

}  // namespace

extern "C" int TIFFInitLZMA(TIFF* tif, int) {
    static const char module[] = "TIFFInitLZMA";
    if (!quarvel::CodecMergeFields(tif, kLZMAFields, module,
                                   "Merging LZMA2 codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<LZMAState>(tif, module, "No space for LZMA2 state block");
    if (!sp) return 0;
    sp->stream = LZMA_STREAM_INIT;
    sp->allocator = {LZMAAlloc, LZMAFree, tif};
    sp->stream.allocator = &sp->allocator;
    sp->preset = kDefaultPreset;
    sp->check = LZMA_CHECK_NONE;
    sp->stream_mode = 0;

    // The delta distance is one sample, as the directory stands when the
    // codec is installed.
    const uint16_t bits = tif->tif_dir.td_bitspersample;
    sp->delta_options.type = LZMA_DELTA_TYPE_BYTE;
    sp->delta_options.dist = bits % 8 == 0 && bits / 8 >= LZMA_DELTA_DIST_MIN ? bits / 8u : 1u;
    if (sp->delta_options.dist > LZMA_DELTA_DIST_MAX) sp->delta_options.dist = 1;
    sp->filters[0] = {LZMA_FILTER_DELTA, &sp->delta_options};
    (void)lzma_lzma_preset(&sp->lzma_options, static_cast<uint32_t>(sp->preset));
    sp->filters[1] = {LZMA_FILTER_LZMA2, &sp->lzma_options};
    sp->filters[2] = {LZMA_VLI_UNKNOWN, nullptr};
    return quarvel::CodecInstall<kLZMASlots>(tif, sp);
}
