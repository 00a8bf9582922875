// Compression 6 ("Old-style JPEG"), decoding only.  The JPEG parameters sit
// either in an interchange stream that "JpegInterchangeFormat" points to or
// in bare tables named by tags; the strips hold entropy-coded data.  For each
// plane the codec feeds libjpeg one rebuilt stream: SOI, tables, DRI, SOF,
// SOS, the strips joined with RST markers, EOI.
//
// Every libjpeg call runs inside a small wrapper that sets the non-local
// return point; nothing with a destructor lives there or in libjpeg's frames.
//
// Hazards: the offsets, lengths and SOF come from the file.  The SOF is held
// to the directory's geometry before libjpeg starts, so output never outgrows
// the caller's buffer; offsets are clamped to the file.
#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include "codecs/codec.h"

namespace {

// Field bits for the seven codec tags, each one past the last from FIELD_CODEC. OJPEGVSetField
// sets the bit of whichever tag it stores, and OJPEGPrintDir tests these bits so that it prints
// only the tags the directory holds.
constexpr uint16_t kFieldIfOffset = FIELD_CODEC + 0;
constexpr uint16_t kFieldIfLength = FIELD_CODEC + 1;
constexpr uint16_t kFieldQTables = FIELD_CODEC + 2;
constexpr uint16_t kFieldDcTables = FIELD_CODEC + 3;
constexpr uint16_t kFieldAcTables = FIELD_CODEC + 4;
constexpr uint16_t kFieldProc = FIELD_CODEC + 5;
constexpr uint16_t kFieldRestart = FIELD_CODEC + 6;

// Tag definitions that TIFFInitOJPEG merges in. The three table tags take a variable count: a
// 32-bit count followed by a pointer to 64-bit offsets, which is the order in which set_offsets in
// OJPEGVSetField pulls them off the va_list. Each offset names one table in the file.
constexpr TIFFField kOJPEGFields[] = {
    {TIFFTAG_JPEGIFOFFSET, 1, 1, TIFF_LONG8, 0, TIFF_SETGET_UINT64, kFieldIfOffset, 1, 0,
     const_cast<char*>("JpegInterchangeFormat"), nullptr},
    {TIFFTAG_JPEGIFBYTECOUNT, 1, 1, TIFF_LONG8, 0, TIFF_SETGET_UINT64, kFieldIfLength, 1, 0,
     const_cast<char*>("JpegInterchangeFormatLength"), nullptr},
    {TIFFTAG_JPEGQTABLES, -3, -3, TIFF_LONG8, 0, TIFF_SETGET_COUNT32_UINT64, kFieldQTables, 0, 1,
     const_cast<char*>("JpegQTables"), nullptr},
    {TIFFTAG_JPEGDCTABLES, -3, -3, TIFF_LONG8, 0, TIFF_SETGET_COUNT32_UINT64, kFieldDcTables, 0, 1,
     const_cast<char*>("JpegDcTables"), nullptr},
    {TIFFTAG_JPEGACTABLES, -3, -3, TIFF_LONG8, 0, TIFF_SETGET_COUNT32_UINT64, kFieldAcTables, 0, 1,
     const_cast<char*>("JpegAcTables"), nullptr},
    {TIFFTAG_JPEGPROC, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, kFieldProc, 0, 0,
     const_cast<char*>("JpegProc"), nullptr},
    {TIFFTAG_JPEGRESTARTINTERVAL, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, kFieldRestart, 0, 0,
     const_cast<char*>("JpegRestartInterval"), nullptr},
};

// Size of the input reader's buffer. InputFill reads at most this many bytes of the current part
// per refill, and in its data state SourceFill hands libjpeg whatever is still unread in it.
constexpr size_t kInputBuffer = 2048;

// The reader walks the parts in this order. kUnset moves to the interchange stream, which is
// passed over when its offset is zero. After that come the striles, one at a time. kEnd stops all
// further reading.
enum class Source : uint8_t { kUnset, kInterchange, kStrips, kEnd };

// Where the input reader stands: enough to come back to a plane's data.
struct InputMark {
    // Set when the mark is taken. LogPlanes checks it to tell which plane starts have already been
    // found.
    bool logged;
    Source source;
    uint32_t next_strile;
    uint64_t file_pos;  // of the next byte to deliver
    // Bytes of the part from file_pos onward, counting the bytes that were still buffered when the
    // mark was taken.
    uint64_t part_left;
};

// A stored marker segment: 32-bit total length (these 4 bytes included),
// then the segment.
using Block = uint8_t*;

// Codec state for one TIFF handle, allocated by TIFFInitOJPEG. Codec entry points reach it through
// tif_codecstate, and libjpeg callbacks reach it through cinfo.client_data. It holds the tag
// values, the stored tables, the header read from the stream, the input reader, and the libjpeg
// session of the plane being decoded.
struct OJPEGState {
    TIFF* tif;
    // OJPEGPreDecode sets this only after a plane is started and positioned at the wanted strile.
    // OJPEGDecode refuses to run while it is zero.
    int decode_ready;
    // Stays set after a failed raw read, so OJPEGDecode zero-fills every later request. Only a
    // restart of the plane in OJPEGPreDecode clears it.
    int raw_read_failed;
    // Target of the longjmp from ErrorExit, Unexpected and the stream writer. Each Libjpeg*
    // wrapper sets it immediately before its single libjpeg call.
    jmp_buf exit_point;
    quarvel::CodecTagChain tags;
    uint64_t file_size;
    uint32_t image_width, image_length, strile_width, strile_length, strile_rows_total;
    uint8_t samples_per_pixel, plane_first_component, components_per_plane;
    uint64_t jpeg_interchange_format, jpeg_interchange_format_length;
    // Cleared whenever either interchange tag changes, so that ClampInterchange checks the new
    // values against the file size once more.
    bool interchange_clamped;
    uint8_t jpeg_proc;
    // While set, header reading looks only for the SOF's sampling. DQT and DHT segments are
    // skipped without storing, errors go unreported, and reading stops after the SOF.
    uint8_t sampling_probe;
    uint8_t sampling_repair_done;
    uint8_t sampling_tag_set;
    uint8_t sampling_h, sampling_v;
    // Set when the stream's sampling cannot be expressed in the directory. In that case libjpeg
    // upsamples, and output uses the scanline style.
    uint8_t upsample_in_libjpeg;
    // Raised by ReadSof during the probe when the stream uses a sampling that the checks there
    // refuse.
    uint8_t probe_force;
    uint8_t qtable_tag_count, dctable_tag_count, actable_tag_count;
    uint64_t qtable_tag_offsets[3], dctable_tag_offsets[3], actable_tag_offsets[3];
    // Stored DQT and DHT segments, indexed by table number 0..3. SourceFill emits every non-null
    // one, in the order quantisation, DC, AC.
    Block dqt_blocks[4], dc_dht_blocks[4], ac_dht_blocks[4];
    uint16_t restart_interval;
    // Number of the next RST marker, 0..7. SourceFill emits D0 through D7 in turn, and StartPlane
    // resets it to 0 for each plane.
    uint8_t next_rst;
    uint8_t sof_seen, sof_marker;
    uint32_t sof_width, sof_height;
    // Per component, in SOF order: the component id, the sampling byte (horizontal factor in the
    // high nibble) and the quantisation table number.
    uint8_t sof_ids[3], sof_sampling[3], sof_qtables[3];
    // Per component: the SOS component selector, and the table byte with the DC table number in
    // the high nibble and the AC table number in the low nibble.
    uint8_t sos_selectors[3], sos_tables[3];
    // For each plane, the reader position just past that plane's SOS. When the tables come from
    // tags, it is the plane's first strile instead.
    InputMark plane_data_start[3];
    uint8_t header_read, plane_started;
    uint8_t tables_from_tags;  // no frame in the stream: planes start at their first strile
    uint16_t current_plane;
    uint32_t next_strile_out;
    uint32_t lines_left;  // of the strile being delivered
    uint8_t libjpeg_session_active;
    // 1 when libjpeg delivers whole scanlines, and 0 when RawLine packs raw downsampled data into
    // output lines.
    uint8_t scanline_style;
    jpeg_error_mgr err;
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr src;
    // Raw-style conversion.
    uint32_t y_line, c_line, blocks_per_line, row_counter;
    // Holds one iMCU row: 8*v luma rows of y_line bytes, then 8 rows each of Cb and Cr, c_line
    // bytes wide. row_pointers and planes point into it.
    uint8_t* conv_buffer;
    JSAMPROW* row_pointers;
    JSAMPARRAY planes[3];
    uint32_t out_line_bytes, out_lines_per_strile;
    // Input reader.
    Source in_source;
    uint32_t in_next_strile, in_strile_count;
    uint64_t in_file_pos;  // file position of the next refill
    // Cleared after any jump of the file position, which makes the next InputFill seek before
    // reading.
    bool in_pos_set;
    uint64_t in_part_left;  // bytes of the current part not yet in the buffer
    size_t in_buf_left;
    const uint8_t* in_cursor;
    uint8_t in_buffer[kInputBuffer];
    // Step of the stream writer in SourceFill: 0 SOI, 1-4 DQT, 5-8 DC DHT, 9-12 AC DHT, 13 DRI, 14
    // SOF, 15 SOS, 16 entropy data, 17 a restart marker between striles, and anything higher EOI.
    int writer_state;
    // Scratch space for the markers SourceFill builds; the largest, a three-component SOF, takes
    // 19 bytes. It has to live in the state because libjpeg reads it after SourceFill has
    // returned.
    uint8_t out_buffer[32];
    // Scratch space the size of one output line. SkipStriles decodes the lines it throws away into
    // it, and Release frees it.
    uint8_t* skip_line;
};

// Codec state stored on the handle by TIFFInitOJPEG.
OJPEGState* GetState(TIFF* tif) { return static_cast<OJPEGState*>(tif->tif_codecstate); }

// Inside libjpeg hooks the state comes from client_data, which StartPlane sets before it creates
// the decompressor.
OJPEGState* StateOf(j_common_ptr cinfo) { return static_cast<OJPEGState*>(cinfo->client_data); }

// ---- Input reader ------------------------------------------------------------

void ClampInterchange(OJPEGState* sp) {
    // Runs once per change of the interchange tags, and also reads the file size that
    // InputNextPart and ReadTagTables check offsets against.
    if (sp->interchange_clamped) return;
    sp->interchange_clamped = true;
    sp->file_size = quarvel::GetFileSize(sp->tif);
    // An offset at or past the end drops the stream. With the offset set to zero, InputNextPart
    // goes straight to the striles.
    if (sp->jpeg_interchange_format >= sp->file_size) {
        sp->jpeg_interchange_format = 0;
        sp->jpeg_interchange_format_length = 0;
    } else if (sp->jpeg_interchange_format_length == 0 ||
               sp->jpeg_interchange_format_length > sp->file_size - sp->jpeg_interchange_format) {
        sp->jpeg_interchange_format_length = sp->file_size - sp->jpeg_interchange_format;
    }
}

// Starts reading from the very first part again and takes the strile count from the directory
// again.
void InputReset(OJPEGState* sp) {
    sp->in_source = Source::kUnset;
    sp->in_next_strile = 0;
    sp->in_strile_count = sp->tif->tif_dir.td_nstrips;
    sp->in_pos_set = false;
    sp->in_part_left = 0;
    sp->in_buf_left = 0;
    sp->in_cursor = sp->in_buffer;
}

// Moves to the next file part with bytes in it; false at the end.
bool InputNextPart(OJPEGState* sp) {
    // Each case either returns or advances in_source, and kStrips advances in_next_strile, so the
    // loop ends.
    for (;;) {
        switch (sp->in_source) {
            case Source::kUnset:
                sp->in_source = Source::kInterchange;
                if (sp->jpeg_interchange_format != 0) {
                    sp->in_file_pos = sp->jpeg_interchange_format;
                    sp->in_part_left = sp->jpeg_interchange_format_length;
                    sp->in_pos_set = false;
                    return true;
                }
                break;
            case Source::kInterchange:
                sp->in_source = Source::kStrips;
                break;
            case Source::kStrips: {
                if (sp->in_next_strile >= sp->in_strile_count) {
                    sp->in_source = Source::kEnd;
                    return false;
                }
                int err = 0;
                const uint32_t s = sp->in_next_strile++;
                const uint64_t off = TIFFGetStrileOffsetWithErr(sp->tif, s, &err);
                // A failure to look up the strile tables ends all input rather than skipping that
                // strile.
                if (err) {
                    sp->in_source = Source::kEnd;
                    return false;
                }
                // A strile with no offset, or one past the end of the file, is passed over, and
                // the loop tries the next strile.
                if (off == 0 || off >= sp->file_size) break;
                uint64_t count = TIFFGetStrileByteCountWithErr(sp->tif, s, &err);
                if (err) {
                    sp->in_source = Source::kEnd;
                    return false;
                }
                // The byte count is clamped the same way as the interchange length: zero, or a
                // count past the end, means up to the end of the file.
                if (count == 0 || count > sp->file_size - off) count = sp->file_size - off;
                sp->in_file_pos = off;
                sp->in_part_left = count;
                sp->in_pos_set = false;
                return true;
            }
            case Source::kEnd:
                return false;
        }
    }
}

// Refills the buffer from the current part, moving to later parts as needed.
bool InputFill(OJPEGState* sp) {
    // Passes over empty parts; returns false once no part is left.
    while (sp->in_part_left == 0)
        if (!InputNextPart(sp)) return false;
    // Seeks only after a jump. Refills that follow one another within a part therefore read on in
    // sequence.
    if (!sp->in_pos_set) {
        if (quarvel::SeekFile(sp->tif, sp->in_file_pos, SEEK_SET) != sp->in_file_pos) return false;
        sp->in_pos_set = true;
    }
    const size_t n =
        sp->in_part_left < kInputBuffer ? static_cast<size_t>(sp->in_part_left) : kInputBuffer;
    const tmsize got =
        sp->tif->tif_readproc(sp->tif->tif_clientdata, sp->in_buffer, static_cast<tmsize>(n));
    // A failed or empty read counts as the end of the data, and callers report the shortage.
    if (got <= 0) return false;
    sp->in_file_pos += static_cast<uint64_t>(got);
    sp->in_part_left -= static_cast<uint64_t>(got);
    sp->in_buf_left = static_cast<size_t>(got);
    sp->in_cursor = sp->in_buffer;
    return true;
}

// The byte-level readers below all refill on demand and return false at the end of the data, never
// past it.
bool ReadByte(OJPEGState* sp, uint8_t& b) {
    if (sp->in_buf_left == 0 && !InputFill(sp)) return false;
    b = *sp->in_cursor++;
    --sp->in_buf_left;
    return true;
}

// Like ReadByte, but leaves the cursor in place. ReadHeaderInfoSec uses it to stop before a byte
// that does not start a marker.
bool PeekByte(OJPEGState* sp, uint8_t& b) {
    if (sp->in_buf_left == 0 && !InputFill(sp)) return false;
    b = *sp->in_cursor;
    return true;
}

// Reads two bytes as a big-endian 16-bit value, which is how JPEG stores its lengths.
bool ReadWord(OJPEGState* sp, uint16_t& w) {
    uint8_t hi = 0;
    uint8_t lo = 0;
    if (!ReadByte(sp, hi) || !ReadByte(sp, lo)) return false;
    w = static_cast<uint16_t>(hi << 8 | lo);
    return true;
}

// Copies n bytes across as many refills and parts as it takes.
bool ReadBlock(OJPEGState* sp, uint8_t* dst, size_t n) {
    while (n > 0) {
        if (sp->in_buf_left == 0 && !InputFill(sp)) return false;
        const size_t k = n < sp->in_buf_left ? n : sp->in_buf_left;
        std::memcpy(dst, sp->in_cursor, k);
        sp->in_cursor += k;
        sp->in_buf_left -= k;
        dst += k;
        n -= k;
    }
    return true;
}

// Skips n bytes. It takes them from the buffer first, then moves the file position forward across
// parts without reading, which also forces a seek on the next refill. It returns false when the
// data ends first.
bool Skip(OJPEGState* sp, uint64_t n) {
    const size_t k = n < sp->in_buf_left ? static_cast<size_t>(n) : sp->in_buf_left;
    sp->in_cursor += k;
    sp->in_buf_left -= k;
    n -= k;
    while (n > 0) {
        while (sp->in_part_left == 0)
            if (!InputNextPart(sp)) return false;
        const uint64_t step = n < sp->in_part_left ? n : sp->in_part_left;
        sp->in_file_pos += step;
        sp->in_part_left -= step;
        sp->in_pos_set = false;
        n -= step;
    }
    return true;
}

// For example, with in_file_pos at 6048 and 48 bytes still unread in the buffer, the mark is file
// position 6000, and part_left counts those 48 bytes again.
InputMark MarkInput(const OJPEGState* sp) {
    // The bytes still in the buffer are given back to the part.
    return {true, sp->in_source, sp->in_next_strile, sp->in_file_pos - sp->in_buf_left,
            sp->in_part_left + sp->in_buf_left};
}

// Returns to a mark. The buffer is dropped, so the next refill seeks to the marked position; the
// strile count is taken from the directory again.
void RestoreInput(OJPEGState* sp, const InputMark& m) {
    sp->in_source = m.source;
    sp->in_next_strile = m.next_strile;
    sp->in_strile_count = sp->tif->tif_dir.td_nstrips;
    sp->in_file_pos = m.file_pos;
    sp->in_part_left = m.part_left;
    sp->in_pos_set = false;
    sp->in_buf_left = 0;
    sp->in_cursor = sp->in_buffer;
}

// ---- Stored blocks -----------------------------------------------------------

Block NewBlock(OJPEGState* sp, uint32_t segment_length, const char* module) {
    // Allocates the 4-byte length prefix plus the segment. The caller fills in the segment.
    auto* b = static_cast<uint8_t*>(_TIFFmallocExt(sp->tif, 4 + segment_length));
    if (!b) {
        (void)quarvel::fail(sp->tif, module, "Out of memory");
        return nullptr;
    }
    const uint32_t total = 4 + segment_length;
    // The total is stored in native byte order, and only BlockLength reads it back.
    std::memcpy(b, &total, 4);
    return b;
}

uint32_t BlockLength(const uint8_t* b) {
    uint32_t n = 0;
    std::memcpy(&n, b, 4);
    return n;
}

// Frees whatever table the slot held before, so a later segment with the same table number
// replaces the earlier one.
void ReplaceBlock(OJPEGState* sp, Block& slot, Block b) {
    _TIFFfreeExt(sp->tif, slot);
    slot = b;
}

// ---- Header reading ----------------------------------------------------------

bool Err(OJPEGState* sp, const char* module, const char* message) {
    // During the sampling probe errors stay silent; the probe only needs to stop.
    if (!sp->sampling_probe) (void)quarvel::fail(sp->tif, module, "%s", message);
    return false;
}

bool ReadDqt(OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfoSecStreamDqt";
    uint16_t length = 0;
    if (!ReadWord(sp, length)) return false;
    // A segment needs its two length bytes and at least one more byte.
    if (length < 3) return Err(sp, module, "Corrupt DQT marker in JPEG data");
    if (sp->sampling_probe) return Skip(sp, length - 2u);
    uint32_t left = length - 2u;
    // Each table is one precision/id byte plus 64 values, 65 bytes in all, and a segment may carry
    // several. For example, length 132 leaves 130 bytes, which is two tables, each stored as its
    // own 69-byte block with a rebuilt FF DB 00 43 header.
    while (left > 0) {
        if (left < 65) return Err(sp, module, "Corrupt DQT marker in JPEG data");
        Block b = NewBlock(sp, 69, module);
        if (!b) return false;
        const uint8_t head[4] = {0xFF, 0xDB, 0x00, 0x43};
        std::memcpy(b + 4, head, 4);
        if (!ReadBlock(sp, b + 8, 65)) {
            _TIFFfreeExt(sp->tif, b);
            return false;
        }
        // The low nibble of the first byte selects the slot 0..3; higher ids are refused.
        const uint8_t id = b[8] & 0x0F;
        if (id > 3) {
            _TIFFfreeExt(sp->tif, b);
            return Err(sp, module, "Corrupt DQT marker in JPEG data");
        }
        ReplaceBlock(sp, sp->dqt_blocks[id], b);
        left -= 65;
    }
    return true;
}

bool ReadDht(OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfoSecStreamDht";
    uint16_t length = 0;
    if (!ReadWord(sp, length)) return false;
    if (length < 3) return Err(sp, module, "Corrupt DHT marker in JPEG data");
    if (sp->sampling_probe) return Skip(sp, length - 2u);
    // The stored segment is the marker, the length word and length-2 bytes of body, 2+length bytes
    // in all.
    Block b = NewBlock(sp, 2u + length, module);
    if (!b) return false;
    b[4] = 0xFF;
    b[5] = 0xC4;
    b[6] = static_cast<uint8_t>(length >> 8);
    b[7] = static_cast<uint8_t>(length);
    if (!ReadBlock(sp, b + 8, length - 2u)) {
        _TIFFfreeExt(sp->tif, b);
        return false;
    }
    // The class/id byte: 0x00..0x03 are DC tables and 0x10..0x13 are AC tables. Anything else is
    // refused, and the block is freed.
    const uint8_t cls = b[8];
    if (cls >= 0x10 && cls <= 0x13) {
        ReplaceBlock(sp, sp->ac_dht_blocks[cls & 3], b);
    } else if (cls <= 0x03) {
        ReplaceBlock(sp, sp->dc_dht_blocks[cls], b);
    } else {
        _TIFFfreeExt(sp->tif, b);
        return Err(sp, module, "Corrupt DHT marker in JPEG data");
    }
    return true;
}

bool ReadDri(OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfoSecStreamDri";
    uint16_t length = 0;
    uint16_t interval = 0;
    if (!ReadWord(sp, length)) return false;
    if (length != 4) return Err(sp, module, "Corrupt DRI marker in JPEG data");
    if (!ReadWord(sp, interval)) return false;
    // Replaces any restart interval taken from the tag or worked out in ReadHeaderInfo, which runs
    // before this.
    sp->restart_interval = interval;
    return true;
}

bool ReadSof(OJPEGState* sp, uint8_t marker) {
    static const char module[] = "OJPEGReadHeaderInfoSecStreamSof";
    // A second SOF in the same stream is refused.
    if (sp->sof_seen) return Err(sp, module, "Corrupt JPEG data");
    sp->sof_marker = marker;
    uint16_t length = 0;
    if (!ReadWord(sp, length)) return false;
    // A SOF body is 6 fixed bytes plus 3 per component, and the length counts 2 more. For example,
    // length 17 gives (17-8)/3 = 3 components, while length 12 is refused.
    if (length < 11 || (length - 8) % 3 != 0)
        return Err(sp, module, "Corrupt SOF marker in JPEG data");
    const unsigned count = (length - 8u) / 3u;
    if (!sp->sampling_probe && count != sp->samples_per_pixel)
        return Err(sp, module, "JPEG compressed data indicates unexpected number of samples");
    if (count > 3) return Err(sp, module, "Corrupt SOF marker in JPEG data");
    uint8_t precision = 0;
    uint8_t n = 0;
    uint16_t height = 0;
    uint16_t width = 0;
    if (!ReadByte(sp, precision)) return false;
    if (precision != 8)
        return Err(sp, module,
                   "JPEG compressed data indicates unexpected number of bits per sample");
    if (!ReadWord(sp, height) || !ReadWord(sp, width)) return false;
    // The frame may not be narrower than both the image and a strile, nor wider than a strile. The
    // values kept here become the SOF that SourceFill feeds to libjpeg.
    if (!sp->sampling_probe) {
        if (height < sp->image_length && height < sp->strile_rows_total)
            return Err(sp, module, "JPEG compressed data indicates unexpected height");
        if (width < sp->image_width && width < sp->strile_width)
            return Err(sp, module, "JPEG compressed data indicates unexpected width");
        if (width > sp->strile_width)
            return Err(sp, module, "JPEG compressed data image width exceeds expected image width");
        sp->sof_height = height;
        sp->sof_width = width;
    }
    if (!ReadByte(sp, n)) return false;
    if (n != count) return Err(sp, module, "Corrupt SOF marker in JPEG data");
    for (unsigned i = 0; i < count; ++i) {
        uint8_t id = 0;
        uint8_t sampling = 0;
        uint8_t table = 0;
        if (!ReadByte(sp, id) || !ReadByte(sp, sampling) || !ReadByte(sp, table)) return false;
        // The probe looks only at sampling. The first component must use factors of 1, 2 or 4, at
        // most 4 horizontally, and the others must be 0x11; anything else raises probe_force.
        if (sp->sampling_probe) {
            if (i == 0) {
                sp->sampling_h = sampling >> 4;
                sp->sampling_v = sampling & 0x0F;
                const auto ok = [](unsigned f) { return f == 1 || f == 2 || f == 4; };
                if (sampling > 0x4F || !ok(sp->sampling_h) || !ok(sp->sampling_v))
                    sp->probe_force = 1;
            } else if (sampling != 0x11) {
                sp->probe_force = 1;
            }
            continue;
        }
        sp->sof_ids[i] = id;
        sp->sof_sampling[i] = sampling;
        sp->sof_qtables[i] = table;
        // Unless libjpeg upsamples, the stream's sampling must equal the corrected values, because
        // WriteHeaderInfo and RawLine size everything from them.
        if (!sp->upsample_in_libjpeg) {
            const uint8_t want =
                i == 0 ? static_cast<uint8_t>(sp->sampling_h << 4 | sp->sampling_v) : 0x11;
            if (sampling != want)
                return Err(sp, module,
                           "JPEG compressed data indicates unexpected subsampling values");
        }
    }
    sp->sof_seen = 1;
    return true;
}

bool ReadSos(OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfoSecStreamSos";
    const char* message = "Corrupt SOS marker in JPEG data";
    // SOS is accepted only after a SOF.
    if (!sp->sof_seen) return Err(sp, module, message);
    uint16_t length = 0;
    uint8_t n = 0;
    if (!ReadWord(sp, length)) return Err(sp, module, message);
    // The length is 6 plus 2 per component: 12 for three contiguous components, 8 for one plane.
    if (length != 6 + 2 * sp->components_per_plane) return Err(sp, module, message);
    if (!ReadByte(sp, n) || n != sp->components_per_plane) return Err(sp, module, message);
    for (unsigned i = 0; i < n; ++i) {
        // Entries go to the plane's own slot, so the SOS of plane p fills entry p.
        const unsigned c = sp->plane_first_component + i;
        if (c >= 3 || !ReadByte(sp, sp->sos_selectors[c]) || !ReadByte(sp, sp->sos_tables[c]))
            return Err(sp, module, message);
    }
    // Skips the spectral selection and approximation bytes; SourceFill writes its own 0, 0x3F, 0.
    if (!Skip(sp, 3)) return Err(sp, module, message);
    return true;
}

// Reads markers up to and including SOS (or, probing, SOF).
bool ReadHeaderInfoSec(OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfoSec";
    // Parsing always starts from the beginning of the first part.
    InputReset(sp);
    for (;;) {
        uint8_t b = 0;
        // A byte other than 0xFF, or the end of the data, ends the header without error.
        // ReadHeaderInfo then checks sof_seen to decide whether the tables come from the tags.
        if (!PeekByte(sp, b) || b != 0xFF) return true;
        (void)ReadByte(sp, b);
        // Fill bytes of 0xFF before the marker code are skipped.
        do {
            if (!ReadByte(sp, b)) return true;
        } while (b == 0xFF);
        switch (b) {
            // SOI has no body.
            case 0xD8:
                break;
            case 0xDB:
                if (!ReadDqt(sp)) return false;
                break;
            case 0xC4:
                if (!ReadDht(sp)) return false;
                break;
            case 0xDD:
                if (!ReadDri(sp)) return false;
                break;
            // Only these three SOF codes are read; any other SOF code falls to the unknown-marker
            // case.
            case 0xC0:
            case 0xC1:
            case 0xC3:
                if (!ReadSof(sp, b)) return false;
                // The probe needs only the sampling, so it stops here.
                if (sp->sampling_probe) return true;
                break;
            case 0xDA:
                // Reading stops right after the SOS, which leaves the reader at the start of the
                // entropy-coded data.
                return ReadSos(sp);
            default:
                // APPn and COM segments are skipped by their length.
                if ((b >= 0xE0 && b <= 0xEF) || b == 0xFE) {
                    uint16_t length = 0;
                    if (!ReadWord(sp, length)) return false;
                    if (length < 2) return Err(sp, module, "Corrupt JPEG data");
                    if (!Skip(sp, length - 2u)) return false;
                    break;
                }
                if (!sp->sampling_probe)
                    (void)quarvel::fail(sp->tif, module, "Unknown marker type %u in JPEG data",
                                        static_cast<unsigned>(b));
                return false;
        }
    }
}

// Reads tables at the offsets of one table tag.  kind: 0 quantisation, 1 DC,
// 2 AC.
bool ReadTagTables(OJPEGState* sp, int kind) {
    static const char* const kModules[] = {"OJPEGReadHeaderInfoSecTablesQTable",
                                           "OJPEGReadHeaderInfoSecTablesDcTable",
                                           "OJPEGReadHeaderInfoSecTablesAcTable"};
    static const char* const kCorrupt[] = {"Corrupt JpegQTables tag value",
                                           "Corrupt JpegDcTables tag value",
                                           "Corrupt JpegAcTables tag value"};
    const char* module = kModules[kind];
    const uint64_t* offsets = kind == 0   ? sp->qtable_tag_offsets
                              : kind == 1 ? sp->dctable_tag_offsets
                                          : sp->actable_tag_offsets;
    const uint8_t count = kind == 0   ? sp->qtable_tag_count
                          : kind == 1 ? sp->dctable_tag_count
                                      : sp->actable_tag_count;
    // The first offset must be present; later samples may reuse its table.
    if (count == 0 || offsets[0] == 0) return Err(sp, module, "Missing JPEG tables");
    uint8_t number = 0;
    for (unsigned i = 0; i < sp->samples_per_pixel; ++i) {
        const uint64_t off = i < count ? offsets[i] : 0;
        // A sample with no offset, or with the same offset as the sample before, reuses the last
        // table number. For example, offsets {A, B, B} give tables 0, 1, 1, and {A} alone gives 0,
        // 0, 0.
        bool reuse = i > 0 && (off == 0 || off == offsets[i - 1]);
        // A new offset equal to one from two or more samples back is refused.
        if (!reuse)
            for (unsigned k = 0; k + 1 < i; ++k)
                if (offsets[k] == off) return Err(sp, module, kCorrupt[kind]);
        if (!reuse) {
            // A newly loaded table takes the sample's index as both its table number and its slot.
            number = static_cast<uint8_t>(i);
            // Unreadable tables are reported: the image cannot be decoded.
            if (off >= sp->file_size || quarvel::SeekFile(sp->tif, off, SEEK_SET) != off)
                return Err(sp, module, kCorrupt[kind]);
            Block b = nullptr;
            if (kind == 0) {
                b = NewBlock(sp, 69, module);
                if (!b) return false;
                const uint8_t head[5] = {0xFF, 0xDB, 0x00, 0x43, number};
                std::memcpy(b + 4, head, 5);
                // Reads the file directly, not through the input reader; ReadHeaderInfo restores
                // the reader afterwards.
                if (!quarvel::ReadOK(sp->tif, b + 9, 64)) {
                    _TIFFfreeExt(sp->tif, b);
                    return Err(sp, module, kCorrupt[kind]);
                }
                ReplaceBlock(sp, sp->dqt_blocks[i], b);
            } else {
                // A DHT body is 16 code-length counts followed by as many values as the counts add
                // up to. For example, counts summing to 12 give a 33-byte segment whose length
                // field is 31.
                uint8_t counts[16];
                if (!quarvel::ReadOK(sp->tif, counts, 16)) return Err(sp, module, kCorrupt[kind]);
                unsigned n = 0;
                for (uint8_t c : counts) n += c;
                b = NewBlock(sp, 4 + 1 + 16 + n, module);
                if (!b) return false;
                const unsigned len = n + 19;
                b[4] = 0xFF;
                b[5] = 0xC4;
                b[6] = static_cast<uint8_t>(len >> 8);
                b[7] = static_cast<uint8_t>(len);
                // DC tables keep the bare number, and AC tables add 0x10 to it.
                b[8] = static_cast<uint8_t>(kind == 1 ? number : 0x10 | number);
                std::memcpy(b + 9, counts, 16);
                if (!quarvel::ReadOK(sp->tif, b + 25, static_cast<tmsize>(n))) {
                    _TIFFfreeExt(sp->tif, b);
                    return Err(sp, module, kCorrupt[kind]);
                }
                ReplaceBlock(sp, kind == 1 ? sp->dc_dht_blocks[i] : sp->ac_dht_blocks[i], b);
            }
        }
        // Every sample records the table it uses, whether new or reused: the quantisation table in
        // its SOF entry, DC in the high nibble and AC in the low nibble of its SOS table byte.
        if (kind == 0)
            sp->sof_qtables[i] = number;
        else if (kind == 1)
            sp->sos_tables[i] = static_cast<uint8_t>((sp->sos_tables[i] & 0x0F) | number << 4);
        else
            sp->sos_tables[i] = static_cast<uint8_t>((sp->sos_tables[i] & 0xF0) | number);
    }
    return true;
}

// Builds the frame the stream lacks: a baseline SOF as wide as a strile and as tall as the total
// strile rows. Ids and selectors equal the component index, and the luma sampling comes from the
// corrected values. Quantisation tables are read first because the SOF entries refer to their
// numbers.
bool TablesFromTags(OJPEGState* sp) {
    if (!ReadTagTables(sp, 0)) return false;
    sp->sof_marker = 0xC0;
    for (uint8_t i = 0; i < sp->samples_per_pixel; ++i) {
        sp->sof_ids[i] = i;
        sp->sof_sampling[i] =
            i == 0 ? static_cast<uint8_t>(sp->sampling_h << 4 | sp->sampling_v) : 0x11;
        sp->sos_selectors[i] = i;
    }
    sp->sof_width = sp->strile_width;
    sp->sof_height = sp->strile_rows_total;
    sp->sof_seen = 1;
    return ReadTagTables(sp, 1) && ReadTagTables(sp, 2);
}

// ---- Sampling repair ---------------------------------------------------------

void SubsamplingCorrect(TIFF* tif, OJPEGState* sp) {
    static const char module[] = "OJPEGSubsamplingCorrect";
    // Runs once per state. OJPEGFixupTags, OJPEGVGetField and OJPEGPreDecode all call it, and
    // whichever comes first does the work.
    if (sp->sampling_repair_done) return;
    sp->sampling_repair_done = 1;
    const TIFFDir& td = tif->tif_dir;
    if (td.td_samplesperpixel == 3 &&
        (td.td_photometric == PHOTOMETRIC_YCBCR || td.td_photometric == PHOTOMETRIC_ITULAB)) {
        // Keeps the tag values to compare against and to name in the warnings.
        const unsigned th = sp->sampling_h;
        const unsigned tv = sp->sampling_v;
        ClampInterchange(sp);
        // The probe reads the stream up to its SOF, assuming three samples, and records only the
        // sampling.
        sp->sampling_probe = 1;
        sp->probe_force = 0;
        sp->samples_per_pixel = 3;
        (void)ReadHeaderInfoSec(sp);
        // The full header read must parse the SOF again, so the probe's flag is cleared.
        sp->sof_seen = 0;
        sp->sampling_probe = 0;
        // The stream's sampling fails ReadSof's checks, so output uses 1,1 and libjpeg upsamples,
        // bringing every component to full size.
        if (sp->probe_force) {
            sp->sampling_h = 1;
            sp->sampling_v = 1;
            sp->upsample_in_libjpeg = 1;
            tif->tif_dir.td_ycbcrsubsampling[0] = 1;
            tif->tif_dir.td_ycbcrsubsampling[1] = 1;
            if (sp->sampling_tag_set)
                quarvel::warning(tif, module,
                                 "Subsampling inside JPEG data does not match subsampling tag "
                                 "values [%u,%u] (nor any other values allowed in TIFF); "
                                 "assuming subsampling inside JPEG data is correct and "
                                 "desubsampling inside JPEG decompression",
                                 th, tv);
            else
                quarvel::warning(tif, module,
                                 "Subsampling tag is not set, yet subsampling inside JPEG data "
                                 "does not match default values [2,2] (nor any other values "
                                 "allowed in TIFF); assuming subsampling inside JPEG data is "
                                 "correct and desubsampling inside JPEG decompression");
            return;
        }
        const unsigned h = sp->sampling_h;
        const unsigned v = sp->sampling_v;
        // Sizes of strips and scanlines follow the directory's values.
        tif->tif_dir.td_ycbcrsubsampling[0] = sp->sampling_h;
        tif->tif_dir.td_ycbcrsubsampling[1] = sp->sampling_v;
        // The stream's values are kept even when they differ from the tag; only a warning marks
        // the difference.
        if (h != th || v != tv) {
            if (sp->sampling_tag_set)
                quarvel::warning(tif, module,
                                 "Subsampling inside JPEG data [%u,%u] does not match "
                                 "subsampling tag values [%u,%u]; assuming subsampling inside "
                                 "JPEG data is correct",
                                 h, v, th, tv);
            else
                quarvel::warning(tif, module,
                                 "Subsampling tag is not set, yet subsampling inside JPEG data "
                                 "[%u,%u] does not match default values [2,2]; assuming "
                                 "subsampling inside JPEG data is correct",
                                 h, v);
        }
        // Values with horizontal below vertical are still adopted, with a warning.
        if (h < v)
            quarvel::warning(tif, module, "Subsampling values [%u,%u] are not allowed in TIFF", h,
                             v);
        return;
    }
    // Any other photometric or sample count gets no chroma subsampling, so 1,1 is used.
    if (sp->sampling_tag_set)
        quarvel::warning(tif, module,
                         "Subsampling tag not appropriate for this Photometric and/or "
                         "SamplesPerPixel");
    sp->sampling_h = 1;
    sp->sampling_v = 1;
}

// ---- Header set-up -----------------------------------------------------------

bool ReadHeaderInfo(TIFF* tif, OJPEGState* sp) {
    static const char module[] = "OJPEGReadHeaderInfo";
    const TIFFDir& td = tif->tif_dir;
    sp->image_width = td.td_imagewidth;
    sp->image_length = td.td_imagelength;
    // For tiles, each strile is a tile, and the total rows are whole tiles down. For example,
    // image length 100 with tile length 16 gives 7*16 = 112 rows.
    if (isTiled(tif)) {
        sp->strile_width = td.td_tilewidth;
        sp->strile_length = td.td_tilelength;
        if (sp->strile_length == 0 || sp->strile_width == 0) return false;
        const uint64_t rows = static_cast<uint64_t>(sp->strile_length) *
                              ((sp->image_length + sp->strile_length - 1) / sp->strile_length);
        if (rows > 0xFFFFFFFFu) return false;
        sp->strile_rows_total = static_cast<uint32_t>(rows);
    } else {
        sp->strile_width = sp->image_width;
        // For strips, a rows-per-strip of all ones or beyond the image means one strip holding the
        // whole image.
        sp->strile_length = td.td_rowsperstrip;
        if (sp->strile_length == 0xFFFFFFFFu || sp->strile_length > sp->image_length)
            sp->strile_length = sp->image_length;
        sp->strile_rows_total = sp->image_length;
    }
    if (td.td_samplesperpixel == 3) {
        sp->samples_per_pixel = 3;
        // Contiguous data puts all three components in one frame, while separate planes give one
        // component per frame.
        sp->components_per_plane = td.td_planarconfig == PLANARCONFIG_CONTIG ? 3 : 1;
    } else if (td.td_samplesperpixel == 1) {
        sp->samples_per_pixel = 1;
        sp->components_per_plane = 1;
        sp->sampling_h = 1;
        sp->sampling_v = 1;
    } else {
        return quarvel::fail(tif, module,
                             "SamplesPerPixel %u not supported for this compression scheme",
                             static_cast<unsigned>(td.td_samplesperpixel));
    }
    // With more than one strile down, each strile must be a whole number of MCU rows and becomes
    // one restart interval.
    if (sp->strile_length < sp->image_length) {
        const auto ok = [](unsigned f) { return f == 1 || f == 2 || f == 4; };
        if (!ok(sp->sampling_h) || !ok(sp->sampling_v))
            return quarvel::fail(tif, module, "Invalid subsampling values");
        if (sp->strile_length % (8u * sp->sampling_v) != 0)
            return quarvel::fail(tif, module,
                                 "Incompatible vertical subsampling and image strip/tile length");
        // MCUs per strile are MCU rows times MCUs across. For example, strile length 32, v 2,
        // width 100, h 2 gives (32/16) * ceil(100/16) = 2*7 = 14, so the RST marker SourceFill
        // puts between striles falls on an interval boundary.
        const uint64_t interval =
            static_cast<uint64_t>(sp->strile_length / (8u * sp->sampling_v)) *
            ((sp->strile_width + 8u * sp->sampling_h - 1) / (8u * sp->sampling_h));
        if (interval > 0xFFFF) return quarvel::fail(tif, module, "Invalid subsampling values");
        sp->restart_interval = static_cast<uint16_t>(interval);
    }
    ClampInterchange(sp);
    sp->plane_first_component = 0;
    // The stream header comes first, and its DRI, if any, replaces the interval worked out above.
    if (!ReadHeaderInfoSec(sp)) return false;
    if (!sp->sof_seen) {
        // The tag tables are read straight from the file, so the reader position is marked before
        // and restored after.
        const InputMark here = MarkInput(sp);
        if (!TablesFromTags(sp)) return false;
        RestoreInput(sp, here);
        sp->tables_from_tags = 1;
    }
    sp->plane_data_start[0] = MarkInput(sp);
    sp->header_read = 1;
    return true;
}

// ---- libjpeg hooks -----------------------------------------------------------

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    // libjpeg's fatal error hook. It reports the message and jumps back into whichever wrapper's
    // setjmp is current, and that wrapper returns 0.
    OJPEGState* sp = StateOf(cinfo);
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    (void)quarvel::fail(sp->tif, "LibJpeg", "%s", buffer);
    std::longjmp(sp->exit_point, 1);
}

