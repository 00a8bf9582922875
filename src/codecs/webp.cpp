// Compression 50001, "WEBP": every strip or tile of an 8-bit RGB or RGBA
// image is one WebP image, lossy or lossless, coded by libwebp.
//
// Decoding feeds the whole strip to libwebp's incremental decoder on the
// first read: a whole-strip read of the right size is decoded straight into
// the caller's buffer, anything smaller (scanlines) into a buffer of ours,
// from which later reads of the same strip take their rows.  Encoding
// collects the strip's samples and codes them at post-encode time, with
// libwebp writing into the raw buffer.
//
// Hazards: the WebP image comes from the file.  Its dimensions must be those
// of the strip or tile (at most 16383 on either side, WebP's own limit)
// before any memory is sized by them, and libwebp checks the output buffer
// against the bitstream.  A failed strip zeroes the caller's buffer and
// refuses its further rows until the next strip starts.
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>

#include "codecs/codec.h"

namespace {

constexpr int kDecodingBit = 1;
constexpr int kEncodingBit = 2;
constexpr int kDefaultQuality = 75;
constexpr uint32_t kMaxDimension = 16383;  // WebP's 14-bit sizes

constexpr TIFFField kWebPFields[] = {
    {TIFFTAG_WEBP_LEVEL, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>("WEBP quality"), nullptr},
    {TIFFTAG_WEBP_LOSSLESS, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>("WEBP lossless/lossy"), nullptr},
    {TIFFTAG_WEBP_LOSSLESS_EXACT, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>("WEBP exact lossless"), nullptr},
};

struct WebPState {
    uint16_t nsamples;   // 3 or 4, as seen by the last setup
    int failed;          // the current strip or tile gave up
    int lossless;        // 0 lossy
    int lossless_exact;  // keep RGB under fully transparent alpha
    int quality;
    WebPPicture picture;  // freed whatever its state: a zeroed picture owns nothing
    WebPConfig encoder_config;
    uint8_t* buffer;         // samples to encode, or the decoded image
    uint32_t buffer_offset;  // encoder: bytes of buffer filled
    uint32_t buffer_size;
    WebPIDecoder* decoder;  // null between strips
    WebPDecBuffer dec_buffer;
    int last_y;                              // rows of the decoded image already delivered
    uint32_t segment_width, segment_height;  // of the strip or tile being decoded
    int stream_mode;                         // kDecodingBit or kEncodingBit
    quarvel::CodecTagChain tags;
};

WebPState* WebPGetState(TIFF* tif) { return static_cast<WebPState*>(tif->tif_codecstate); }

// Width and height of the strip or tile being started: a strip holds the
// rows from tif_row to its end.
void WebPSegmentSize(TIFF* tif, uint32_t* width, uint32_t* height) {
    const TIFFDir& td = tif->tif_dir;
    if (isTiled(tif)) {
        *width = td.td_tilewidth;
        *height = td.td_tilelength;
        return;
    }
    *width = td.td_imagewidth;
    const uint32_t left = td.td_imagelength > tif->tif_row ? td.td_imagelength - tif->tif_row : 0;
    *height = std::min(td.td_rowsperstrip, left);
}

// Bands and sample format, the same for both directions.  Separate planes
// would hand the codec one band per strip: refused rather than coded as
// pixels of three.
[[nodiscard]] int WebPCheckLayout(TIFF* tif, WebPState* sp, const char* module) {
    const TIFFDir& td = tif->tif_dir;
    sp->nsamples = td.td_samplesperpixel;
    if (sp->nsamples != 3 && sp->nsamples != 4)
        return quarvel::fail(tif, module,
                             "WEBP driver doesn't support %d bands. Must be 3 (RGB) or 4 (RGBA) "
                             "bands.",
                             sp->nsamples);
    if (td.td_bitspersample != 8 || td.td_sampleformat != SAMPLEFORMAT_UINT)
        return quarvel::fail(tif, module, "WEBP driver requires 8 bit unsigned data");
    if (td.td_planarconfig != PLANARCONFIG_CONTIG)
        return quarvel::fail(tif, module,
                             "TIFF WEBP requires data to be stored contiguously in RGB e.g. "
                             "RGBRGBRGB or RGBARGBARGBA");
    return 1;
}

void WebPFreeDecoder(WebPState* sp) {
    if (sp->decoder) {
        WebPIDelete(sp->decoder);
        sp->decoder = nullptr;
    }
    WebPFreeDecBuffer(&sp->dec_buffer);  // external memory: nothing of libwebp's left
}

void WebPFreeBuffer(TIFF* tif, WebPState* sp) {
    _TIFFfreeExt(tif, sp->buffer);
    sp->buffer = nullptr;
    sp->buffer_size = 0;
    sp->buffer_offset = 0;
}

[[nodiscard]] int TWebPFixupTags(TIFF* tif) {
    static const char module[] = "TWebPFixupTags";
    if (tif->tif_dir.td_planarconfig != PLANARCONFIG_CONTIG)
        return quarvel::fail(tif, module,
                             "TIFF WEBP requires data to be stored contiguously in RGB e.g. "
                             "RGBRGBRGB or RGBARGBARGBA");
    return 1;
}

// ---- Decoding --------------------------------------------------------------

[[nodiscard]] int WebPSetupDecode(TIFF* tif) {
    static const char module[] = "WebPSetupDecode";
    WebPState* sp = WebPGetState(tif);
    if (!WebPCheckLayout(tif, sp, module)) return 0;
    if (sp->stream_mode & kEncodingBit) {
        WebPPictureFree(&sp->picture);
        WebPFreeBuffer(tif, sp);
        sp->stream_mode = 0;
    }
    sp->stream_mode |= kDecodingBit;
    return 1;
}

[[nodiscard]] int TWebPPreDecode(TIFF* tif, uint16_t) {
    static const char module[] = "TWebPPreDecode";
    WebPState* sp = WebPGetState(tif);
    WebPSegmentSize(tif, &sp->segment_width, &sp->segment_height);
    if (sp->segment_width > kMaxDimension || sp->segment_height > kMaxDimension)
        return quarvel::fail(tif, module, "WEBP maximum image dimensions are 16383 x 16383.");
    if (!(sp->stream_mode & kDecodingBit) && !tif->tif_setupdecode(tif)) return 0;
    WebPFreeDecoder(sp);
    sp->failed = 0;
    return 1;
}

// Zeroes what the caller gets and refuses the rest of the strip.
void WebPGiveUp(WebPState* sp, uint8_t* buf, tmsize size) {
    if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
    sp->failed = 1;
}

// The first read of a strip or tile: checks the WebP header against the
// directory and starts the decoder, into buf when the read takes the whole
// image.
[[nodiscard]] int WebPStartImage(TIFF* tif, WebPState* sp, uint8_t* buf, tmsize size) {
    static const char module[] = "WebPDecode";
    const uint8_t* data = tif->tif_rawpos;
    const size_t avail = tif->tif_rawleft > 0
                             ? static_cast<size_t>(std::min<tmsize>(tif->tif_rawleft, 0xFFFFFFFF))
                             : 0;
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(data, avail, &width, &height))
        return quarvel::fail(tif, module, "WebPGetInfo() failed");
    if (static_cast<uint32_t>(width) != sp->segment_width ||
        static_cast<uint32_t>(height) != sp->segment_height)
        return quarvel::fail(tif, module, "WebP blob dimension is %dx%d. Expected %ux%u", width,
                             height, sp->segment_width, sp->segment_height);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) ||
        WebPGetFeatures(data, avail, &config.input) != VP8_STATUS_OK)
        return quarvel::fail(tif, module, "WebPInitDecoderConfig() failed");
    // An opaque image fills an alpha band with 255.
    const bool alpha = config.input.has_alpha != 0;
    if (alpha ? sp->nsamples != 4 : sp->nsamples != 3 && sp->nsamples != 4)
        return quarvel::fail(tif, module, "WebP blob band count is %d. Expected %d", alpha ? 4 : 3,
                             sp->nsamples);

    // At most 16383 x 16383 x 4 bytes: the sizes equal the segment's.
    const uint32_t stride = static_cast<uint32_t>(width) * sp->nsamples;
    const uint32_t image = stride * static_cast<uint32_t>(height);
    uint8_t* out = buf;
    if (size != static_cast<tmsize>(image)) {
        if (sp->buffer_size < image) {
            WebPFreeBuffer(tif, sp);
            sp->buffer = static_cast<uint8_t*>(_TIFFmallocExt(tif, image));
            if (!sp->buffer) return quarvel::fail(tif, module, "Cannot allocate buffer");
            sp->buffer_size = image;
        }
        out = sp->buffer;
    }
    sp->last_y = 0;
    if (!WebPInitDecBuffer(&sp->dec_buffer))
        return quarvel::fail(tif, module, "Unable to allocate WebP decoder.");
    sp->dec_buffer.colorspace = sp->nsamples > 3 ? MODE_RGBA : MODE_RGB;
    sp->dec_buffer.is_external_memory = 1;
    sp->dec_buffer.u.RGBA.rgba = out;
    sp->dec_buffer.u.RGBA.stride = static_cast<int>(stride);
    sp->dec_buffer.u.RGBA.size = image;
    sp->decoder = WebPINewDecoder(&sp->dec_buffer);
    if (!sp->decoder) return quarvel::fail(tif, module, "Unable to allocate WebP decoder.");
    return 1;
}

