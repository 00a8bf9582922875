// Compression 7 ("JPEG"): every strip or tile is one JPEG stream, usually
// abbreviated, with the quantisation and Huffman tables kept once in
// "JPEGTables" as a tables-only stream.  libjpeg (version-62 interface) does
// the coding; this file adds the tags, the checks of each stream against the
// directory, YCbCr delivered as stored (subsampled blocks) or as RGB, and the
// limits that keep hostile streams cheap.
//
// The file is compiled twice: as itself for 8-bit samples, and through
// jpeg12.cpp against a second libjpeg built for 12-bit samples (its symbols
// renamed).  The 8-bit codec hands an image with 12-bit samples over to the
// 12-bit one when its decoder or encoder is first set up.
//
// Every libjpeg call runs inside a small wrapper that sets the non-local
// return point; libjpeg's error exit jumps back there.  Nothing with a
// destructor lives in those wrappers or in libjpeg's frames.
//
// Hazards: the streams come from the file.  Their dimensions, component
// count, precision and sampling are checked against the directory before
// decompression starts, so output never outgrows the caller's buffer; a
// multi-scan stream is refused beyond a scan count and (with a libjpeg memory
// limit) beyond an estimate of its coefficient memory.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs/codec.h"

#ifndef QUARVEL_JPEG_SETTINGS_DEFINED
#define QUARVEL_JPEG_SETTINGS_DEFINED
namespace quarvel::jpeg {
// What carries over when the 8-bit codec hands an image to the 12-bit one:
// the chained procedures, the tables and the pseudo-tag values.
struct JPEGSettings {
    // Tag procedures of the handle that were installed before this codec's own, so that unknown
    // tags and printing can be passed on to them.
    CodecTagChain tags;
    // Default strip-size procedure that was in place before this codec; JPEGDefaultStripSize calls
    // it and then rounds its answer.
    TIFFStripMethod parent_stripsize;
    TIFFTileMethod parent_tilesize;
    // Freed and replaced by JPEGVSetField and JPEGTablesDestination and freed in JPEGRelease. Only
    // the state that holds it owns it, so a copy of these settings moves ownership with it.
    uint8_t* tables;  // "JPEGTables", owned
    // During table writing this is the allocated size, and JPEGTablesTerm trims it to the bytes
    // actually written.
    uint32_t tables_length;
    int quality_setting;
    int color_mode;
    int tables_mode;
    // Set once the YCbCrSubsampling tag has been given, which tells JPEGFixupTags to leave the tag
    // values alone.
    int subsampling_set;
    // Highest scan number the progress monitor allows before it aborts decoding. It is reset from
    // the environment at every JPEGPreDecode.
    int max_scans;
    // Keeps the progressive-mode warning to one per handle.
    int progressive_warned;
    // Sticky flag: once a raw block row fails to reach libjpeg, every later JPEGEncodeRaw call on
    // the same stream is refused until JPEGPreEncode clears it.
    int raw_encode_failed;
};
}  // namespace quarvel::jpeg
#endif

#ifdef QUARVEL_JPEG12
// Both builds compile the same source, so a mismatch between the build flag and the header that
// was seen would give a codec whose JSAMPLE size disagrees with its libjpeg.
static_assert(BITS_IN_JSAMPLE == 12, "jpeg12.cpp must see the 12-bit jpeglib.h first");
#else
static_assert(BITS_IN_JSAMPLE == 8, "the 8-bit codec needs the 8-bit jpeglib.h");
#endif

// Defined only in the 12-bit build. The 8-bit build calls it to rebuild the handle's state with
// the 12-bit layout.
extern "C" int TIFFReInitJPEG_12(TIFF* tif, const quarvel::jpeg::JPEGSettings* settings, int scheme,
                                 int is_encode);

namespace {

using quarvel::jpeg::JPEGSettings;

// Sample precision of this build: 8 or 12. It selects the packing paths below at compile time.
constexpr int kBits = BITS_IN_JSAMPLE;
constexpr int kDefaultMaxScans = 100;
constexpr uint32_t kMaxDimension = 65500;
// A libjpeg compressor memory limit below this is raised to it, unless the user chose one through
// JPEGMEM.
constexpr long kCompressMemory = 10L * 1024 * 1024;
// JPEGTables output buffer grows in steps of this many bytes.
constexpr size_t kTablesChunk = 1000;
// Size of the zero-filled JPEGTables that TIFFInitJPEG allocates for a new file.
[[maybe_unused]] constexpr size_t kPlaceholderTables = 2000;
// Size of the read buffer FixupReader uses on the first strile.
constexpr size_t kFixupChunk = 2048;

// Registers JPEGTables as a real directory tag with a variable 32-bit count. The other three are
// pseudo-tags with FIELD_IGNORE, so they hold settings and are never written to the file.
[[maybe_unused]] constexpr TIFFField kJPEGFields[] = {
    {TIFFTAG_JPEGTABLES, -3 /* variable, 32-bit count */, -3, TIFF_UNDEFINED, 0,
     TIFF_SETGET_COUNT32_UINT8, FIELD_CODEC, 0, 1, const_cast<char*>("JPEGTables"), nullptr},
    {TIFFTAG_JPEGQUALITY, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 1, 0,
     const_cast<char*>(""), nullptr},
    {TIFFTAG_JPEGCOLORMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 0, 0,
     const_cast<char*>(""), nullptr},
    {TIFFTAG_JPEGTABLESMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 0, 0,
     const_cast<char*>(""), nullptr},
};

// Compressor and decompressor share libjpeg's common header, so comm can be handed to calls that
// work on either kind of object.
union JPEGObject {
    jpeg_common_struct comm;
    jpeg_compress_struct c;
    jpeg_decompress_struct d;
};

struct JPEGState {
    // Must stay the first member: StateOf turns the j_common_ptr libjpeg passes to the hooks back
    // into this struct by a plain cast.
    JPEGObject cinfo;  // first: libjpeg's hooks find the state from it
    // Nonzero while cinfo holds a live libjpeg object. JPEGCreate and JPEGDestroy keep it in step
    // with that object.
    int cinfo_created;
    jpeg_error_mgr err;
    // Set anew by every wrapper before it calls libjpeg. JPEGErrorExit and the progress monitor
    // jump here, so the target is always the wrapper that is still running.
    jmp_buf failure_return;
    jpeg_progress_mgr progress;
    jpeg_destination_mgr dest;
    jpeg_source_mgr src;
    TIFF* tif;
    uint16_t photometric;
    // Subsampling factors, both 1 unless the photometric is YCbCr. For separate planes they shrink
    // the size of chroma planes.
    uint16_t h_sampling, v_sampling;
    // Bytes of one row of the caller's buffer for the current strip or tile. It is set by
    // JPEGSegment.
    tmsize line_bytes;
    // Per-component row buffers for raw (subsampled) data, allocated from libjpeg's image pool.
    // Each holds v_samp_factor times DCTSIZE rows.
    JSAMPARRAY downsampled_rows[MAX_COMPONENTS];
    // Count of block rows already taken from or put into downsampled_rows. When it reaches
    // DCTSIZE, a full iMCU row has been consumed or filled.
    int block_rows_used;
    // Sum of h times v over all components, which is the number of samples one interleaved block
    // holds in the caller's buffer. For 2x2 YCbCr it is 4 + 1 + 1 = 6.
    int samples_per_block;
    JPEGSettings s;
};

JPEGState* JPEGGetState(TIFF* tif) { return static_cast<JPEGState*>(tif->tif_codecstate); }

// Relies on the object libjpeg was given being the one embedded in JPEGState. It must not be
// called on any other libjpeg object.
JPEGState* StateOf(j_common_ptr cinfo) {
    static_assert(offsetof(JPEGState, cinfo) == 0);
    return reinterpret_cast<JPEGState*>(cinfo);
}

// A handle whose object was never created counts as neither kind, so callers check cinfo_created
// too when they need a compressor.
bool IsDecompressor(const JPEGState* sp) {
    return sp->cinfo_created && sp->cinfo.comm.is_decompressor;
}

// ---- libjpeg hooks ---------------------------------------------------------

[[noreturn]] void JPEGErrorExit(j_common_ptr cinfo) {
    // libjpeg calls this in place of its own error exit. It reports the message, resets the object
    // so it can be used again, and leaves libjpeg's frames by jumping to the wrapper, which then
    // returns its failure value.
    JPEGState* sp = StateOf(cinfo);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    (void)quarvel::fail(sp->tif, "JPEGLib", "%s", buffer);
    jpeg_abort(cinfo);
    std::longjmp(sp->failure_return, 1);
}

// Routes libjpeg's warnings and trace messages to the library's warning handler instead of stderr.
void JPEGOutputMessage(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    quarvel::warning(StateOf(cinfo)->tif, "JPEGLib", "%s", buffer);
}

// libjpeg calls this between passes. Only decompression is limited: a stream whose scan count
// reaches max_scans is aborted through the same jump as an error, which bounds the work a stream
// with many scans can cause.
void JPEGProgressMonitor(j_common_ptr cinfo) {
    JPEGState* sp = StateOf(cinfo);
    if (!cinfo->is_decompressor) return;
    const int scan = sp->cinfo.d.input_scan_number;
    if (scan >= sp->s.max_scans) {
        (void)quarvel::fail(
            sp->tif, "TIFFjpeg_progress_monitor",
            "Scan number %d exceeds maximum scans (%d). This limit can be raised through the "
            "QUARVEL_JPEG_MAX_ALLOWED_SCAN_NUMBER environment variable.",
            scan, sp->s.max_scans);
        jpeg_abort(cinfo);
        std::longjmp(sp->failure_return, 1);
    }
}

// ---- Wrapped libjpeg calls: 1 (or the call's count), 0 or -1 on failure ---

[[nodiscard]] int JPEGCreate(JPEGState* sp, bool decompress) {
    // An object of the wanted kind is kept, which preserves the tables it has already read. An
    // object of the other kind is destroyed first, because the union holds only one kind at a
    // time.
    if (sp->cinfo_created) {
        if (IsDecompressor(sp) == decompress) return 1;
        jpeg_destroy(&sp->cinfo.comm);  // cannot fail
        sp->cinfo_created = 0;
    }
    // The error manager has to be hooked before creation, because jpeg_Create* can itself raise an
    // error.
    sp->cinfo.comm.err = jpeg_std_error(&sp->err);
    sp->err.error_exit = JPEGErrorExit;
    sp->err.output_message = JPEGOutputMessage;
    sp->cinfo.comm.client_data = nullptr;
    // Direct return of setjmp: 0 on the first pass, nonzero after JPEGErrorExit jumped back, in
    // which case this returns 0 and cinfo_created stays 0.
    if (setjmp(sp->failure_return)) return 0;
    if (decompress) {
        jpeg_CreateDecompress(&sp->cinfo.d, JPEG_LIB_VERSION, sizeof(sp->cinfo.d));
    } else {
        jpeg_CreateCompress(&sp->cinfo.c, JPEG_LIB_VERSION, sizeof(sp->cinfo.c));
        // A limit of 0 means libjpeg has no limit, and that is left alone. Only a positive limit
        // below 10 MiB is raised, and only when JPEGMEM is unset.
        if (sp->cinfo.c.mem->max_memory_to_use > 0 &&
            sp->cinfo.c.mem->max_memory_to_use < kCompressMemory && !std::getenv("JPEGMEM"))
            sp->cinfo.c.mem->max_memory_to_use = kCompressMemory;
    }
    sp->cinfo_created = 1;
    return 1;
}

// Returns libjpeg's header code: JPEG_HEADER_OK or JPEG_HEADER_TABLES_ONLY. It returns -1 if
// libjpeg raised an error, a value neither caller accepts.
[[nodiscard]] int JPEGReadHeader(JPEGState* sp, bool require_image) {
    if (setjmp(sp->failure_return)) return -1;
    return jpeg_read_header(&sp->cinfo.d, require_image ? TRUE : FALSE);
}

[[nodiscard]] int JPEGHasMultipleScans(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    return jpeg_has_multiple_scans(&sp->cinfo.d) ? 1 : 0;
}

[[nodiscard]] int JPEGStartDecompress(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    return jpeg_start_decompress(&sp->cinfo.d) ? 1 : 0;
}

// The -1 on error is kept apart from a count of 0, and callers treat anything but 1 as failure.
[[nodiscard]] int JPEGReadScanlines(JPEGState* sp, JSAMPROW row) {
    if (setjmp(sp->failure_return)) return -1;
    return static_cast<int>(jpeg_read_scanlines(&sp->cinfo.d, &row, 1));
}

[[nodiscard]] int JPEGReadRawData(JPEGState* sp, JDIMENSION lines) {
    if (setjmp(sp->failure_return)) return -1;
    return static_cast<int>(jpeg_read_raw_data(&sp->cinfo.d, sp->downsampled_rows, lines));
}

[[nodiscard]] int JPEGFinishDecompress(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    return jpeg_finish_decompress(&sp->cinfo.d) ? 1 : 0;
}

// Resets a decompressor between streams while keeping the tables it has loaded, so the next
// abbreviated stream can use them.
[[nodiscard]] int JPEGAbort(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_abort(&sp->cinfo.comm);
    return 1;
}

// Per component, rows x (width in blocks x 8) samples from the image pool.
[[nodiscard]] int JPEGAllocDownsampled(JPEGState* sp, jpeg_component_info* comps, int count) {
    if (setjmp(sp->failure_return)) return 0;
    for (int ci = 0; ci < count; ++ci)
        sp->downsampled_rows[ci] = (*sp->cinfo.comm.mem->alloc_sarray)(
            &sp->cinfo.comm, JPOOL_IMAGE, comps[ci].width_in_blocks * DCTSIZE,
            static_cast<JDIMENSION>(comps[ci].v_samp_factor * DCTSIZE));
    return 1;
}

[[nodiscard]] int JPEGSetDefaults(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_set_defaults(&sp->cinfo.c);
    return 1;
}

[[nodiscard]] int JPEGSetColorspace(JPEGState* sp, J_COLOR_SPACE space) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_set_colorspace(&sp->cinfo.c, space);
    return 1;
}