// libjpeg warnings and trace messages go out as library warnings.
void OutputMessage(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    quarvel::warning(StateOf(cinfo)->tif, "LibJpeg", "%s", buffer);
}

// The source needs no setup or teardown, because SourceFill builds everything on demand.
void SourceInit(j_decompress_ptr) {}
void SourceTerm(j_decompress_ptr) {}

// The built stream never calls for skipping or resyncing input, so either request ends the libjpeg
// call with a failure.
[[noreturn]] void Unexpected(j_decompress_ptr cinfo) {
    OJPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    (void)quarvel::fail(sp->tif, "LibJpeg", "Unexpected error");
    std::longjmp(sp->exit_point, 1);
}
void SourceSkip(j_decompress_ptr cinfo, long) { Unexpected(cinfo); }
boolean SourceResync(j_decompress_ptr cinfo, int) { Unexpected(cinfo); }

// Points libjpeg at n bytes. The bytes must stay in place until the next fill, which is why
// out_buffer, the blocks and in_buffer all live in the state.
void Emit(OJPEGState* sp, const uint8_t* p, size_t n) {
    sp->src.next_input_byte = p;
    sp->src.bytes_in_buffer = n;
}

// Skips the 4-byte length prefix of a stored block.
void EmitBlock(OJPEGState* sp, const uint8_t* b) { Emit(sp, b + 4, BlockLength(b) - 4); }