[[nodiscard]] int WebPDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "WebPDecode";
    WebPState* sp = WebPGetState(tif);
    if (sp->failed) {
        WebPGiveUp(sp, buf, size);
        return quarvel::fail(tif, module,
                             "ZIPDecode: Scanline %u cannot be read due to previous error",
                             tif->tif_row);
    }
    if (!sp->decoder && !WebPStartImage(tif, sp, buf, size)) {
        WebPGiveUp(sp, buf, size);
        return 0;
    }
    const tmsize stride = sp->dec_buffer.u.RGBA.stride;
    if (size % stride != 0) {
        if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
        return quarvel::fail(tif, module, "Fractional scanlines cannot be read");
    }
    if (tif->tif_rawleft > 0) {
        const VP8StatusCode status =
            WebPIAppend(sp->decoder, tif->tif_rawpos, static_cast<size_t>(tif->tif_rawleft));
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) {
            WebPGiveUp(sp, buf, size);
            if (status == VP8_STATUS_OUT_OF_MEMORY)
                return quarvel::fail(tif, module, "Out of memory.");
            if (status == VP8_STATUS_INVALID_PARAM)
                return quarvel::fail(tif, module, "Invalid parameter used.");
            return quarvel::fail(tif, module, "Unrecognized error.");
        }
    }
    int rows = 0;
    int width = 0;
    int height = 0;
    int row_stride = 0;
    const uint8_t* image = WebPIDecGetRGB(sp->decoder, &rows, &width, &height, &row_stride);
    if (!image || (rows - sp->last_y) * stride < size) {
        WebPGiveUp(sp, buf, size);
        return quarvel::fail(tif, module, "Unable to decode WebP data.");
    }
    const auto lines = static_cast<int>(size / stride);
    if (sp->dec_buffer.u.RGBA.rgba != buf) {
        std::memcpy(buf, image + static_cast<size_t>(sp->last_y) * static_cast<size_t>(stride),
                    static_cast<size_t>(size));
    } else {
        if (rows != lines) {
            WebPGiveUp(sp, buf, size);
            return quarvel::fail(tif, module,
                                 "Unable to decode WebP data: less lines than expected.");
        }
        WebPFreeDecoder(sp);
    }
    tif->tif_rawpos += tif->tif_rawleft;
    tif->tif_rawleft = 0;
    sp->last_y += lines;
    return 1;
}