[[nodiscard]] int JPEGSetQuality(JPEGState* sp, int quality) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_set_quality(&sp->cinfo.c, quality, FALSE);
    return 1;
}

[[nodiscard]] int JPEGSuppressTables(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_suppress_tables(&sp->cinfo.c, TRUE);
    return 1;
}

[[nodiscard]] int JPEGWriteTablesOnly(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_write_tables(&sp->cinfo.c);
    return 1;
}

[[nodiscard]] int JPEGStartCompress(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_start_compress(&sp->cinfo.c, FALSE);
    return 1;
}

[[nodiscard]] int JPEGWriteScanlines(JPEGState* sp, JSAMPROW row) {
    if (setjmp(sp->failure_return)) return -1;
    return static_cast<int>(jpeg_write_scanlines(&sp->cinfo.c, &row, 1));
}

[[nodiscard]] int JPEGWriteRawData(JPEGState* sp, JDIMENSION lines) {
    if (setjmp(sp->failure_return)) return -1;
    return static_cast<int>(jpeg_write_raw_data(&sp->cinfo.c, sp->downsampled_rows, lines));
}

[[nodiscard]] int JPEGFinishCompress(JPEGState* sp) {
    if (setjmp(sp->failure_return)) return 0;
    jpeg_finish_compress(&sp->cinfo.c);
    return 1;
}

// The object's memory is released even if libjpeg fails during destruction, and the flag is
// cleared in every case.
void JPEGDestroy(JPEGState* sp) {
    if (!sp->cinfo_created) return;
    if (setjmp(sp->failure_return) == 0) jpeg_destroy(&sp->cinfo.comm);
    sp->cinfo_created = 0;
}

// ---- Source managers -------------------------------------------------------

void JPEGInitSource(j_decompress_ptr) {}

// Input handed to libjpeg is the whole strile, so a refill request means the stream is short.
// libjpeg's end-of-file warning is raised, and a fake EOI marker is fed so decoding stops cleanly
// instead of reading past the buffer.
boolean JPEGFillInputBuffer(j_decompress_ptr cinfo) {
    // Only reached when the data ran out: warn and end the stream.
    static const JOCTET kEOI[2] = {0xFF, JPEG_EOI};
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    WARNMS(cinfo, JWRN_JPEG_EOF);
    sp->src.next_input_byte = kEOI;
    sp->src.bytes_in_buffer = 2;
    return TRUE;
}

// A skip past the end of the data behaves like running out: the remaining bytes are dropped and
// the fake EOI is fed.
void JPEGSkipInputData(j_decompress_ptr cinfo, long count) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    if (count <= 0) return;
    if (static_cast<size_t>(count) > sp->src.bytes_in_buffer) {
        (void)JPEGFillInputBuffer(cinfo);
        return;
    }
    sp->src.next_input_byte += count;
    sp->src.bytes_in_buffer -= static_cast<size_t>(count);
}

void JPEGTermSource(j_decompress_ptr) {}

// Points libjpeg at one block of memory. A negative size is treated as empty, so the first read
// hits JPEGFillInputBuffer.
void JPEGSourceAt(JPEGState* sp, const uint8_t* data, tmsize size) {
    sp->src.init_source = JPEGInitSource;
    sp->src.fill_input_buffer = JPEGFillInputBuffer;
    sp->src.skip_input_data = JPEGSkipInputData;
    sp->src.resync_to_restart = jpeg_resync_to_restart;
    sp->src.term_source = JPEGTermSource;
    sp->src.next_input_byte = data;
    sp->src.bytes_in_buffer = size > 0 ? static_cast<size_t>(size) : 0;
    sp->cinfo.d.src = &sp->src;
}

// ---- Sample rows of the 12-bit build: two samples in three bytes ----------

[[maybe_unused]] void PackRow(const JSAMPLE* in, uint8_t* out, size_t samples) {
    // Packs 12-bit samples two to three bytes, high bits first. For a = 0xABC and b = 0x123 the
    // output is AB C1 23. An odd last sample takes two bytes, and the low nibble of the second is
    // zero.
    size_t i = 0;
    for (; i + 1 < samples; i += 2, out += 3) {
        const auto a = static_cast<unsigned>(in[i]) & 0xFFF;
        const auto b = static_cast<unsigned>(in[i + 1]) & 0xFFF;
        out[0] = static_cast<uint8_t>(a >> 4);
        out[1] = static_cast<uint8_t>(((a & 0xF) << 4) | (b >> 8));
        out[2] = static_cast<uint8_t>(b & 0xFF);
    }
    if (i < samples) {
        const auto a = static_cast<unsigned>(in[i]) & 0xFFF;
        out[0] = static_cast<uint8_t>(a >> 4);
        out[1] = static_cast<uint8_t>((a & 0xF) << 4);
    }
}

// The inverse of PackRow. It reads in[1] for an odd last sample, so the input must hold
// SampleBytes(samples) bytes.
[[maybe_unused]] void UnpackRow(const uint8_t* in, JSAMPLE* out, size_t samples) {
    size_t i = 0;
    for (; i + 1 < samples; i += 2, in += 3) {
        out[i] = static_cast<JSAMPLE>((in[0] << 4) | (in[1] >> 4));
        out[i + 1] = static_cast<JSAMPLE>(((in[1] & 0xF) << 8) | in[2]);
    }
    if (i < samples) out[i] = static_cast<JSAMPLE>((in[0] << 4) | (in[1] >> 4));
}

// Bytes of n samples in the TIFF buffer.
constexpr tmsize SampleBytes(tmsize n) { return (n * kBits + 7) / 8; }

// ---- Tags ------------------------------------------------------------------

void JPEGResetUpsampled(TIFF* tif) {
    // TIFF_UPSAMPLED tells the size routines that rows hold full-resolution RGB rather than
    // subsampled YCbCr blocks. It holds only for contiguous YCbCr with color mode RGB.
    const JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    tif->tif_flags &= ~TIFF_UPSAMPLED;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG && td.td_photometric == PHOTOMETRIC_YCBCR &&
        sp->s.color_mode == JPEGCOLORMODE_RGB)
        tif->tif_flags |= TIFF_UPSAMPLED;
    // Cached sizes follow the flag.
    if (tif->tif_tilesize > 0) tif->tif_tilesize = isTiled(tif) ? TIFFTileSize(tif) : -1;
    // A cached size of 0 or less is left alone, because it has not been computed yet. The other
    // caches are recomputed so they match the flag that was just changed.
    if (tif->tif_scanlinesize > 0) tif->tif_scanlinesize = TIFFScanlineSize(tif);
}