// The stream writer: one marker or data chunk per call.
boolean SourceFill(j_decompress_ptr cinfo) {
    OJPEGState* sp = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    for (;;) {
        const int state = sp->writer_state;
        if (state == 0) {
            sp->out_buffer[0] = 0xFF;
            sp->out_buffer[1] = 0xD8;
            sp->writer_state = 1;
            Emit(sp, sp->out_buffer, 2);
            return TRUE;
        }
        // Empty slots are passed over with continue, so each call still returns exactly one chunk.
        if (state >= 1 && state <= 12) {
            ++sp->writer_state;
            const Block b = state <= 4   ? sp->dqt_blocks[state - 1]
                            : state <= 8 ? sp->dc_dht_blocks[state - 5]
                                         : sp->ac_dht_blocks[state - 9];
            if (b) {
                EmitBlock(sp, b);
                return TRUE;
            }
            continue;
        }
        if (state == 13) {
            sp->writer_state = 14;
            // No DRI is written when there is no restart interval.
            if (sp->restart_interval == 0) continue;
            const uint8_t dri[6] = {0xFF,
                                    0xDD,
                                    0,
                                    4,
                                    static_cast<uint8_t>(sp->restart_interval >> 8),
                                    static_cast<uint8_t>(sp->restart_interval)};
            std::memcpy(sp->out_buffer, dri, 6);
            Emit(sp, sp->out_buffer, 6);
            return TRUE;
        }
        if (state == 14) {
            const unsigned n = sp->components_per_plane;
            uint8_t* o = sp->out_buffer;
            // A SOF for this plane's components only, with precision 8 and the geometry from the
            // stream or the tags. For example, three components give len 17 and 19 bytes written.
            const unsigned len = 8 + 3 * n;
            *o++ = 0xFF;
            *o++ = sp->sof_marker;
            *o++ = static_cast<uint8_t>(len >> 8);
            *o++ = static_cast<uint8_t>(len);
            *o++ = 8;
            *o++ = static_cast<uint8_t>(sp->sof_height >> 8);
            *o++ = static_cast<uint8_t>(sp->sof_height);
            *o++ = static_cast<uint8_t>(sp->sof_width >> 8);
            *o++ = static_cast<uint8_t>(sp->sof_width);
            *o++ = static_cast<uint8_t>(n);
            for (unsigned i = 0; i < n; ++i) {
                const unsigned c = sp->plane_first_component + i;
                *o++ = sp->sof_ids[c];
                *o++ = sp->sof_sampling[c];
                *o++ = sp->sof_qtables[c];
            }
            sp->writer_state = 15;
            Emit(sp, sp->out_buffer, static_cast<size_t>(o - sp->out_buffer));
            return TRUE;
        }
        if (state == 15) {
            const unsigned n = sp->components_per_plane;
            uint8_t* o = sp->out_buffer;
            // The SOS length is 6 + 2n; for example, one component gives 8, and 10 bytes are
            // written.
            const unsigned len = 6 + 2 * n;
            *o++ = 0xFF;
            *o++ = 0xDA;
            *o++ = static_cast<uint8_t>(len >> 8);
            *o++ = static_cast<uint8_t>(len);
            *o++ = static_cast<uint8_t>(n);
            for (unsigned i = 0; i < n; ++i) {
                const unsigned c = sp->plane_first_component + i;
                *o++ = sp->sos_selectors[c];
                *o++ = sp->sos_tables[c];
            }
            *o++ = 0;
            *o++ = 0x3F;
            *o++ = 0;
            sp->writer_state = 16;
            Emit(sp, sp->out_buffer, static_cast<size_t>(o - sp->out_buffer));
            return TRUE;
        }
        if (state == 16) {
            // Buffered entropy bytes are handed over in place, and the buffer is then marked
            // empty.
            if (sp->in_buf_left > 0) {
                Emit(sp, sp->in_cursor, sp->in_buf_left);
                sp->in_cursor += sp->in_buf_left;
                sp->in_buf_left = 0;
                return TRUE;
            }
            // The part still has bytes: refill and go round again. A failed refill ends decoding
            // through the longjmp.
            if (sp->in_part_left > 0) {
                if (!InputFill(sp)) {
                    (void)quarvel::fail(sp->tif, "LibJpeg", "Premature end of JPEG data");
                    std::longjmp(sp->exit_point, 1);
                }
                continue;
            }
            if (sp->in_source == Source::kStrips) {
                // A strip's part ends: a restart marker joins it to the next.
                sp->writer_state = sp->in_next_strile >= sp->in_strile_count ? 18 : 17;
                continue;
            }
            // The interchange stream's part leads straight on to the strips.
            if (!InputNextPart(sp)) sp->writer_state = 18;
            continue;
        }
        if (state == 17) {
            sp->writer_state = 16;
            if (!InputNextPart(sp)) {
                sp->writer_state = 18;
                continue;
            }
            sp->out_buffer[0] = 0xFF;
            // Restart markers count D0 to D7 and then wrap.
            sp->out_buffer[1] = static_cast<uint8_t>(0xD0 + sp->next_rst);
            sp->next_rst = static_cast<uint8_t>((sp->next_rst + 1) & 7);
            Emit(sp, sp->out_buffer, 2);
            return TRUE;
        }
        // State 18 and beyond write EOI, repeated on every further fill so that libjpeg always
        // finds an end.
        sp->out_buffer[0] = 0xFF;
        sp->out_buffer[1] = 0xD9;
        Emit(sp, sp->out_buffer, 2);
        return TRUE;
    }
}