// ---- Encoding --------------------------------------------------------------

[[nodiscard]] int WebPSetupEncode(TIFF* tif) {
    static const char module[] = "WebPSetupEncode";
    WebPState* sp = WebPGetState(tif);
    if (!WebPCheckLayout(tif, sp, module)) return 0;
    if (sp->stream_mode & kDecodingBit) {
        WebPFreeDecoder(sp);
        sp->last_y = 0;
        sp->stream_mode = 0;
    }
    sp->stream_mode |= kEncodingBit;
    // A picture of an earlier directory lets go of its pixels first.
    WebPPictureFree(&sp->picture);
    if (!WebPPictureInit(&sp->picture))
        return quarvel::fail(tif, module, "Error initializing WebP picture.");
    if (!WebPConfigPreset(&sp->encoder_config, WEBP_PRESET_DEFAULT,
                          static_cast<float>(sp->quality)))
        return quarvel::fail(tif, module, "Error creating WebP encoder configuration.");
    sp->encoder_config.lossless = sp->lossless;
    if (sp->lossless) {
        sp->picture.use_argb = 1;
        sp->encoder_config.exact = sp->lossless_exact;
    }
    if (!WebPValidateConfig(&sp->encoder_config))
        return quarvel::fail(tif, module, "Error with WebP encoder configuration.");
    return 1;
}