[[nodiscard]] int JPEGVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    JPEGState* sp = JPEGGetState(tif);
    switch (tag) {
        // A count of 0 is refused. The old tables are freed only after the copy has been
        // allocated, so a failed allocation leaves the field as it was.
        case TIFFTAG_JPEGTABLES: {
            const uint32_t count = va_arg(ap, uint32_t);
            if (count == 0) return 0;
            const void* data = va_arg(ap, const void*);
            auto* copy = static_cast<uint8_t*>(_TIFFmallocExt(tif, count));
            if (!copy) return quarvel::fail(tif, "JPEGVSetField", "No space for JPEGTables");
            if (data) std::memcpy(copy, data, count);
            _TIFFfreeExt(tif, sp->s.tables);
            sp->s.tables = copy;
            sp->s.tables_length = count;
            TIFFSetFieldBit(tif, FIELD_CODEC);
            tif->tif_flags |= TIFF_DIRTYDIR;
            return 1;
        }
        case TIFFTAG_JPEGQUALITY:
            sp->s.quality_setting = va_arg(ap, int);
            return 1;
        case TIFFTAG_JPEGCOLORMODE:
            sp->s.color_mode = va_arg(ap, int);
            JPEGResetUpsampled(tif);
            return 1;
        case TIFFTAG_JPEGTABLESMODE:
            sp->s.tables_mode = va_arg(ap, int);
            return 1;
        // The parent stores the new photometric first, and only then can the upsampled flag be
        // worked out from it.
        case TIFFTAG_PHOTOMETRIC: {
            const int r = sp->s.tags.vsetparent(tif, tag, ap);
            JPEGResetUpsampled(tif);
            return r;
        }
        // Marks the subsampling as given explicitly, so JPEGFixupTags does not overwrite it from
        // the stream.
        case TIFFTAG_YCBCRSUBSAMPLING:
            sp->s.subsampling_set = 1;
            return sp->s.tags.vsetparent(tif, tag, ap);
        default:
            return sp->s.tags.vsetparent(tif, tag, ap);
    }
}

[[nodiscard]] int JPEGVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    JPEGState* sp = JPEGGetState(tif);
    switch (tag) {
        case TIFFTAG_JPEGTABLES:
            *va_arg(ap, uint32_t*) = sp->s.tables_length;
            *va_arg(ap, const void**) = sp->s.tables;
            return 1;
        case TIFFTAG_JPEGQUALITY:
            *va_arg(ap, int*) = sp->s.quality_setting;
            return 1;
        case TIFFTAG_JPEGCOLORMODE:
            *va_arg(ap, int*) = sp->s.color_mode;
            return 1;
        case TIFFTAG_JPEGTABLESMODE:
            *va_arg(ap, int*) = sp->s.tables_mode;
            return 1;
        default:
            return sp->s.tags.vgetparent(tif, tag, ap);
    }
}

// The table bytes are not printed, only their count, and only when the field is set.
void JPEGPrintDir(TIFF* tif, FILE* fd, long flags) {
    const JPEGState* sp = JPEGGetState(tif);
    if (sp && TIFFFieldSet(tif, FIELD_CODEC))
        std::fprintf(fd, "  JPEG Tables: (%u bytes)\n", sp->s.tables_length);
    if (sp && sp->s.tags.printdirparent) sp->s.tags.printdirparent(tif, fd, flags);
}

// ---- Subsampling repair from the first strip's frame header ---------------

// Reads the bytes of strile 0 in chunks, never past its byte count.
struct FixupReader {
    // Reads go through the handle's read procedure from the current file position, which the
    // caller has already set to the strile's offset.
    TIFF* tif;
    uint8_t* buffer;
    uint64_t file_left;  // bytes of the strile not yet read
    size_t pos, size;    // within buffer

    // Refills the buffer with at most kFixupChunk bytes of what is left of the strile. It fails at
    // the end of the strile or when a read fails.
    [[nodiscard]] bool Byte(uint8_t* out) {
        if (pos == size) {
            if (file_left == 0) return false;
            const size_t n = file_left < kFixupChunk ? static_cast<size_t>(file_left) : kFixupChunk;
            if (!quarvel::ReadOK(tif, buffer, static_cast<tmsize>(n))) return false;
            file_left -= n;
            pos = 0;
            size = n;
        }
        *out = buffer[pos++];
        return true;
    }
    // JPEG marker lengths are big-endian. Bytes 0x00 0x11 give 17.
    [[nodiscard]] bool Word(uint16_t* out) {
        uint8_t a = 0;
        uint8_t b = 0;
        if (!Byte(&a) || !Byte(&b)) return false;
        *out = static_cast<uint16_t>(a << 8 | b);
        return true;
    }
    // Skips within the buffer when it can. Otherwise the buffer is emptied and the file position
    // is moved forward by the remainder, which must not reach past the strile.
    [[nodiscard]] bool Skip(uint64_t n) {
        const size_t here = size - pos;
        if (n <= here) {
            pos += static_cast<size_t>(n);
            return true;
        }
        n -= here;
        pos = size;
        if (n > file_left) return false;
        const toff at = tif->tif_seekproc(tif->tif_clientdata, 0, SEEK_CUR);
        if (!_TIFFSeekChecked(tif, at + n)) return false;
        file_left -= n;
        return true;
    }
};

enum class Fixup { kDone, kFailed, kNoEquivalent };

// Walks marker segments from the strile's start until the frame header, and takes the luma
// sampling byte from it. SOI has no length. Tables, comment, restart-interval, APPn and scan
// headers are skipped by their length. Any other marker ends the search as a failure.
Fixup JPEGFixupScan(TIFF* tif, FixupReader& r, uint16_t* h, uint16_t* v) {
    const uint16_t spp = tif->tif_dir.td_samplesperpixel;
    for (;;) {
        uint8_t m = 0;
        // Bytes before a marker are skipped up to 0xFF, and then fill bytes of 0xFF are skipped,
        // so m ends up as the marker code.
        do {
            if (!r.Byte(&m)) return Fixup::kFailed;
        } while (m != 0xFF);
        do {
            if (!r.Byte(&m)) return Fixup::kFailed;
        } while (m == 0xFF);
        switch (m) {
            case 0xD8:
                break;
            // These frame markers carry the component sampling. The header length must match the
            // directory: 8 + 3 * 3 = 17 for three samples.
            case 0xC0:
            case 0xC1:
            case 0xC2:
            case 0xC9:
            case 0xCA: {
                uint16_t length = 0;
                if (!r.Word(&length) || length != 8 + 3 * spp) return Fixup::kFailed;
                uint8_t sampling = 0;
                uint8_t other = 0;
                // The 7 skipped bytes are precision, height, width, component count and the first
                // component id. They are followed by the sampling byte and the quantisation table
                // number.
                if (!r.Skip(7) || !r.Byte(&sampling) || !r.Skip(1)) return Fixup::kFailed;
                for (uint16_t c = 1; c < spp; ++c) {
                    if (!r.Skip(1) || !r.Byte(&other) || !r.Skip(1)) return Fixup::kFailed;
                    // Chroma components must be 1x1, because TIFF subsampling has no way to
                    // describe other chroma sampling.
                    if (other != 0x11) return Fixup::kNoEquivalent;
                }
                *h = sampling >> 4;
                *v = sampling & 0xF;
                const auto ok = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
                // A luma byte of 0x21 gives h = 2 and v = 1. Factors other than 1, 2 or 4 have no
                // TIFF equivalent.
                return ok(*h) && ok(*v) ? Fixup::kDone : Fixup::kNoEquivalent;
            }
            case 0xFE:
            case 0xDB:
            case 0xDA:
            case 0xC4:
            case 0xDD: {
                uint16_t length = 0;
                if (!r.Word(&length) || length < 2 || !r.Skip(length - 2u)) return Fixup::kFailed;
                break;
            }
            default:
                if (m >= 0xE0 && m <= 0xEF) {
                    uint16_t length = 0;
                    if (!r.Word(&length) || length < 2 || !r.Skip(length - 2u))
                        return Fixup::kFailed;
                    break;
                }
                return Fixup::kFailed;
        }
    }
}

// Only contiguous three-sample YCbCr without an explicit YCbCrSubsampling tag is checked. Failures
// only warn and return 1, so a file with bad data still opens with the values from the directory.
[[nodiscard]] int JPEGFixupTags(TIFF* tif) {
    static const char module[] = "JPEGFixupTagsSubsampling";
    JPEGState* sp = JPEGGetState(tif);
    TIFFDir& td = tif->tif_dir;
    if (td.td_photometric != PHOTOMETRIC_YCBCR || td.td_planarconfig != PLANARCONFIG_CONTIG ||
        td.td_samplesperpixel != 3 || sp->s.subsampling_set)
        return 1;
    const uint64_t offset = TIFFGetStrileOffset(tif, 0);
    // An offset of 0 means strile 0 has no data yet, as in a file still being written.
    if (offset == 0) return 1;
    const uint64_t count = TIFFGetStrileByteCount(tif, 0);
    auto* buffer = static_cast<uint8_t*>(_TIFFmallocExt(tif, kFixupChunk));
    if (!buffer)
        return quarvel::warn(tif, module,
                             "Unable to allocate memory for auto-correcting of subsampling "
                             "values; auto-correcting skipped");
    FixupReader r{tif, buffer, count, 0, 0};
    uint16_t h = 0;
    uint16_t v = 0;
    Fixup result = Fixup::kFailed;
    // The buffer is freed on every path before the result is looked at.
    if (_TIFFSeekChecked(tif, offset)) result = JPEGFixupScan(tif, r, &h, &v);
    _TIFFfreeExt(tif, buffer);
    switch (result) {
        case Fixup::kFailed:
            return quarvel::warn(tif, module,
                                 "Unable to auto-correct subsampling values, likely corrupt JPEG "
                                 "compressed data in first strip/tile; auto-correcting skipped");
        case Fixup::kNoEquivalent:
            return quarvel::warn(tif, "JPEGFixupTagsSubsamplingSec",
                                 "Subsampling values inside JPEG compressed data have no TIFF "
                                 "equivalent, auto-correction of TIFF subsampling values failed");
        case Fixup::kDone:
            break;
    }
    // The directory is overwritten only when the stream disagrees, so later checks in
    // JPEGPreDecode compare against the stream's own factors.
    if (h != td.td_ycbcrsubsampling[0] || v != td.td_ycbcrsubsampling[1]) {
        quarvel::warning(tif, module,
                         "Auto-corrected former TIFF subsampling values [%u,%u] to match "
                         "subsampling values inside JPEG compressed data [%u,%u]",
                         td.td_ycbcrsubsampling[0], td.td_ycbcrsubsampling[1], h, v);
        td.td_ycbcrsubsampling[0] = h;
        td.td_ycbcrsubsampling[1] = v;
    }
    return 1;
}