// ---- Wrapped libjpeg calls ---------------------------------------------------

[[nodiscard]] int LibjpegStart(OJPEGState* sp) {
    // A longjmp from ErrorExit, Unexpected or the writer lands here, and the wrapper returns 0.
    if (setjmp(sp->exit_point)) return 0;
    // cinfo.err must already be set for this call; StartPlane sets it just before.
    jpeg_CreateDecompress(&sp->cinfo, JPEG_LIB_VERSION, sizeof(sp->cinfo));
    return 1;
}

[[nodiscard]] int LibjpegReadHeader(OJPEGState* sp) {
    if (setjmp(sp->exit_point)) return 0;
    return jpeg_read_header(&sp->cinfo, TRUE) == JPEG_HEADER_OK ? 1 : 0;
}

[[nodiscard]] int LibjpegStartDecompress(OJPEGState* sp) {
    if (setjmp(sp->exit_point)) return 0;
    return jpeg_start_decompress(&sp->cinfo) ? 1 : 0;
}

// The frame can hold fewer rows than the striles ask for (its height comes
// from the file): running past its end is a failure with a message.
int ShortFrame(OJPEGState* sp) {
    return quarvel::fail(sp->tif, "LibJpeg", "Premature end of JPEG data");
}

[[nodiscard]] int LibjpegReadScanline(OJPEGState* sp, JSAMPROW row) {
    if (setjmp(sp->exit_point)) return 0;
    // One scanline per call; a count of zero means the frame ran out.
    return jpeg_read_scanlines(&sp->cinfo, &row, 1) == 1 ? 1 : ShortFrame(sp);
}