// libwebp's output goes into the raw buffer; a full buffer is handed to the
// file, so that a strip may encode larger than the buffer.
int TWebPDatasetWriter(const uint8_t* data, size_t size, const WebPPicture* picture) {
    static const char module[] = "TWebPDatasetWriter";
    auto* tif = static_cast<TIFF*>(picture->custom_ptr);
    while (size > 0) {
        if (tif->tif_rawleft >= tif->tif_rawdatasize) {
            const auto excess = static_cast<size_t>(tif->tif_rawleft - tif->tif_rawdatasize) + size;
            // Emptied, unless the buffer is not the output of a write.
            if (!quarvel::CodecFlushOutput(tif, tif->tif_rawpos) ||
                tif->tif_rawleft >= tif->tif_rawdatasize)
                return quarvel::fail(tif, module, "Buffer too small by %zu bytes.", excess);
            continue;
        }
        const size_t n =
            std::min(size, static_cast<size_t>(tif->tif_rawdatasize - tif->tif_rawleft));
        std::memcpy(tif->tif_rawpos, data, n);
        tif->tif_rawpos += n;
        tif->tif_rawleft += static_cast<tmsize>(n);
        data += n;
        size -= n;
    }
    return 1;
}

[[nodiscard]] int TWebPPreEncode(TIFF* tif, uint16_t) {
    static const char module[] = "TWebPPreEncode";
    WebPState* sp = WebPGetState(tif);
    if (sp->stream_mode != kEncodingBit && !tif->tif_setupencode(tif)) return 0;
    uint32_t width = 0;
    uint32_t height = 0;
    WebPSegmentSize(tif, &width, &height);
    if (width > kMaxDimension || height > kMaxDimension)
        return quarvel::fail(tif, module, "WEBP maximum image dimensions are 16383 x 16383.");
    WebPFreeBuffer(tif, sp);
    const uint32_t size = width * height * sp->nsamples;
    // Zeroed: rows a caller never writes encode as black, not as leftovers.
    sp->buffer = static_cast<uint8_t*>(_TIFFcallocExt(tif, 1, size));
    if (!sp->buffer && size > 0) return quarvel::fail(tif, module, "Cannot allocate buffer");
    sp->buffer_size = size;
    sp->buffer_offset = 0;
    sp->picture.width = static_cast<int>(width);
    sp->picture.height = static_cast<int>(height);
    sp->picture.writer = TWebPDatasetWriter;
    sp->picture.custom_ptr = tif;
    return 1;
}

[[nodiscard]] int TWebPEncode(TIFF* tif, uint8_t* data, tmsize size, uint16_t) {
    static const char module[] = "TWebPEncode";
    WebPState* sp = WebPGetState(tif);
    if (size <= 0) return 1;
    if (uint64_t{sp->buffer_offset} + static_cast<uint64_t>(size) > sp->buffer_size)
        return quarvel::fail(tif, module, "Too many bytes to be written");
    std::memcpy(sp->buffer + sp->buffer_offset, data, static_cast<size_t>(size));
    sp->buffer_offset += static_cast<uint32_t>(size);
    return 1;
}

const char* WebPEncoderErrorText(WebPEncodingError code) {
    static const char* const kTexts[] = {
        "Out of memory",
        "Out of memory while flushing bits",
        "A pointer parameter is NULL",
        "Configuration is invalid",
        "Picture has invalid width/height",
        "Partition is bigger than 512k. Try using less SEGMENTS, or increase PARTITION_LIMIT value",
        "Partition is bigger than 16M",
        "Error while fludshing bytes",
        "File is bigger than 4G",
        "User interrupted",
    };
    const int i = static_cast<int>(code);
    return i >= 1 && i <= 10 ? kTexts[i - 1] : nullptr;
}