// ---- The 12-bit switch -----------------------------------------------------

#ifndef QUARVEL_JPEG12
// Hands the image over to the 12-bit codec; its setup's result.
[[nodiscard]] int JPEGSwitchTo12(TIFF* tif, int is_encode, const char* module) {
#ifdef QUARVEL_HAVE_JPEG12
    (void)module;
    // The libjpeg object lives inside the state that TIFFReInitJPEG_12 reallocates, so it is
    // destroyed first.
    JPEGState* sp = JPEGGetState(tif);
    JPEGDestroy(sp);
    // The settings are copied out before the state block is reallocated, because the realloc may
    // free the block they live in. The tables pointer goes along with them.
    const JPEGSettings copy = sp->s;
    return TIFFReInitJPEG_12(tif, &copy, COMPRESSION_JPEG, is_encode);
#else
    (void)is_encode;
    return quarvel::fail(tif, module,
                         "JPEG images with 12-bit samples are not supported by this build "
                         "(its 12-bit libjpeg is missing)");
#endif
}
#endif

// ---- Decoding --------------------------------------------------------------

[[nodiscard]] int JPEGSetupDecode(TIFF* tif) {
    // Runs once per direction before the first strile is decoded. For 12-bit images in the 8-bit
    // build it hands the handle over and returns the 12-bit setup's result.
    static const char module[] = "JPEGSetupDecode";
    JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
#ifndef QUARVEL_JPEG12
    if (td.td_bitspersample == 12) return JPEGSwitchTo12(tif, 0, module);
#endif
    if (!JPEGCreate(sp, true)) return 0;
    // The tables-only stream is read into the decompressor first, and libjpeg keeps those tables
    // for every abbreviated strile stream that follows.
    if (TIFFFieldSet(tif, FIELD_CODEC)) {
        JPEGSourceAt(sp, sp->s.tables, sp->s.tables_length);
        if (JPEGReadHeader(sp, false) != JPEG_HEADER_TABLES_ONLY)
            return quarvel::fail(tif, module, "Bogus JPEGTables field");
    }
    sp->photometric = td.td_photometric;
    if (sp->photometric == PHOTOMETRIC_YCBCR) {
        sp->h_sampling = td.td_ycbcrsubsampling[0];
        sp->v_sampling = td.td_ycbcrsubsampling[1];
    } else {
        sp->h_sampling = 1;
        sp->v_sampling = 1;
    }
    // Points at whatever raw data is current. JPEGPreDecode points the source again at the start
    // of each strile.
    JPEGSourceAt(sp, tif->tif_rawpos, tif->tif_rawleft);
    // Decoded samples are already in the form the caller expects, so the handle must not swap or
    // otherwise post-process them.
    tif->tif_postdecode = _TIFFPostDecodeNone;
    return 1;
}

[[nodiscard]] int JPEGDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t);
[[nodiscard]] int JPEGDecodeRaw(TIFF* tif, uint8_t* buf, tmsize size, uint16_t);

// Subsampled blocks carry several rows each, so they cannot be handed out one scanline at a time.
[[nodiscard]] int JPEGDecodeRowRefused(TIFF* tif, uint8_t*, tmsize, uint16_t) {
    return quarvel::fail(tif, "TIFFReadScanline",
                         "scanline oriented access is not supported for downsampled JPEG "
                         "compressed images, consider enabling TIFFTAG_JPEGCOLORMODE as "
                         "JPEGCOLORMODE_RGB.");
}

// The segment a strip or tile of plane s covers, and its row size.
[[nodiscard]] bool JPEGSegment(TIFF* tif, JPEGState* sp, uint16_t s, uint32_t* width,
                               uint32_t* height, const char* module) {
    // Strips use the rows left in the image, so the last strip of a 100-row image with 64 rows per
    // strip has height 36.
    const TIFFDir& td = tif->tif_dir;
    if (isTiled(tif)) {
        *width = td.td_tilewidth;
        *height = td.td_tilelength;
        sp->line_bytes = TIFFTileRowSize(tif);
    } else {
        *width = td.td_imagewidth;
        const uint32_t left =
            td.td_imagelength > tif->tif_row ? td.td_imagelength - tif->tif_row : 0;
        *height = td.td_rowsperstrip < left ? td.td_rowsperstrip : left;
        sp->line_bytes = TIFFScanlineSize(tif);
    }
    // For separate planes, each plane after the first is a chroma plane stored at reduced size.
    // For width 100 and h = 2 it is 50 samples wide.
    if (td.td_planarconfig == PLANARCONFIG_SEPARATE && s > 0) {
        if (sp->h_sampling == 0 || sp->v_sampling == 0)
            return quarvel::failWith(false, tif, module,
                                     "JPEG horizontal or vertical sampling is zero");
        *width = (*width + sp->h_sampling - 1) / sp->h_sampling;
        *height = (*height + sp->v_sampling - 1) / sp->v_sampling;
    }
    return true;
}

[[nodiscard]] int JPEGPreDecode(TIFF* tif, uint16_t s) {
    static const char module[] = "JPEGPreDecode";
    JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    // No decompressor yet: setup has to run first. Setup may hand the handle to the 12-bit codec,
    // which installs its own predecode, and then this call is passed on to it.
    if (!IsDecompressor(sp)) {
        if (!tif->tif_setupdecode(tif)) return 0;
        sp = JPEGGetState(tif);  // the 12-bit switch replaces the state
        if (tif->tif_predecode != JPEGPreDecode) return tif->tif_predecode(tif, s);
        if (!IsDecompressor(sp)) return 0;
    }
    // The previous stream is dropped but the tables are kept, and then the new strile's header is
    // read.
    if (!JPEGAbort(sp)) return 0;
    JPEGSourceAt(sp, tif->tif_rawpos, tif->tif_rawleft);
    if (JPEGReadHeader(sp, true) != JPEG_HEADER_OK) return 0;
    // Raw position moves past the header bytes libjpeg took, so the decode calls go on from there.
    tif->tif_rawpos = const_cast<uint8_t*>(sp->src.next_input_byte);
    tif->tif_rawleft = static_cast<tmsize>(sp->src.bytes_in_buffer);

    uint32_t width = 0;
    uint32_t height = 0;
    if (!JPEGSegment(tif, sp, s, &width, &height, module)) return 0;
    jpeg_decompress_struct& d = sp->cinfo.d;
    // A stream smaller than the segment only warns, because the decode calls stop when libjpeg has
    // no more rows.
    if (d.image_width < width || d.image_height < height) {
        quarvel::warning(tif, module, "Improper JPEG strip/tile size, expected %ux%u, got %ux%u",
                         width, height, d.image_width, d.image_height);
    }
    // The last strip of a stripped image may hold a full-height stream that is taller than the
    // rows left. That only warns, because decoding stops at the rows the buffer holds. Any other
    // oversized stream is refused, so output cannot outgrow the caller's buffer.
    if (d.image_width == width && d.image_height > height &&
        tif->tif_row + height >= td.td_imagelength && !isTiled(tif)) {
        quarvel::warning(tif, module,
                         "JPEG strip size exceeds expected dimensions, expected %ux%u, got %ux%u",
                         width, height, d.image_width, d.image_height);
    } else if (d.image_width > width || d.image_height > height) {
        return quarvel::fail(tif, module,
                             "JPEG strip/tile size exceeds expected dimensions, expected %ux%u, "
                             "got %ux%u",
                             width, height, d.image_width, d.image_height);
    }
    // A plane of a separate image is always a single component.
    const int components = td.td_planarconfig == PLANARCONFIG_CONTIG ? td.td_samplesperpixel : 1;
    if (d.num_components != components)
        return quarvel::fail(tif, module, "Improper JPEG component count");
    // Precision must match BitsPerSample, so a 12-bit stream in an image tagged as 8-bit is
    // refused and JSAMPLE size agrees with the buffer.
    if (d.data_precision != td.td_bitspersample)
        return quarvel::fail(tif, module, "Improper JPEG data precision");
    if (d.progressive_mode && !sp->s.progressive_warned) {
        sp->s.progressive_warned = 1;
        quarvel::warning(tif, module,
                         "The JPEG strip/tile is encoded with progressive mode, which is normally "
                         "not legal for JPEG-in-TIFF.\nquarvel should be able to decode it, but it "
                         "might cause compatibility issues with other readers");
    }
    // The estimate counts one coefficient block per 8x8 area of each component, divided by its
    // sampling factor, plus a fixed 1 MiB. For a 1000-pixel width, bw = 125, and a factor of 2
    // gives 63 blocks across.
    if (JPEGHasMultipleScans(sp)) {
        // Multi-scan streams keep every coefficient of the image in memory.
        uint64_t needed = 1048576;
        const uint64_t bw = (d.image_width + 7) / 8;
        const uint64_t bh = (d.image_height + 7) / 8;
        for (int ci = 0; ci < d.num_components; ++ci) {
            const jpeg_component_info& c = d.comp_info[ci];
            if (c.h_samp_factor <= 0 || c.v_samp_factor <= 0) continue;
            const auto h = static_cast<uint64_t>(c.h_samp_factor);
            const auto v = static_cast<uint64_t>(c.v_samp_factor);
            needed += ((bw + h - 1) / h) * ((bh + v - 1) / v) * sizeof(JBLOCK);
        }
        // Only applies when libjpeg has a positive memory limit. The two environment variables
        // lift the refusal.
        const long limit = d.mem->max_memory_to_use;
        if (limit > 0 && needed > static_cast<uint64_t>(limit) &&
            !std::getenv("QUARVEL_ALLOW_LARGE_LIBJPEG_MEM_ALLOC"))
            return quarvel::fail(
                tif, module,
                "Reading this image would require libjpeg to allocate at least %lu bytes. This "
                "is disabled since above the %ld threshold. You may override this restriction "
                "by defining the QUARVEL_ALLOW_LARGE_LIBJPEG_MEM_ALLOC environment variable, or "
                "setting the JPEGMEM environment variable to a value greater or equal to '%luM'",
                static_cast<unsigned long>(needed), limit,
                static_cast<unsigned long>((needed + 999999) / 1000000));
        // libjpeg takes this memory outside the handle's accounting, and
        // without a limit of its own nothing else would bound it.
        tmsize room = tif->tif_max_single_mem_alloc;
        // Room is the smaller of the single-allocation limit and what is left of the cumulative
        // limit. With no single limit, a 100 MB cumulative limit and 30 MB used, room is 70 MB.
        if (tif->tif_max_cumulated_mem_alloc > 0) {
            const tmsize left = tif->tif_max_cumulated_mem_alloc - tif->tif_cur_cumulated_mem_alloc;
            room = room > 0 && room < left ? room : left;
        }
        // Checked only when the open options set some limit. A room of zero or less refuses any
        // estimate.
        if ((tif->tif_max_single_mem_alloc > 0 || tif->tif_max_cumulated_mem_alloc > 0) &&
            needed > static_cast<uint64_t>(room > 0 ? room : 0))
            return quarvel::fail(tif, module,
                                 "Reading this image would require libjpeg to allocate at least "
                                 "%lu bytes, above the %ld bytes the open options allow",
                                 static_cast<unsigned long>(needed), static_cast<long>(room));
    }
    // Contiguous data must match the directory's sampling for luma and have 1x1 chroma. Planes,
    // each a single component, must be 1x1 too.
    if (td.td_planarconfig == PLANARCONFIG_CONTIG) {
        if (d.comp_info[0].h_samp_factor != sp->h_sampling ||
            d.comp_info[0].v_samp_factor != sp->v_sampling)
            return quarvel::fail(tif, module,
                                 "Improper JPEG sampling factors %d,%d\nApparently should be "
                                 "%u,%u.",
                                 d.comp_info[0].h_samp_factor, d.comp_info[0].v_samp_factor,
                                 sp->h_sampling, sp->v_sampling);
        for (int ci = 1; ci < d.num_components; ++ci)
            if (d.comp_info[ci].h_samp_factor != 1 || d.comp_info[ci].v_samp_factor != 1)
                return quarvel::fail(tif, module, "Improper JPEG sampling factors");
    } else if (d.comp_info[0].h_samp_factor != 1 || d.comp_info[0].v_samp_factor != 1) {
        return quarvel::fail(tif, module, "Improper JPEG sampling factors");
    }
    // RGB output lets libjpeg convert and upsample YCbCr. Otherwise no conversion is done, and
    // subsampled contiguous data is handed out as raw blocks.
    bool raw = false;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG && sp->photometric == PHOTOMETRIC_YCBCR &&
        sp->s.color_mode == JPEGCOLORMODE_RGB) {
        d.jpeg_color_space = JCS_YCbCr;
        d.out_color_space = JCS_RGB;
    } else {
        d.jpeg_color_space = JCS_UNKNOWN;
        d.out_color_space = JCS_UNKNOWN;
        raw = td.td_planarconfig == PLANARCONFIG_CONTIG &&
              (sp->h_sampling != 1 || sp->v_sampling != 1);
    }
    d.raw_data_out = raw ? TRUE : FALSE;
    if (raw) {
        // The slots are set for each stream, because raw and row output differ in how the caller's
        // buffer is laid out.
        tif->tif_decoderow = JPEGDecodeRowRefused;
        tif->tif_decodestrip = JPEGDecodeRaw;
        tif->tif_decodetile = JPEGDecodeRaw;
    } else {
        tif->tif_decoderow = JPEGDecode;
        tif->tif_decodestrip = JPEGDecode;
        tif->tif_decodetile = JPEGDecode;
    }
    // The scan limit is read again for each stream, from the environment when it is set.
    sp->s.max_scans = kDefaultMaxScans;
    if (const char* env = std::getenv("QUARVEL_JPEG_MAX_ALLOWED_SCAN_NUMBER"))
        sp->s.max_scans = std::atoi(env);
    sp->progress.progress_monitor = JPEGProgressMonitor;
    d.progress = &sp->progress;
    if (!JPEGStartDecompress(sp)) return 0;
    // Raw buffers come from the image pool, which jpeg_start_decompress has just set up. Setting
    // block_rows_used to DCTSIZE makes the first JPEGDecodeRaw call read an iMCU row.
    if (raw) {
        if (!JPEGAllocDownsampled(sp, d.comp_info, d.num_components)) return 0;
        sp->samples_per_block = 0;
        for (int ci = 0; ci < d.num_components; ++ci)
            sp->samples_per_block += d.comp_info[ci].h_samp_factor * d.comp_info[ci].v_samp_factor;
        sp->block_rows_used = DCTSIZE;
    }
    return 1;
}