[[nodiscard]] int LibjpegReadRaw(OJPEGState* sp, JDIMENSION lines) {
    if (setjmp(sp->exit_point)) return 0;
    // Reads one iMCU row. planes holds 8*sampling_v luma rows, and StartPlane has checked that
    // this matches libjpeg's max_v_samp_factor.
    return jpeg_read_raw_data(&sp->cinfo, sp->planes, lines) == lines ? 1 : ShortFrame(sp);
}

void LibjpegDestroy(OJPEGState* sp) {
    if (!sp->libjpeg_session_active) return;
    // A longjmp out of the destroy call is caught, and the session counts as gone either way.
    if (setjmp(sp->exit_point) == 0) jpeg_destroy_decompress(&sp->cinfo);
    sp->libjpeg_session_active = 0;
    sp->plane_started = 0;
}

// ---- Decoding ----------------------------------------------------------------

bool WriteHeaderInfo(TIFF* tif, OJPEGState* sp) {
    static const char module[] = "OJPEGWriteHeaderInfo";
    // Scanline style is used for single components or when libjpeg upsamples. With JCS_UNKNOWN on
    // both sides libjpeg does no colour conversion, so a line is components_per_plane bytes per
    // pixel. This runs after jpeg_read_header, which sets these fields.
    if (sp->upsample_in_libjpeg || sp->components_per_plane < 2) {
        sp->scanline_style = 1;
        sp->cinfo.jpeg_color_space = JCS_UNKNOWN;
        sp->cinfo.out_color_space = JCS_UNKNOWN;
        sp->out_line_bytes = sp->components_per_plane * sp->strile_width;
        sp->out_lines_per_strile = sp->strile_length;
        return true;
    }
    sp->scanline_style = 0;
    // Raw style: libjpeg returns the downsampled planes, and RawLine packs them.
    sp->cinfo.raw_data_out = TRUE;
    const uint32_t h = sp->sampling_h;
    const uint32_t v = sp->sampling_v;
    // The conversion buffers are allocated on first use and kept for later planes and restarts;
    // Release frees them.
    if (!sp->conv_buffer) {
        // The luma row width is rounded up to whole MCUs. For example, width 100 with h 2 gives
        // 112, and chroma rows of 56.
        sp->y_line = (sp->strile_width + 8 * h - 1) / (8 * h) * (8 * h);
        sp->c_line = sp->y_line / h;
        const size_t bytes =
            static_cast<size_t>(sp->y_line) * 8 * v + 2 * static_cast<size_t>(sp->c_line) * 8;
        sp->conv_buffer = static_cast<uint8_t*>(_TIFFcallocExt(tif, 1, static_cast<tmsize>(bytes)));
        sp->row_pointers = static_cast<JSAMPROW*>(
            _TIFFcallocExt(tif, 8 * v + 16, static_cast<tmsize>(sizeof(JSAMPROW))));
        if (!sp->conv_buffer || !sp->row_pointers)
            return quarvel::fail(tif, module, "Out of memory");
        // Row pointers run 8*v luma rows, then 8 Cb rows, then 8 Cr rows, laid end to end in
        // conv_buffer.
        uint8_t* p = sp->conv_buffer;
        for (uint32_t r = 0; r < 8 * v; ++r, p += sp->y_line) sp->row_pointers[r] = p;
        for (uint32_t r = 0; r < 16; ++r, p += sp->c_line) sp->row_pointers[8 * v + r] = p;
        sp->planes[0] = sp->row_pointers;
        sp->planes[1] = sp->row_pointers + size_t{8} * v;
        sp->planes[2] = sp->row_pointers + size_t{8} * v + 8;
    }
    // Each output unit covers h luma columns: v groups of h luma bytes, then one Cb and one Cr.
    // For example, width 100 with h 2 and v 2 gives 50 units of 6 bytes, 300 bytes per line, and a
    // 32-row strile gives 16 lines.
    sp->blocks_per_line = (sp->strile_width + h - 1) / h;
    sp->out_line_bytes = (h * v + 2) * sp->blocks_per_line;
    sp->out_lines_per_strile = (sp->strile_length + v - 1) / v;
    return true;
}