[[nodiscard]] int WebPPostEncode(TIFF* tif) {
    static const char module[] = "WebPPostEncode";
    WebPState* sp = WebPGetState(tif);
    if (!(sp->stream_mode & kEncodingBit) || !sp->buffer) return 1;
    const int stride = sp->picture.width * sp->nsamples;
    if (sp->nsamples == 4) {
        if (!WebPPictureImportRGBA(&sp->picture, sp->buffer, stride))
            return quarvel::fail(tif, module, "WebPPictureImportRGBA() failed");
    } else if (!WebPPictureImportRGB(&sp->picture, sp->buffer, stride)) {
        return quarvel::fail(tif, module, "WebPPictureImportRGB() failed");
    }
    if (!WebPEncode(&sp->encoder_config, &sp->picture)) {
        const char* text = WebPEncoderErrorText(sp->picture.error_code);
        if (!text) {
            quarvel::fail(tif, module, "WebPEncode returned an unknown error code: %d",
                          static_cast<int>(sp->picture.error_code));
            text = "Unknown WebP error type.";
        }
        return quarvel::fail(tif, module, "WebPEncode() failed : %s", text);
    }
    sp->picture.custom_ptr = nullptr;
    if (!_TIFFFlushRawData(tif))
        return quarvel::fail(tif, module, "Error flushing TIFF WebP encoder.");
    return 1;
}

// ---- Tags and life cycle ---------------------------------------------------

[[nodiscard]] int WebPVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "WebPVSetField";
    WebPState* sp = WebPGetState(tif);
    switch (tag) {
        case TIFFTAG_WEBP_LEVEL:
            sp->quality = va_arg(ap, int);
            if (sp->quality < 1 || sp->quality > 100)
                quarvel::warning(tif, module, "WEBP_LEVEL should be between 1 and 100");
            return 1;
        case TIFFTAG_WEBP_LOSSLESS:
            sp->lossless = va_arg(ap, int);
            if (sp->lossless) sp->quality = 100;
            return 1;
        case TIFFTAG_WEBP_LOSSLESS_EXACT:
            sp->lossless_exact = va_arg(ap, int);
            return 1;
        default:
            return sp->tags.vsetparent(tif, tag, ap);
    }
}

[[nodiscard]] int WebPVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    WebPState* sp = WebPGetState(tif);
    switch (tag) {
        case TIFFTAG_WEBP_LEVEL:
            *va_arg(ap, int*) = sp->quality;
            return 1;
        case TIFFTAG_WEBP_LOSSLESS:
            *va_arg(ap, int*) = sp->lossless;
            return 1;
        case TIFFTAG_WEBP_LOSSLESS_EXACT:
            *va_arg(ap, int*) = sp->lossless_exact;
            return 1;
        default:
            return sp->tags.vgetparent(tif, tag, ap);
    }
}

void WebPRelease(TIFF* tif, WebPState* sp) {
    WebPPictureFree(&sp->picture);
    WebPFreeDecoder(sp);
    WebPFreeBuffer(tif, sp);
}

void WebPCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, WebPRelease); }

constexpr quarvel::CodecSlots kWebPSlots{
    .tags = {.vsetfield = WebPVSetField, .vgetfield = WebPVGetField},
    .fixuptags = TWebPFixupTags,
    .decode = {WebPSetupDecode, TWebPPreDecode, WebPDecode},
    .encode = {WebPSetupEncode, TWebPPreEncode, TWebPEncode, WebPPostEncode},
    .codeccleanup = WebPCleanup};

}  // namespace

extern "C" int TIFFInitWebP(TIFF* tif, int) {
    static const char module[] = "TIFFInitWebP";
    if (!quarvel::CodecMergeFields(tif, kWebPFields, module,
                                   "Merging WebP codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<WebPState>(tif, module, "No space for WebP state block");
    if (!sp) return 0;
    sp->quality = kDefaultQuality;
    sp->lossless = 0;
    sp->lossless_exact = 1;
    sp->buffer = nullptr;
    sp->decoder = nullptr;
    sp->last_y = 0;
    sp->stream_mode = 0;
    return quarvel::CodecInstall<kWebPSlots>(tif, sp);
}