// Called after the last row of a stream; a failure here changes nothing.
void JPEGDecodeDone(TIFF* tif, JPEGState* sp) {
    // Raw position is saved first, so the handle sees what the stream consumed whether or not
    // finishing succeeds.
    tif->tif_rawpos = const_cast<uint8_t*>(sp->src.next_input_byte);
    tif->tif_rawleft = static_cast<tmsize>(sp->src.bytes_in_buffer);
    // Finishing runs only after the last row. A stream read in several calls stays open between
    // them.
    if (sp->cinfo.d.output_scanline >= sp->cinfo.d.output_height) (void)JPEGFinishDecompress(sp);
}

[[nodiscard]] int JPEGDecode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    JPEGState* sp = JPEGGetState(tif);
    jpeg_decompress_struct& d = sp->cinfo.d;
    // The handle's raw position is given to libjpeg again, because the buffer may have moved
    // between calls.
    sp->src.next_input_byte = tif->tif_rawpos;
    sp->src.bytes_in_buffer = tif->tif_rawleft > 0 ? static_cast<size_t>(tif->tif_rawleft) : 0;
    // A zero row size cannot give a row count, so the buffer is zeroed and the call fails.
    if (sp->line_bytes == 0) {
        std::memset(buf, 0, static_cast<size_t>(size));
        return 0;
    }
    // Rows are limited to those libjpeg still has. A 3-row remainder with a 10-row buffer decodes
    // only 3 rows.
    tmsize rows = size / sp->line_bytes;
    if (size % sp->line_bytes) quarvel::warning(tif, tif->tif_name, "fractional scanline not read");
    const tmsize left = d.output_height - d.output_scanline;
    if (rows > left) rows = left;
    JSAMPLE* work = nullptr;
    const tmsize row_samples = tmsize{d.output_width} * d.output_components;
    // At 12 bits libjpeg's samples are wider than the packed bytes in the buffer, so each row is
    // decoded into a work row and packed into place. At 8 bits it decodes straight into the
    // buffer.
    if constexpr (kBits == 12) {
        work = static_cast<JSAMPLE*>(
            _TIFFmallocExt(tif, row_samples * static_cast<tmsize>(sizeof(JSAMPLE))));
        if (!work) return quarvel::fail(tif, "JPEGDecode", "Out of memory");
    }
    for (tmsize y = 0; y < rows; ++y) {
        uint8_t* out = buf + y * sp->line_bytes;
        JSAMPROW row = work ? work : reinterpret_cast<JSAMPROW>(out);
        if (JPEGReadScanlines(sp, row) != 1) {
            // On failure the rest of the buffer, from the failed row on, is zeroed, so no stale
            // bytes are left in it.
            std::memset(out, 0, static_cast<size_t>(size - y * sp->line_bytes));
            _TIFFfreeExt(tif, work);
            return 0;
        }
        if (work) PackRow(work, out, static_cast<size_t>(row_samples));
        ++tif->tif_row;
    }
    _TIFFfreeExt(tif, work);
    JPEGDecodeDone(tif, sp);
    return 1;
}

[[nodiscard]] int JPEGDecodeRaw(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    static const char module[] = "JPEGDecodeRaw";
    JPEGState* sp = JPEGGetState(tif);
    jpeg_decompress_struct& d = sp->cinfo.d;
    const TIFFDir& td = tif->tif_dir;
    sp->src.next_input_byte = tif->tif_rawpos;
    sp->src.bytes_in_buffer = tif->tif_rawleft > 0 ? static_cast<size_t>(tif->tif_rawleft) : 0;
    // Each loop takes one block row, which is v_sampling image rows. The count is clipped to the
    // image rows left when the image is stripped.
    tmsize rows = d.image_height;
    if (!isTiled(tif) && td.td_imagelength - tif->tif_row < rows)
        rows = td.td_imagelength - tif->tif_row;
    const uint32_t seg_width = isTiled(tif) ? td.td_tilewidth : td.td_imagewidth;
    // One block row of the caller's buffer holds blocks_out interleaved blocks. Width 100 with 2x2
    // sampling gives 50 blocks of 6 samples, which is 300 samples: 300 bytes at 8 bits or 450 at
    // 12.
    const tmsize blocks_out = (seg_width + sp->h_sampling - 1) / sp->h_sampling;
    const tmsize block_row_samples = blocks_out * sp->samples_per_block;
    const tmsize block_row_bytes = SampleBytes(block_row_samples);
    // Blocks libjpeg delivers (the chroma width): at most what the caller's
    // block row holds.
    JDIMENSION blocks = (d.comp_info[0].downsampled_width + sp->h_sampling - 1) / sp->h_sampling;
    if (static_cast<tmsize>(blocks) > blocks_out) blocks = static_cast<JDIMENSION>(blocks_out);
    JSAMPLE* work = nullptr;
    if constexpr (kBits == 12) {
        work = static_cast<JSAMPLE*>(
            _TIFFcallocExt(tif, block_row_samples, static_cast<tmsize>(sizeof(JSAMPLE))));
        if (!work) return quarvel::fail(tif, module, "Out of memory");
    }
    tmsize left = size;
    while (rows > 0) {
        // A buffer without room for one more block row makes the call fail rather than overrun.
        if (left < block_row_bytes) {
            _TIFFfreeExt(tif, work);
            return quarvel::fail(tif, module, "application buffer not large enough for all data.");
        }
        // One read yields max_v_samp_factor * DCTSIZE luma rows, which fills DCTSIZE block rows of
        // every component.
        if (sp->block_rows_used == DCTSIZE) {
            const auto lines = static_cast<JDIMENSION>(d.max_v_samp_factor * DCTSIZE);
            if (JPEGReadRawData(sp, lines) != static_cast<int>(lines)) {
                _TIFFfreeExt(tif, work);
                return 0;
            }
            sp->block_rows_used = 0;
        }
        JSAMPLE* out = work ? work : reinterpret_cast<JSAMPLE*>(buf);
        int offset = 0;
        // Within each block, luma comes first as v rows of h samples, followed by each chroma
        // sample. offset moves by h per row, so for 2x2 it takes the values 0, 2, 4, 5.
        for (int ci = 0; ci < d.num_components; ++ci) {
            const int h = d.comp_info[ci].h_samp_factor;
            const int v = d.comp_info[ci].v_samp_factor;
            for (int y = 0; y < v; ++y, offset += h) {
                const JSAMPLE* in = sp->downsampled_rows[ci][sp->block_rows_used * v + y];
                JSAMPLE* o = out + offset;
                // The last sample of this row's last block must land in the block row.
                if (blocks > 0 &&
                    tmsize{blocks - 1} * sp->samples_per_block + offset + h > block_row_samples) {
                    _TIFFfreeExt(tif, work);
                    return quarvel::fail(tif, module,
                                         "application buffer not large enough for all data, "
                                         "possible subsampling issue");
                }
                for (JDIMENSION b = 0; b < blocks; ++b, o += sp->samples_per_block, in += h)
                    std::memcpy(o, in, static_cast<size_t>(h) * sizeof(JSAMPLE));
            }
        }
        if (work) PackRow(work, buf, static_cast<size_t>(block_row_samples));
        ++sp->block_rows_used;
        // One block row covers v_sampling image rows. rows can go below zero on a last partial
        // block row, which ends the loop.
        tif->tif_row += sp->v_sampling;
        buf += block_row_bytes;
        left -= block_row_bytes;
        rows -= sp->v_sampling;
    }
    _TIFFfreeExt(tif, work);
    JPEGDecodeDone(tif, sp);
    return 1;
}