bool StartPlane(TIFF* tif, OJPEGState* sp, uint16_t s) {
    static const char module[] = "OJPEGPreDecode";
    sp->current_plane = s;
    // Striles are numbered plane by plane, so plane s begins at s times the striles per plane.
    sp->next_strile_out = s * tif->tif_dir.td_stripsperimage;
    // This makes SourceFill write this plane's SOF and SOS entries.
    sp->plane_first_component = static_cast<uint8_t>(s);
    RestoreInput(sp, sp->plane_data_start[s]);
    // A plane starting at its first strile has no bytes of it in hand yet.
    if (sp->in_source == Source::kStrips && sp->in_part_left == 0) (void)InputNextPart(sp);
    // Each plane's stream starts again from SOI, with the restart markers numbered from D0.
    sp->writer_state = 0;
    sp->next_rst = 0;
    sp->cinfo.err = jpeg_std_error(&sp->err);
    sp->err.error_exit = ErrorExit;
    sp->err.output_message = OutputMessage;
    sp->cinfo.client_data = sp;
    if (!LibjpegStart(sp)) return false;
    // Marked active as soon as the object exists, so that LibjpegDestroy frees it after any later
    // failure.
    sp->libjpeg_session_active = 1;
    sp->src.init_source = SourceInit;
    sp->src.fill_input_buffer = SourceFill;
    sp->src.skip_input_data = SourceSkip;
    sp->src.resync_to_restart = SourceResync;
    sp->src.term_source = SourceTerm;
    // An empty buffer makes libjpeg call SourceFill for its first bytes.
    sp->src.bytes_in_buffer = 0;
    sp->src.next_input_byte = nullptr;
    sp->cinfo.src = &sp->src;
    if (!LibjpegReadHeader(sp)) return false;
    if (!WriteHeaderInfo(tif, sp)) return false;
    if (!LibjpegStartDecompress(sp)) return false;
    // The frame must be exactly one strile wide.
    if (sp->cinfo.image_width != sp->strile_width)
        return quarvel::fail(tif, module,
                             "jpeg_start_decompress() returned image_width = %u, expected %u",
                             sp->cinfo.image_width, sp->strile_width);
    // Raw style sizes its rows from sampling_h and sampling_v, so libjpeg's factors must agree
    // with them.
    if (!sp->upsample_in_libjpeg && (sp->cinfo.max_h_samp_factor != sp->sampling_h ||
                                     sp->cinfo.max_v_samp_factor != sp->sampling_v))
        return quarvel::fail(tif, module,
                             "jpeg_start_decompress() returned max_h_samp_factor = %d and "
                             "max_v_samp_factor = %d, expected %u and %u",
                             sp->cinfo.max_h_samp_factor, sp->cinfo.max_v_samp_factor,
                             static_cast<unsigned>(sp->sampling_h),
                             static_cast<unsigned>(sp->sampling_v));
    sp->plane_started = 1;
    sp->lines_left = sp->out_lines_per_strile;
    return true;
}

bool ReadRawRows(OJPEGState* sp) {
    // Reads 8*v luma rows, one iMCU row, per call.
    if (!LibjpegReadRaw(sp, 8u * sp->sampling_v)) {
        sp->raw_read_failed = 1;
        return false;
    }
    return true;
}

// One output line into out (raw style).
bool RawLine(OJPEGState* sp, uint8_t* out) {
    const uint32_t h = sp->sampling_h;
    const uint32_t v = sp->sampling_v;
    if (sp->row_counter == 0 && !ReadRawRows(sp)) return false;
    const uint32_t rc = sp->row_counter;
    for (uint32_t c = 0; c < sp->blocks_per_line; ++c) {
        for (uint32_t y = 0; y < v; ++y) {
            // Unit c takes luma columns c*h to c*h+h-1 from rows rc*v to rc*v+v-1, and takes its
            // chroma from row rc, column c.
            std::memcpy(out, sp->planes[0][rc * v + y] + size_t{c} * h, h);
            out += h;
        }
        *out++ = sp->planes[1][rc][c];
        *out++ = sp->planes[2][rc][c];
    }
    sp->row_counter = (rc + 1) & 7;
    return true;
}

bool OutputLine(OJPEGState* sp, uint8_t* out) {
    if (sp->scanline_style) return LibjpegReadScanline(sp, out) == 1;
    return RawLine(sp, out);
}

// Decodes and discards the rest of the current strile and every whole strile before wanted. For
// example, a fresh plane 0 with wanted 3 decodes three striles of lines into skip_line.
bool SkipStriles(TIFF* tif, OJPEGState* sp, uint32_t wanted) {
    static const char module[] = "OJPEGPreDecodeSkipScanlines";
    while (sp->next_strile_out < wanted) {
        if (!sp->skip_line) {
            sp->skip_line = static_cast<uint8_t*>(_TIFFmallocExt(tif, sp->out_line_bytes));
            if (!sp->skip_line) return quarvel::fail(tif, module, "Out of memory");
        }
        for (; sp->lines_left > 0; --sp->lines_left)
            if (!OutputLine(sp, sp->skip_line)) return false;
        ++sp->next_strile_out;
        sp->lines_left = sp->out_lines_per_strile;
    }
    return true;
}

[[nodiscard]] int OJPEGSetupDecode(TIFF* tif) {
    quarvel::warning(tif, "OJPEGSetupDecode",
                     "Deprecated and troublesome old-style JPEG compression mode, please convert "
                     "to new-style JPEG compression and notify vendor of writing software");
    return 1;
}

// Finds where the data of the planes up to s start: after the next SOS past
// the previous plane's start or, with the tables from the tags, at the
// plane's first strile.
bool LogPlanes(TIFF* tif, OJPEGState* sp, uint16_t s) {
    // Each plane's search starts from the plane before it, so starts are found in order from plane
    // 1; ReadHeaderInfo sets plane 0's start.
    for (uint16_t p = 1; p <= s; ++p) {
        if (sp->plane_data_start[p].logged) continue;
        if (sp->tables_from_tags) {
            sp->plane_data_start[p] = {true, Source::kStrips, p * tif->tif_dir.td_stripsperimage, 0,
                                       0};
            continue;
        }
        RestoreInput(sp, sp->plane_data_start[p - 1]);
        uint8_t prev = 0;
        uint8_t b = 0;
        // Scans byte by byte for FF DA through the previous plane's data.
        while (!(prev == 0xFF && b == 0xDA)) {
            prev = b;
            if (!ReadByte(sp, b))
                return quarvel::fail(tif, "OJPEGReadHeaderInfoSecStreamSos",
                                     "Corrupt SOS marker in JPEG data");
        }
        // Makes ReadSos file this SOS under component p.
        sp->plane_first_component = static_cast<uint8_t>(p);
        if (!ReadSos(sp)) return false;
        sp->plane_data_start[p] = MarkInput(sp);
    }
    return true;
}

[[nodiscard]] int OJPEGPreDecode(TIFF* tif, uint16_t s) {
    static const char module[] = "OJPEGPreDecode";
    OJPEGState* sp = GetState(tif);
    // Cleared first, so that any failure below leaves OJPEGDecode refusing to run.
    sp->decode_ready = 0;
    // The sampling repair runs before the header read, because ReadSof checks the SOF against the
    // corrected values.
    SubsamplingCorrect(tif, sp);
    if (!sp->header_read && !ReadHeaderInfo(tif, sp)) return 0;
    // Planes after 0 exist only with one component per frame.
    if (s >= sp->samples_per_pixel || (s > 0 && sp->components_per_plane != 1))
        return quarvel::fail(tif, module, "Invalid sample plane %u", static_cast<unsigned>(s));
    if (!LogPlanes(tif, sp, s)) return 0;
    const uint32_t wanted = isTiled(tif) ? tif->tif_curtile : tif->tif_curstrip;
    // The running session is kept only for the same plane and a strile at or ahead of its
    // position; an equal strile counts only while none of its lines are used. For example,
    // positioned at strile 3 with every line left, a request for 3 or 5 keeps the session, while
    // one for 2 starts over.
    const bool keep =
        sp->plane_started && sp->current_plane == s &&
        (wanted > sp->next_strile_out ||
         (wanted == sp->next_strile_out && sp->lines_left == sp->out_lines_per_strile));
    if (!keep) {
        LibjpegDestroy(sp);
        sp->raw_read_failed = 0;
        if (!StartPlane(tif, sp, s)) {
            LibjpegDestroy(sp);
            return 0;
        }
    }
    // With several striles, ReadHeaderInfo requires a strile length that is a multiple of 8*v, so
    // strile boundaries fall on multiples of 8 output lines. The raw row counter can therefore
    // start at 0 here.
    sp->row_counter = 0;
    if (!SkipStriles(tif, sp, wanted)) return 0;
    sp->decode_ready = 1;
    return 1;
}

[[nodiscard]] int OJPEGDecode(TIFF* tif, uint8_t* buf, tmsize cc, uint16_t) {
    static const char module[] = "OJPEGDecode";
    OJPEGState* sp = GetState(tif);
    // Every failure zero-fills the whole request.
    const auto failed = [&] {
        std::memset(buf, 0, static_cast<size_t>(cc));
        return 0;
    };
    if (!sp->decode_ready) {
        (void)quarvel::fail(tif, module, "Cannot decode: decoder not correctly initialized");
        return failed();
    }
    if (!sp->libjpeg_session_active) {
        (void)quarvel::fail(tif, module, "Cannot decode: libjpeg_session_active == 0");
        return failed();
    }
    if (sp->raw_read_failed) return failed();
    const char* fmodule = sp->scanline_style ? "OJPEGDecodeScanlines" : "OJPEGDecodeRaw";
    // Requests must be whole output lines. For example, with 300-byte lines, 600 bytes is two
    // lines and 450 fails.
    if (sp->out_line_bytes == 0 || cc % sp->out_line_bytes != 0) {
        (void)quarvel::fail(tif, fmodule, "Fractional scanline not read");
        return failed();
    }
    for (tmsize done = 0; done < cc; done += sp->out_line_bytes) {
        if (sp->lines_left == 0) {
            // The caller reads beyond the strile: the next one follows on.
            ++sp->next_strile_out;
            sp->lines_left = sp->out_lines_per_strile;
        }
        if (!OutputLine(sp, buf + done)) return failed();
        --sp->lines_left;
    }
    // At the end of the plane's last strile the session is destroyed, so the next request restarts
    // from the plane's start.
    if (sp->lines_left == 0) {
        ++sp->next_strile_out;
        sp->lines_left = sp->out_lines_per_strile;
        if (sp->next_strile_out % tif->tif_dir.td_stripsperimage == 0) LibjpegDestroy(sp);
    }
    return 1;
}

// Every encoding entry point fails with the same message.
[[nodiscard]] int EncodeRefused(TIFF* tif, const char* module) {
    return quarvel::fail(tif, module,
                         "OJPEG encoding not supported; use new-style JPEG compression instead");
}
[[nodiscard]] int OJPEGSetupEncode(TIFF* tif) { return EncodeRefused(tif, "OJPEGSetupEncode"); }
[[nodiscard]] int OJPEGPreEncode(TIFF* tif, uint16_t) {
    return EncodeRefused(tif, "OJPEGPreEncode");
}
[[nodiscard]] int OJPEGPostEncode(TIFF* tif) { return EncodeRefused(tif, "OJPEGPostEncode"); }
[[nodiscard]] int OJPEGEncode(TIFF* tif, uint8_t*, tmsize, uint16_t) {
    return EncodeRefused(tif, "OJPEGEncode");
}