// ---- Encoding --------------------------------------------------------------

void JPEGInitDestination(j_compress_ptr cinfo) {
    // Compressed output goes into the handle's raw data buffer, filled from its start.
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFF* tif = sp->tif;
    sp->dest.next_output_byte = tif->tif_rawdata;
    sp->dest.free_in_buffer = static_cast<size_t>(tif->tif_rawdatasize);
}

// libjpeg calls this only when the buffer is full, so the whole buffer is flushed. A flush failure
// is turned into a libjpeg error, which reaches JPEGErrorExit and makes the running wrapper fail.
boolean JPEGEmptyOutputBuffer(j_compress_ptr cinfo) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFF* tif = sp->tif;
    const bool ok = quarvel::CodecFlushOutput(tif, tif->tif_rawdata + tif->tif_rawdatasize);
    sp->dest.next_output_byte = tif->tif_rawdata;
    sp->dest.free_in_buffer = static_cast<size_t>(tif->tif_rawdatasize);
    if (!ok) ERREXIT1(cinfo, JERR_FILE_WRITE, 0);
    return TRUE;
}

void JPEGTermDestination(j_compress_ptr cinfo) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    TIFF* tif = sp->tif;
    // Raw position and fill are left where the stream ended, so the handle holds the unflushed
    // tail of the stream.
    tif->tif_rawpos = sp->dest.next_output_byte;
    tif->tif_rawleft = tif->tif_rawdatasize - static_cast<tmsize>(sp->dest.free_in_buffer);
}

void JPEGStripDestination(JPEGState* sp) {
    sp->dest.init_destination = JPEGInitDestination;
    sp->dest.empty_output_buffer = JPEGEmptyOutputBuffer;
    sp->dest.term_destination = JPEGTermDestination;
    sp->cinfo.c.dest = &sp->dest;
}

// The tables stream is written into the tables buffer, whose allocated size JPEGTablesDestination
// has just set in tables_length.
void JPEGTablesInit(j_compress_ptr cinfo) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    sp->dest.next_output_byte = sp->s.tables;
    sp->dest.free_in_buffer = sp->s.tables_length;
}

// The buffer grows by kTablesChunk, from 1000 bytes to 2000 and so on. An allocation failure
// raises a libjpeg error, and the old buffer stays owned.
boolean JPEGTablesEmpty(j_compress_ptr cinfo) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    const uint32_t old = sp->s.tables_length;
    auto* grown = static_cast<uint8_t*>(
        _TIFFreallocExt(sp->tif, sp->s.tables, static_cast<tmsize>(old + kTablesChunk)));
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 100);
    sp->s.tables = grown;
    sp->s.tables_length = static_cast<uint32_t>(old + kTablesChunk);
    sp->dest.next_output_byte = grown + old;
    sp->dest.free_in_buffer = kTablesChunk;
    return TRUE;
}

// The unused tail is subtracted from the allocated size. 600 bytes written into 1000 leave
// tables_length at 600.
void JPEGTablesTerm(j_compress_ptr cinfo) {
    JPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    sp->s.tables_length -= static_cast<uint32_t>(sp->dest.free_in_buffer);
}

// The old tables, such as the zero placeholder, are freed before a new buffer of one chunk is
// allocated.
[[nodiscard]] int JPEGTablesDestination(TIFF* tif, JPEGState* sp) {
    _TIFFfreeExt(tif, sp->s.tables);
    sp->s.tables_length = kTablesChunk;
    sp->s.tables = static_cast<uint8_t*>(_TIFFmallocExt(tif, kTablesChunk));
    if (!sp->s.tables) {
        sp->s.tables_length = 0;
        return quarvel::fail(tif, "TIFFjpeg_tables_dest", "No space for JPEGTables");
    }
    sp->dest.init_destination = JPEGTablesInit;
    sp->dest.empty_output_buffer = JPEGTablesEmpty;
    sp->dest.term_destination = JPEGTablesTerm;
    sp->cinfo.c.dest = &sp->dest;
    return 1;
}

// sent_table TRUE tells libjpeg a table is already known and keeps it out of the next stream,
// while FALSE makes it be written. Slot 0 is luma and slot 1 is chroma, and slot 1 is touched only
// when chroma is true.
void MarkTables(JPEGState* sp, bool quant, bool huff, bool chroma, boolean sent) {
    jpeg_compress_struct& c = sp->cinfo.c;
    for (int i = 0; i < (chroma ? 2 : 1); ++i) {
        if (quant && c.quant_tbl_ptrs[i]) c.quant_tbl_ptrs[i]->sent_table = sent;
        if (huff && c.dc_huff_tbl_ptrs[i]) c.dc_huff_tbl_ptrs[i]->sent_table = sent;
        if (huff && c.ac_huff_tbl_ptrs[i]) c.ac_huff_tbl_ptrs[i]->sent_table = sent;
    }
}

[[nodiscard]] int JPEGInitTables(TIFF* tif, JPEGState* sp) {
    // Quality builds fresh quantisation tables. Suppressing then marks every table as sent, and
    // MarkTables clears only those chosen for JPEGTables, so the tables-only stream holds exactly
    // those.
    if (!JPEGSetQuality(sp, sp->s.quality_setting) || !JPEGSuppressTables(sp)) return 0;
    const bool chroma = sp->photometric == PHOTOMETRIC_YCBCR;
    MarkTables(sp, (sp->s.tables_mode & JPEGTABLESMODE_QUANT) != 0,
               (sp->s.tables_mode & JPEGTABLESMODE_HUFF) != 0, chroma, FALSE);
    if (!JPEGTablesDestination(tif, sp)) return 0;
    return JPEGWriteTablesOnly(sp);
}

// A tables field that is missing, shorter than 8 bytes or starts with 8 zero bytes is treated as
// the placeholder. A real stream begins with a 0xFF marker byte.
[[nodiscard]] bool TablesArePlaceholder(const JPEGState* sp) {
    if (!sp->s.tables || sp->s.tables_length < 8) return true;
    for (int i = 0; i < 8; ++i)
        if (sp->s.tables[i]) return false;
    return true;
}

// Runs once before the first strile is encoded. It picks the color spaces, checks the directory,
// builds JPEGTables when they are shared and still a placeholder, and points output at the strip
// buffer.
[[nodiscard]] int JPEGSetupEncode(TIFF* tif) {
    static const char module[] = "JPEGSetupEncode";
    JPEGState* sp = JPEGGetState(tif);
    TIFFDir& td = tif->tif_dir;
#ifndef QUARVEL_JPEG12
    if (td.td_bitspersample == 12) return JPEGSwitchTo12(tif, 1, module);
#endif
    if (!JPEGCreate(sp, false)) return 0;
    sp->photometric = td.td_photometric;
    jpeg_compress_struct& c = sp->cinfo.c;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG) {
        c.input_components = td.td_samplesperpixel;
        if (sp->photometric == PHOTOMETRIC_YCBCR) {
            c.in_color_space = sp->s.color_mode == JPEGCOLORMODE_RGB ? JCS_RGB : JCS_YCbCr;
        } else if ((td.td_photometric == PHOTOMETRIC_MINISWHITE ||
                    td.td_photometric == PHOTOMETRIC_MINISBLACK) &&
                   c.input_components == 1) {
            c.in_color_space = JCS_GRAYSCALE;
        } else if (td.td_photometric == PHOTOMETRIC_RGB && c.input_components == 3) {
            c.in_color_space = JCS_RGB;
        } else if (td.td_photometric == PHOTOMETRIC_SEPARATED && c.input_components == 4) {
            c.in_color_space = JCS_CMYK;
        } else {
            c.in_color_space = JCS_UNKNOWN;
        }
    } else {
        c.input_components = 1;
        c.in_color_space = JCS_UNKNOWN;
    }
    if (!JPEGSetDefaults(sp)) return 0;
    // A scan script after jpeg_set_defaults means the library writes multiple scans by default.
    // Shared Huffman tables are then turned off for this handle.
    if (c.num_scans != 0 && (sp->s.tables_mode & JPEGTABLESMODE_HUFF)) {
        quarvel::warning(tif, module,
                         "mozjpeg library likely detected. Disable emission of Huffman tables in "
                         "JpegTables tag, and use optimize_coding to avoid potential issues");
        sp->s.tables_mode &= ~JPEGTABLESMODE_HUFF;
    }
    // The standard Huffman tables cannot code every 12-bit coefficient: with
    // them libjpeg writes streams that decode to garbage without an error.
    // Each 12-bit strip carries its own optimised tables instead.
    if constexpr (kBits == 12) sp->s.tables_mode &= ~JPEGTABLESMODE_HUFF;
    // No scan script is used, so every strile is written as a single sequential scan.
    c.num_scans = 0;
    c.scan_info = nullptr;

    switch (sp->photometric) {
        case PHOTOMETRIC_YCBCR: {
            sp->h_sampling = td.td_ycbcrsubsampling[0];
            sp->v_sampling = td.td_ycbcrsubsampling[1];
            if (sp->h_sampling == 0 || sp->v_sampling == 0)
                return quarvel::fail(tif, module, "Invalig horizontal/vertical sampling value");
            if (td.td_bitspersample > 16)
                return quarvel::fail(tif, module, "BitsPerSample %u not allowed for JPEG",
                                     td.td_bitspersample);
            float* ref = nullptr;
            if (!TIFFGetField(tif, TIFFTAG_REFERENCEBLACKWHITE, &ref)) {
                // With no ReferenceBlackWhite tag, a full-range default is set. For 8 bits it is
                // {0, 255, 128, 255, 128, 255}.
                const auto top = static_cast<float>((1L << td.td_bitspersample) - 1);
                const auto mid = static_cast<float>(1L << (td.td_bitspersample - 1));
                float refbw[6] = {0.0F, top, mid, top, mid, top};
                (void)TIFFSetField(tif, TIFFTAG_REFERENCEBLACKWHITE, refbw);
            }
            break;
        }
        case PHOTOMETRIC_PALETTE:
        case PHOTOMETRIC_MASK:
            return quarvel::fail(tif, module, "PhotometricInterpretation %u not allowed for JPEG",
                                 sp->photometric);
        default:
            sp->h_sampling = 1;
            sp->v_sampling = 1;
            break;
    }
    // Each build encodes only its own precision. The 8-bit build has already passed 12-bit images
    // to the other codec.
    if (td.td_bitspersample != kBits)
        return quarvel::fail(tif, module, "BitsPerSample %u not allowed for JPEG",
                             td.td_bitspersample);
    c.data_precision = kBits;
    if (isTiled(tif)) {
        // Tiles and strips other than a single full strip must hold whole iMCUs. With 2x2
        // subsampling that is a multiple of 16 rows, and for tiles 16 columns too.
        if (td.td_tilelength % (sp->v_sampling * DCTSIZE) != 0)
            return quarvel::fail(tif, module, "JPEG tile height must be multiple of %u",
                                 static_cast<unsigned>(sp->v_sampling * DCTSIZE));
        if (td.td_tilewidth % (sp->h_sampling * DCTSIZE) != 0)
            return quarvel::fail(tif, module, "JPEG tile width must be multiple of %u",
                                 static_cast<unsigned>(sp->h_sampling * DCTSIZE));
    } else if (td.td_rowsperstrip < td.td_imagelength &&
               td.td_rowsperstrip % (sp->v_sampling * DCTSIZE) != 0) {
        return quarvel::fail(tif, module, "RowsPerStrip must be multiple of %u for JPEG",
                             static_cast<unsigned>(sp->v_sampling * DCTSIZE));
    }
    // Shared tables are built once, and only when the field still holds the placeholder. Tables
    // that already exist are kept. With nothing shared, the field is cleared so the tag is not
    // written.
    if (sp->s.tables_mode & (JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF)) {
        if (TablesArePlaceholder(sp)) {
            if (!JPEGInitTables(tif, sp)) return 0;
            tif->tif_flags |= TIFF_DIRTYDIR;
            TIFFSetFieldBit(tif, FIELD_CODEC);
        }
    } else {
        TIFFClrFieldBit(tif, FIELD_CODEC);
    }
    JPEGStripDestination(sp);
    return 1;
}

[[nodiscard]] int JPEGEncode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t);
[[nodiscard]] int JPEGEncodeRaw(TIFF* tif, uint8_t* buf, tmsize size, uint16_t);

// Runs before each strile. It sets the image size and color space for that segment, decides
// whether input arrives raw, marks which tables go inline and starts the compressor.
[[nodiscard]] int JPEGPreEncode(TIFF* tif, uint16_t s) {
    static const char module[] = "JPEGPreEncode";
    JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    // As in JPEGPreDecode: setup may hand the handle to the 12-bit codec, and the call is then
    // passed on to that codec's preencode.
    if (!sp->cinfo_created || IsDecompressor(sp)) {
        if (!tif->tif_setupencode(tif)) return 0;
        sp = JPEGGetState(tif);
        if (tif->tif_preencode != JPEGPreEncode) return tif->tif_preencode(tif, s);
        if (!sp->cinfo_created || IsDecompressor(sp)) return 0;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (!JPEGSegment(tif, sp, s, &width, &height, module)) return 0;
    // 65500 is the largest dimension libjpeg accepts.
    if (width > kMaxDimension || height > kMaxDimension)
        return quarvel::fail(tif, module, "Strip/tile too large for JPEG. Maximum dimension is %d",
                             static_cast<int>(kMaxDimension));
    jpeg_compress_struct& c = sp->cinfo.c;
    c.image_width = width;
    c.image_height = height;
    bool raw = false;
    if (td.td_planarconfig == PLANARCONFIG_CONTIG) {
        c.input_components = td.td_samplesperpixel;
        if (sp->photometric == PHOTOMETRIC_YCBCR) {
            raw = sp->s.color_mode == JPEGCOLORMODE_RAW &&
                  (sp->h_sampling != 1 || sp->v_sampling != 1);
            // jpeg_set_colorspace resets the component defaults, so the luma sampling factors are
            // set after it.
            if (!JPEGSetColorspace(sp, JCS_YCbCr)) return 0;
            c.comp_info[0].h_samp_factor = sp->h_sampling;
            c.comp_info[0].v_samp_factor = sp->v_sampling;
        } else {
            if (!JPEGSetColorspace(sp, c.in_color_space)) return 0;
        }
    } else {
        c.input_components = 1;
        if (!JPEGSetColorspace(sp, JCS_UNKNOWN)) return 0;
        // Each plane is a single-component stream whose id is its plane number. Chroma planes use
        // table slot 1, which MarkTables treats as the chroma tables.
        c.comp_info[0].component_id = s;
        if (sp->photometric == PHOTOMETRIC_YCBCR && s > 0) {
            c.comp_info[0].quant_tbl_no = 1;
            c.comp_info[0].dc_tbl_no = 1;
            c.comp_info[0].ac_tbl_no = 1;
        }
    }
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    if (!JPEGSetQuality(sp, sp->s.quality_setting)) return 0;
    const bool quant = (sp->s.tables_mode & JPEGTABLESMODE_QUANT) != 0;
    const bool huff = (sp->s.tables_mode & JPEGTABLESMODE_HUFF) != 0;
    // Quality rebuilds tables whose sent flags are clear, so the flags are set after it. Shared
    // tables are marked sent and kept out of the strile, and the rest are written inline. Without
    // shared Huffman tables, each strile optimises its own.
    MarkTables(sp, true, false, true, quant ? TRUE : FALSE);
    MarkTables(sp, false, true, true, huff ? TRUE : FALSE);
    c.optimize_coding = huff ? FALSE : TRUE;
    c.raw_data_in = raw ? TRUE : FALSE;
    tif->tif_encoderow = raw ? JPEGEncodeRaw : JPEGEncode;
    tif->tif_encodestrip = tif->tif_encoderow;
    tif->tif_encodetile = tif->tif_encoderow;
    if (!JPEGStartCompress(sp)) return 0;
    // Raw buffers come from the image pool, which jpeg_start_compress has just set up.
    if (raw && !JPEGAllocDownsampled(sp, c.comp_info, c.num_components)) return 0;
    sp->samples_per_block = 0;
    for (int ci = 0; ci < c.num_components; ++ci)
        sp->samples_per_block += c.comp_info[ci].h_samp_factor * c.comp_info[ci].v_samp_factor;
    sp->block_rows_used = 0;
    sp->s.raw_encode_failed = 0;
    return 1;
}

[[nodiscard]] int JPEGEncode(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    JPEGState* sp = JPEGGetState(tif);
    // A row size of zero or less cannot give a row count, so the call fails.
    if (sp->line_bytes <= 0) return 0;
    tmsize rows = size / sp->line_bytes;
    if (size % sp->line_bytes)
        quarvel::warning(tif, tif->tif_name, "fractional scanline discarded");
    // Rows past the end of a stripped image are dropped.
    if (!isTiled(tif) && tif->tif_row + rows > tif->tif_dir.td_imagelength)
        rows = tif->tif_dir.td_imagelength - tif->tif_row;
    JSAMPLE* work = nullptr;
    // At 12 bits a 450-byte row holds 450 * 8 / 12 = 300 samples.
    const tmsize row_samples = sp->line_bytes * 8 / kBits;
    if constexpr (kBits == 12) {
        work = static_cast<JSAMPLE*>(
            _TIFFmallocExt(tif, row_samples * static_cast<tmsize>(sizeof(JSAMPLE))));
        if (!work) return quarvel::fail(tif, "JPEGEncode", "Failed to allocate memory");
    }
    for (tmsize y = 0; y < rows; ++y) {
        if (work) UnpackRow(buf, work, static_cast<size_t>(row_samples));
        JSAMPROW row = work ? work : reinterpret_cast<JSAMPROW>(buf);
        if (JPEGWriteScanlines(sp, row) != 1) {
            _TIFFfreeExt(tif, work);
            return 0;
        }
        // tif_row is advanced between rows, not after the last one.
        if (y + 1 < rows) ++tif->tif_row;
        buf += sp->line_bytes;
    }
    _TIFFfreeExt(tif, work);
    return 1;
}

// Writes the gathered block rows (a full iMCU row) to libjpeg.
[[nodiscard]] bool JPEGWriteBlockRows(JPEGState* sp) {
    // A full iMCU row is max_v_samp_factor * DCTSIZE luma rows, which JPEGEncodeRaw gathers as
    // DCTSIZE block rows.
    const auto lines = static_cast<JDIMENSION>(sp->cinfo.c.max_v_samp_factor * DCTSIZE);
    return JPEGWriteRawData(sp, lines) == static_cast<int>(lines);
}

[[nodiscard]] int JPEGEncodeRaw(TIFF* tif, uint8_t* buf, tmsize size, uint16_t) {
    JPEGState* sp = JPEGGetState(tif);
    jpeg_compress_struct& c = sp->cinfo.c;
    // A failed raw write leaves the compressor part way through an iMCU row, so later calls for
    // the same stream are refused.
    if (sp->s.raw_encode_failed)
        return quarvel::fail(tif, tif->tif_name, "JPEGEncodeRaw() already failed");
    const tmsize blocks_across = (c.image_width + sp->h_sampling - 1) / sp->h_sampling;
    // Each block holds h * v luma samples plus one sample each of the two chroma components. For
    // 2x2 that is 6 per block.
    const tmsize block_row_samples = blocks_across * (sp->h_sampling * sp->v_sampling + 2);
    const tmsize block_row_bytes = SampleBytes(block_row_samples);
    // Each whole block row in the buffer stands for v_sampling image rows, and a partial block row
    // at the end is dropped.
    tmsize rows = size / block_row_bytes * sp->v_sampling;
    if (size % block_row_bytes)
        quarvel::warning(tif, tif->tif_name, "fractional scanline discarded");
    JSAMPLE* work = nullptr;
    if constexpr (kBits == 12) {
        work = static_cast<JSAMPLE*>(
            _TIFFmallocExt(tif, block_row_samples * static_cast<tmsize>(sizeof(JSAMPLE))));
        if (!work) return quarvel::fail(tif, "JPEGEncode", "Failed to allocate memory");
    }
    // The number of blocks across comes from the width of the first chroma component, because each
    // block holds one chroma sample.
    const JDIMENSION blocks = c.comp_info[1].downsampled_width;
    while (rows > 0) {
        if (work) UnpackRow(buf, work, static_cast<size_t>(block_row_samples));
        const JSAMPLE* in_row = work ? work : reinterpret_cast<const JSAMPLE*>(buf);
        int offset = 0;
        for (int ci = 0; ci < c.num_components; ++ci) {
            const jpeg_component_info& comp = c.comp_info[ci];
            const int h = comp.h_samp_factor;
            const int v = comp.v_samp_factor;
            const JDIMENSION padded = comp.width_in_blocks * DCTSIZE;
            // Interleaved samples are split back into component rows. The last sample is repeated
            // out to the width rounded to whole blocks, since libjpeg codes whole 8x8 blocks.
            for (int y = 0; y < v; ++y, offset += h) {
                JSAMPLE* out = sp->downsampled_rows[ci][sp->block_rows_used * v + y];
                const JSAMPLE* in = in_row + offset;
                JDIMENSION x = 0;
                for (JDIMENSION b = 0; b < blocks; ++b, in += sp->samples_per_block)
                    for (int k = 0; k < h; ++k) out[x++] = in[k];
                for (; x < padded; ++x) out[x] = out[x - 1];
            }
        }
        // After DCTSIZE block rows the iMCU row is complete and goes to libjpeg.
        if (++sp->block_rows_used == DCTSIZE) {
            if (!JPEGWriteBlockRows(sp)) {
                sp->s.raw_encode_failed = 1;
                _TIFFfreeExt(tif, work);
                return 0;
            }
            sp->block_rows_used = 0;
        }
        tif->tif_row += sp->v_sampling;
        buf += block_row_bytes;
        rows -= sp->v_sampling;
    }
    _TIFFfreeExt(tif, work);
    return 1;
}

// A handle that never started a compressor has nothing to finish.
[[nodiscard]] int JPEGPostEncode(TIFF* tif) {
    JPEGState* sp = JPEGGetState(tif);
    if (!sp->cinfo_created || IsDecompressor(sp)) return 1;
    jpeg_compress_struct& c = sp->cinfo.c;
    // A partial iMCU row is completed by copying each component's last row downwards, then
    // written, so the stream holds every image row before it is finished.
    if (sp->block_rows_used > 0 && c.raw_data_in) {
        for (int ci = 0; ci < c.num_components; ++ci) {
            const int v = c.comp_info[ci].v_samp_factor;
            const size_t bytes =
                size_t{c.comp_info[ci].width_in_blocks} * DCTSIZE * sizeof(JSAMPLE);
            for (int y = sp->block_rows_used * v; y < DCTSIZE * v; ++y)
                std::memcpy(sp->downsampled_rows[ci][y], sp->downsampled_rows[ci][y - 1], bytes);
        }
        if (!JPEGWriteBlockRows(sp)) return 0;
        sp->block_rows_used = 0;
    }
    return JPEGFinishCompress(sp);
}

// ---- Default sizes and life cycle ------------------------------------------

uint32_t JPEGDefaultStripSize(TIFF* tif, uint32_t request) {
    const JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    // A single strip that covers the whole image is left as it is. Any smaller strip height is
    // rounded up to whole iMCUs: 100 rows with v = 2 become 112.
    uint32_t s = sp->s.parent_stripsize(tif, request);
    if (s < td.td_imagelength) {
        const uint64_t unit = uint64_t{td.td_ycbcrsubsampling[1]} * DCTSIZE;
        // A subsampling value of zero gives no unit, and the parent's size is returned unchanged.
        if (unit == 0) return s;
        const uint64_t rounded = (uint64_t{s} + unit - 1) / unit * unit;
        // A rounded size that does not fit in 32 bits comes back as 0.
        s = rounded > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
    }
    return s;
}

void JPEGDefaultTileSize(TIFF* tif, uint32_t* width, uint32_t* length) {
    const JPEGState* sp = JPEGGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    sp->s.parent_tilesize(tif, width, length);
    // Width and length are each rounded up to a multiple of subsampling times 8. A result too
    // large for 32 bits becomes 0, and a zero unit leaves the value as it is.
    const auto round = [](uint32_t v, uint32_t unit) -> uint32_t {
        if (unit == 0) return v;
        const uint64_t r = (uint64_t{v} + unit - 1) / unit * unit;
        return r > UINT32_MAX ? 0 : static_cast<uint32_t>(r);
    };
    *width = round(*width, td.td_ycbcrsubsampling[0] * DCTSIZE);
    *length = round(*length, td.td_ycbcrsubsampling[1] * DCTSIZE);
}

// Parent tag procedures are put back before the state goes away, so tag calls after cleanup do not
// reach this codec.
void JPEGRelease(TIFF* tif, JPEGState* sp) {
    quarvel::CodecRestoreTags(tif, sp->s.tags);
    JPEGDestroy(sp);
    _TIFFfreeExt(tif, sp->s.tables);
    sp->s.tables = nullptr;
}

void JPEGCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, JPEGRelease); }