// ---- Tags --------------------------------------------------------------------

[[nodiscard]] int OJPEGVSetField(TIFF* tif, uint32_t tag, va_list ap) {
    static const char module[] = "OJPEGVSetField";
    OJPEGState* sp = GetState(tif);
    // A count of zero leaves the earlier offsets in place, and more than three is an error; the
    // offsets are copied into the state.
    const auto set_offsets = [&](uint8_t& count, uint64_t* offsets, const char* message) {
        const uint32_t n = va_arg(ap, uint32_t);
        const uint64_t* values = va_arg(ap, uint64_t*);
        if (n == 0) return 1;
        if (n > 3) return quarvel::fail(tif, module, "%s", message);
        count = static_cast<uint8_t>(n);
        for (uint32_t i = 0; i < n; ++i) offsets[i] = values[i];
        return 1;
    };
    switch (tag) {
        case TIFFTAG_JPEGPROC:
            sp->jpeg_proc = static_cast<uint8_t>(va_arg(ap, int));
            break;
        case TIFFTAG_JPEGIFOFFSET:
            sp->jpeg_interchange_format = va_arg(ap, uint64_t);
            // A new offset or length must be clamped against the file again.
            sp->interchange_clamped = false;
            break;
        case TIFFTAG_JPEGIFBYTECOUNT:
            sp->jpeg_interchange_format_length = va_arg(ap, uint64_t);
            sp->interchange_clamped = false;
            break;
        case TIFFTAG_JPEGRESTARTINTERVAL:
            sp->restart_interval = static_cast<uint16_t>(va_arg(ap, int));
            break;
        case TIFFTAG_JPEGQTABLES:
            if (!set_offsets(sp->qtable_tag_count, sp->qtable_tag_offsets,
                             "JpegQTables tag has incorrect count"))
                return 0;
            break;
        case TIFFTAG_JPEGDCTABLES:
            if (!set_offsets(sp->dctable_tag_count, sp->dctable_tag_offsets,
                             "JpegDcTables tag has incorrect count"))
                return 0;
            break;
        case TIFFTAG_JPEGACTABLES:
            if (!set_offsets(sp->actable_tag_count, sp->actable_tag_offsets,
                             "JpegAcTables tag has incorrect count"))
                return 0;
            break;
        // Records that the tag was set, which decides SubsamplingCorrect's warning, and mirrors
        // the values into the directory.
        case TIFFTAG_YCBCRSUBSAMPLING:
            sp->sampling_tag_set = 1;
            sp->sampling_h = static_cast<uint8_t>(va_arg(ap, int));
            sp->sampling_v = static_cast<uint8_t>(va_arg(ap, int));
            tif->tif_dir.td_ycbcrsubsampling[0] = sp->sampling_h;
            tif->tif_dir.td_ycbcrsubsampling[1] = sp->sampling_v;
            break;
        default:
            // Other tags go to the set handler in sp->tags.
            return sp->tags.vsetparent(tif, tag, ap);
    }
    // Marks the tag as set and the directory as changed.
    const TIFFField* fip = TIFFFieldWithTag(tif, tag);
    if (!fip) return 0;
    TIFFSetFieldBit(tif, fip->field_bit);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

[[nodiscard]] int OJPEGVGetField(TIFF* tif, uint32_t tag, va_list ap) {
    OJPEGState* sp = GetState(tif);
    switch (tag) {
        case TIFFTAG_JPEGPROC:
            *va_arg(ap, uint16_t*) = sp->jpeg_proc;
            return 1;
        case TIFFTAG_JPEGIFOFFSET:
            *va_arg(ap, uint64_t*) = sp->jpeg_interchange_format;
            return 1;
        case TIFFTAG_JPEGIFBYTECOUNT:
            *va_arg(ap, uint64_t*) = sp->jpeg_interchange_format_length;
            return 1;
        case TIFFTAG_JPEGRESTARTINTERVAL:
            *va_arg(ap, uint16_t*) = sp->restart_interval;
            return 1;
        case TIFFTAG_JPEGQTABLES:
            *va_arg(ap, uint32_t*) = sp->qtable_tag_count;
            *va_arg(ap, const uint64_t**) = sp->qtable_tag_offsets;
            return 1;
        case TIFFTAG_JPEGDCTABLES:
            *va_arg(ap, uint32_t*) = sp->dctable_tag_count;
            *va_arg(ap, const uint64_t**) = sp->dctable_tag_offsets;
            return 1;
        case TIFFTAG_JPEGACTABLES:
            *va_arg(ap, uint32_t*) = sp->actable_tag_count;
            *va_arg(ap, const uint64_t**) = sp->actable_tag_offsets;
            return 1;
        case TIFFTAG_YCBCRSUBSAMPLING:
            // Reports the values after the repair, so callers see the stream's sampling.
            SubsamplingCorrect(tif, sp);
            *va_arg(ap, uint16_t*) = sp->sampling_h;
            *va_arg(ap, uint16_t*) = sp->sampling_v;
            return 1;
        default:
            return sp->tags.vgetparent(tif, tag, ap);
    }
}

void OJPEGPrintDir(TIFF* tif, FILE* fd, long flags) {
    OJPEGState* sp = GetState(tif);
    if (TIFFFieldSet(tif, kFieldIfOffset))
        std::fprintf(fd, "  JpegInterchangeFormat: %lu\n",
                     static_cast<unsigned long>(sp->jpeg_interchange_format));
    if (TIFFFieldSet(tif, kFieldIfLength))
        std::fprintf(fd, "  JpegInterchangeFormatLength: %lu\n",
                     static_cast<unsigned long>(sp->jpeg_interchange_format_length));
    const auto list = [&](unsigned bit, const char* name, uint8_t n, const uint64_t* v) {
        if (!TIFFFieldSet(tif, bit)) return;
        std::fprintf(fd, "  %s:", name);
        for (uint8_t i = 0; i < n; ++i) std::fprintf(fd, " %lu", static_cast<unsigned long>(v[i]));
        std::fprintf(fd, "\n");
    };
    list(kFieldQTables, "JpegQTables", sp->qtable_tag_count, sp->qtable_tag_offsets);
    list(kFieldDcTables, "JpegDcTables", sp->dctable_tag_count, sp->dctable_tag_offsets);
    list(kFieldAcTables, "JpegAcTables", sp->actable_tag_count, sp->actable_tag_offsets);
    if (TIFFFieldSet(tif, kFieldProc)) std::fprintf(fd, "  JpegProc: %u\n", sp->jpeg_proc);
    if (TIFFFieldSet(tif, kFieldRestart))
        std::fprintf(fd, "  JpegRestartInterval: %u\n", sp->restart_interval);
    // Then the directory printer in sp->tags runs for the remaining fields.
    if (sp->tags.printdirparent) sp->tags.printdirparent(tif, fd, flags);
}

// Frees the stored tables, the libjpeg session and the conversion and skip buffers.
void Release(TIFF* tif, OJPEGState* sp) {
    for (int i = 0; i < 4; ++i) {
        _TIFFfreeExt(tif, sp->dqt_blocks[i]);
        _TIFFfreeExt(tif, sp->dc_dht_blocks[i]);
        _TIFFfreeExt(tif, sp->ac_dht_blocks[i]);
    }
    LibjpegDestroy(sp);
    _TIFFfreeExt(tif, sp->conv_buffer);
    _TIFFfreeExt(tif, sp->row_pointers);
    _TIFFfreeExt(tif, sp->skip_line);
}

// Release runs through CodecCleanup.
void OJPEGCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, Release); }

// The repair runs as soon as the directory is read, so that the sizes of
// strips and scanlines match the data from the first query on.
[[nodiscard]] int OJPEGFixupTags(TIFF* tif) {
    SubsamplingCorrect(tif, GetState(tif));
    return 1;
}

constexpr quarvel::CodecSlots kOJPEGSlots{
    .tags = {.vsetfield = OJPEGVSetField, .vgetfield = OJPEGVGetField, .printdir = OJPEGPrintDir},
    .fixuptags = OJPEGFixupTags,
    .decode = {.setup = OJPEGSetupDecode, .pre = OJPEGPreDecode, .code = OJPEGDecode},
    .encode = {.setup = OJPEGSetupEncode,
               .pre = OJPEGPreEncode,
               .code = OJPEGEncode,
               .post = OJPEGPostEncode},
    .codeccleanup = OJPEGCleanup};

}  // namespace

// Merges the tags, allocates the state and sets its defaults, JpegProc 1 and sampling 2,2, then
// installs the codec's slots.
extern "C" int TIFFInitOJPEG(TIFF* tif, int) {
    static const char module[] = "TIFFInitOJPEG";
    if (!quarvel::CodecMergeFields(tif, kOJPEGFields, module,
                                   "Merging Old JPEG codec-specific tags failed"))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<OJPEGState>(tif, module, "No space for OJPEG state block");
    if (!sp) return 0;
    sp->tif = tif;
    sp->jpeg_proc = 1;
    sp->sampling_h = 2;
    sp->sampling_v = 2;
    // Still through the directory's own procedure: the tag is not marked as
    // set by the file.
    (void)TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // The slots are installed only after the TIFFSetField call above, so OJPEGVSetField never saw
    // that call and sampling_tag_set stays 0.
    if (!quarvel::CodecInstall<kOJPEGSlots>(tif, sp)) return 0;
    tif->tif_flags |= TIFF_NORAWREAD;
    return 1;
}