constexpr quarvel::CodecSlots kJPEGSlots{
    .fixuptags = JPEGFixupTags,
    .decode = {JPEGSetupDecode, JPEGPreDecode, JPEGDecode},
    .encode = {JPEGSetupEncode, JPEGPreEncode, JPEGEncode, JPEGPostEncode},
    .codeccleanup = JPEGCleanup};

// The handle's slots and tag procedures for this build (the parents are kept
// in the settings).
void JPEGInstall(TIFF* tif) {
    // Used by both builds. The 12-bit build calls it again after reallocating the state, which
    // points every slot at its own functions.
    quarvel::CodecInstallSlots(tif, kJPEGSlots);
    tif->tif_defaultstripsize = JPEGDefaultStripSize;
    tif->tif_defaulttilesize = JPEGDefaultTileSize;
    tif->tif_tagmethods.vsetfield = JPEGVSetField;
    tif->tif_tagmethods.vgetfield = JPEGVGetField;
    tif->tif_tagmethods.printdir = JPEGPrintDir;
    // The raw bytes are a byte-oriented JPEG stream, so the handle must not bit-reverse them.
    tif->tif_flags |= TIFF_NOBITREV;
}

}  // namespace

#ifndef QUARVEL_JPEG12

extern "C" int TIFFInitJPEG(TIFF* tif, int) {
    static const char module[] = "TIFFInitJPEG";
    // The codec's tags are registered before any state exists, so a merge failure leaves nothing
    // to clean up.
    if (!quarvel::CodecMergeFields(tif, kJPEGFields, module,
                                   "Merging JPEG codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<JPEGState>(tif, module, "No space for JPEG state block");
    if (!sp) return 0;
    sp->tif = tif;
    // Defaults: quality 75, subsampled YCbCr handed out as stored blocks, and both quantisation
    // and Huffman tables shared through JPEGTables.
    sp->s.quality_setting = 75;
    sp->s.color_mode = JPEGCOLORMODE_RAW;
    sp->s.tables_mode = JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF;
    sp->s.max_scans = kDefaultMaxScans;
    TIFFTagMethods& methods = tif->tif_tagmethods;
    // The procedures in place now become the parents that JPEGVSetField, JPEGVGetField and
    // JPEGPrintDir pass unknown tags on to.
    sp->s.tags.vsetparent = methods.vsetfield;
    sp->s.tags.vgetparent = methods.vgetfield;
    sp->s.tags.printdirparent = methods.printdir;
    sp->s.tags.printdir_chained = true;
    sp->s.parent_stripsize = tif->tif_defaultstripsize;
    sp->s.parent_tilesize = tif->tif_defaulttilesize;
    JPEGInstall(tif);
    // A file being created: a zero placeholder that encoding replaces.
    if (tif->tif_diroff == 0) {
        // For a file being created, JPEGTables starts as a zero-filled placeholder.
        // JPEGSetupEncode recognises it through TablesArePlaceholder and replaces it with real
        // tables.
        sp->s.tables = static_cast<uint8_t*>(_TIFFcallocExt(tif, 1, kPlaceholderTables));
        if (!sp->s.tables) {
            (void)quarvel::fail(tif, module, "Failed to allocate memory for JPEG tables");
            // Cleanup is installed by now, so it releases the state and restores the parent
            // procedures.
            tif->tif_codeccleanup(tif);
            return 0;
        }
        sp->s.tables_length = kPlaceholderTables;
    }
    return 1;
}

#else

extern "C" int TIFFReInitJPEG_12(TIFF* tif, const quarvel::jpeg::JPEGSettings* settings, int,
                                 int is_encode) {
    // The 8-bit state block is resized to the 12-bit layout and zeroed. Only the settings carried
    // over by the caller survive, including ownership of the tables.
    void* p = _TIFFreallocExt(tif, tif->tif_codecstate, sizeof(JPEGState));
    if (!p) return quarvel::fail(tif, "TIFFReInitJPEG_12", "No space for JPEG state block");
    std::memset(p, 0, sizeof(JPEGState));
    tif->tif_codecstate = p;
    auto* sp = static_cast<JPEGState*>(p);
    sp->tif = tif;
    sp->s = *settings;
    JPEGInstall(tif);
    // The setup the 8-bit codec was running when it handed over is finished here, so its result
    // becomes the result of that setup call.
    return is_encode ? JPEGSetupEncode(tif) : JPEGSetupDecode(tif);
}

#endif
