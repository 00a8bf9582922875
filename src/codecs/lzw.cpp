// Compression 5, LZW, with the predictor in front.
//
// Code stream: codes of 9 to 12 bits, most significant bit first; 256 is
// Clear, 257 End of Information, 0-255 stand for themselves and 258 up are
// table entries.  Every strip or tile is an independent stream that starts
// with Clear.  The decoder widens the code when its next free entry reaches
// 511, 1023 and 2047, one code before the encoder does.  Old-style streams
// (from very old writers) pack codes least significant bit first and widen
// one code later; they are recognised per strip by their first bytes.
//
// Hazards: codes come from the file.  A code beyond the table, a stream that
// ends without End of Information or a string longer than the caller's
// buffer must neither write outside the buffer nor loop; a strip that has
// shown an error refuses further scanline reads.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/codec.h"
#include "codecs/predict.h"

namespace {

constexpr int kBitsMin = 9;
constexpr int kBitsMax = 12;
constexpr unsigned kCodeClear = 256;
constexpr unsigned kCodeEOI = 257;
constexpr int kCodeFirst = 258;
// 4095 codes plus slack for writers that send Clear late.
constexpr int kTableSize = 4095 + 1024;
// free_entry before the first Clear and after the table has run full: any
// code other than Clear or End of Information is then refused.
constexpr int kNoFreeEntry = -1;

constexpr int kHashSize = 9001;  // prime, about 220% of 4096 codes

// First slot of a key: a multiplicative hash spreads the keys of
// predictor-filtered data (bytes near 0 and 255 after short prefixes) far
// better than (byte << 5) ^ prefix, with three times fewer probes.  Any slot
// function gives the same codes; collisions probe downwards by 9001 - h.
constexpr int LZWHashSlot(uint32_t key) { return static_cast<int>((key * 2654435761u) >> 19); }
static_assert(LZWHashSlot(0xFFFFFu) < kHashSize && (0xFFFFFFFFu >> 19) < kHashSize);
constexpr tmsize kCheckGap = 10000;  // input bytes between ratio checks
// Room kept at the end of the output buffer: one step writes at most a code
// and a Clear (4 bytes), the end of a strip at most 5.
constexpr tmsize kOutSlack = 5;

constexpr unsigned MaxCode(int bits) { return (1u << bits) - 1; }

// One decoder table entry: its string is the prefix entry's string plus
// last_byte.  Entries 0-255 are single bytes.  A string defined while
// decoding has been written out already, as the previous string and the
// first byte of the next: `position` is where (bytes of the strip before it),
// so that it can be copied from there while the same buffer is filled.
struct LZWCodeEntry {
    int64_t position;  // -1: not in the output
    uint16_t prefix;
    uint16_t length;  // 0: not defined
    uint8_t first_byte;
    uint8_t last_byte;
    uint8_t uniform;  // every byte of the string equals last_byte
};

// One encoder hash slot: the key (byte << 12) + prefix code in the top 20
// bits, the string's code in the low 12.  Codes stop at 4093, so an all-ones
// slot is never a real entry.
using LZWHashEntry = uint32_t;
constexpr LZWHashEntry kHashEmpty = 0xFFFFFFFFu;

struct LZWState {
    PredictorState predict;  // first: the predictor reaches it through tif_codecstate

    uint16_t code_bits;
    uint16_t max_code;   // encoder: largest code at code_bits
    uint16_t next_free;  // encoder: next code to assign
    uint64_t bit_buffer;
    int64_t bit_count;

    // Decoder.  Entries are table indices.
    int64_t code_mask;
    int64_t pending_len;  // bytes of pending_code's string already delivered
    int64_t out_pos;      // bytes of the strip delivered by earlier calls
    int64_t prev_pos;     // where the previous string was written
    TIFFCodeMethod decode_fn;
    int pending_code;
    int prev_entry;
    int free_entry;
    int width_limit;
    LZWCodeEntry* code_table;
    int failed;

    // Encoder.
    int enc_prev;  // code of the string matched so far; -1 at the start of a strip
    tmsize check_point;
    tmsize best_ratio;
    tmsize bytes_in;
    tmsize bits_out;
    uint8_t* out_limit;
    LZWHashEntry* hash_table;
};

LZWState* LZWGetState(TIFF* tif) { return static_cast<LZWState*>(tif->tif_codecstate); }

// ---- Decoding ----------------------------------------------------------------

void LZWInitCodeTable(LZWCodeEntry* table) {
    std::memset(table, 0, sizeof(LZWCodeEntry) * kTableSize);
    for (unsigned b = 0; b < 256; ++b) {
        table[b].length = 1;
        table[b].first_byte = static_cast<uint8_t>(b);
        table[b].last_byte = static_cast<uint8_t>(b);
        table[b].uniform = 1;
    }
}

// Writes bytes [from, from + n) of entry code's string to out.  Strings are
// chained from their end, so the entries after the slice are skipped first.
inline void LZWWriteSlice(const LZWCodeEntry* table, int code, tmsize from, tmsize n,
                          uint8_t* out) {
    const LZWCodeEntry* e = &table[code];
    if (e->uniform) {
        std::memset(out, e->last_byte, static_cast<size_t>(n));
        return;
    }
    for (tmsize skip = e->length - (from + n); skip > 0; --skip) e = &table[e->prefix];
    for (tmsize i = n - 1; i >= 0; --i) {
        out[i] = e->last_byte;
        e = &table[e->prefix];
    }
}

// Writes the whole string of entry code (length >= 2) to out.
inline void LZWWriteString(const LZWCodeEntry* table, const LZWCodeEntry& e, uint8_t* out) {
    const tmsize len = e.length;
    if (len == 2) {
        out[0] = e.first_byte;
        out[1] = e.last_byte;
        return;
    }
    if (len == 3) {
        out[0] = e.first_byte;
        out[1] = table[e.prefix].last_byte;
        out[2] = e.last_byte;
        return;
    }
    if (e.uniform) {
        std::memset(out, e.last_byte, static_cast<size_t>(len));
        return;
    }
    const LZWCodeEntry* p = &e;
    for (tmsize i = len - 1; i > 0; --i) {
        out[i] = p->last_byte;
        p = &table[p->prefix];
    }
    out[0] = e.first_byte;
}

// Defines entry free as prev's string plus last.
inline void LZWAddEntry(LZWCodeEntry* table, int free, int prev, uint8_t last,
                        int64_t position = -1) {
    const LZWCodeEntry& p = table[prev];
    LZWCodeEntry& n = table[free];
    n.position = position;
    n.prefix = static_cast<uint16_t>(prev);
    n.length = static_cast<uint16_t>(p.length + 1);
    n.first_byte = p.first_byte;
    n.last_byte = last;
    n.uniform = static_cast<uint8_t>(p.uniform && last == p.last_byte);
}

// Delivers what the previous call left of a string cut by the end of its
// buffer; returns the bytes written, and whether the buffer is full.
tmsize LZWDeliverPending(LZWState* sp, uint8_t* op, tmsize occ, bool* full) {
    *full = false;
    if (sp->pending_len <= 0) return 0;
    const tmsize rest = sp->code_table[sp->pending_code].length - sp->pending_len;
    if (rest > occ) {
        LZWWriteSlice(sp->code_table, sp->pending_code, sp->pending_len, occ, op);
        sp->pending_len += occ;
        *full = true;
        return occ;
    }
    LZWWriteSlice(sp->code_table, sp->pending_code, sp->pending_len, rest, op);
    sp->pending_len = 0;
    return rest;
}

// Most-significant-bit-first code input, eight bytes at a time while at least
// eight remain.  The low `count` bits of `buf` are the unread ones.
struct LZWReaderMSB {
    const uint8_t* bp;
    const uint8_t* end;
    uint64_t buf;
    int count;

    [[gnu::always_inline]] bool Get(int bits, unsigned mask, unsigned* code) {
        if (count >= bits) {
            count -= bits;
            *code = static_cast<unsigned>(buf >> count) & mask;
            return true;
        }
        if (end - bp >= 8) {
            uint64_t w;
            std::memcpy(&w, bp, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            bp += 8;
            const int need = bits - count;
            *code = static_cast<unsigned>((buf << need) | (w >> (64 - need))) & mask;
            buf = w;
            count = 64 - need;
            return true;
        }
        while (count < bits) {
            if (bp == end) return false;
            buf = (buf << 8) | *bp++;
            count += 8;
        }
        count -= bits;
        *code = static_cast<unsigned>(buf >> count) & mask;
        return true;
    }
};

// Least-significant-bit-first input for old-style streams.  The low `count`
// bits of `buf` are the unread ones, oldest lowest.
struct LZWReaderLSB {
    const uint8_t* bp;
    const uint8_t* end;
    uint64_t buf;
    int count;

    bool Get(int bits, unsigned mask, unsigned* code) {
        while (count < bits) {
            if (bp == end) return false;
            buf |= uint64_t{*bp++} << count;
            count += 8;
        }
        *code = static_cast<unsigned>(buf) & mask;
        buf >>= bits;
        count -= bits;
        return true;
    }
};

[[nodiscard]] int LZWSetupDecode(TIFF* tif);

[[nodiscard]] int LZWDecode(TIFF* tif, uint8_t* op0, tmsize occ0, uint16_t) {
    static const char module[] = "LZWDecode";
    LZWState* sp = LZWGetState(tif);
    if (!sp || !sp->code_table)
        return quarvel::fail(tif, module, "LZW state not set up for decoding");
    if (occ0 <= 0) return 1;
    if (sp->failed) {
        std::memset(op0, 0, static_cast<size_t>(occ0));
        return quarvel::fail(tif, module,
                             "LZWDecode: Scanline %u cannot be read due to previous error",
                             tif->tif_row);
    }
    uint8_t* op = op0;
    uint8_t* const oend = op0 + occ0;
    // Strip positions from `base` on lie in this call's buffer.
    const int64_t base = sp->out_pos;
    sp->out_pos += occ0;
    bool full = false;
    op += LZWDeliverPending(sp, op, occ0, &full);
    if (full) return 1;

    LZWCodeEntry* const table = sp->code_table;
    int64_t prev_pos = sp->prev_pos;
    LZWReaderMSB in{tif->tif_rawpos, tif->tif_rawpos + std::max<tmsize>(tif->tif_rawleft, 0),
                    sp->bit_buffer, static_cast<int>(sp->bit_count)};
    int bits = sp->code_bits;
    unsigned mask = static_cast<unsigned>(sp->code_mask);
    int free = sp->free_entry;
    int prev = sp->prev_entry;
    int limit = sp->width_limit;
    enum { kRunning, kEnd, kNoEOI, kBadCode } status = kRunning;

    while (op < oend) {
        unsigned code;
        if (!in.Get(bits, mask, &code)) {
            status = kNoEOI;
            break;
        }
        if (code == kCodeClear) {
            bits = kBitsMin;
            mask = MaxCode(kBitsMin);
            do {
                if (!in.Get(bits, mask, &code)) {
                    status = kNoEOI;
                    break;
                }
            } while (code == kCodeClear);
            if (status != kRunning) break;
            if (code == kCodeEOI) {
                status = kEnd;
                break;
            }
            if (code > kCodeEOI) {
                status = kBadCode;
                break;
            }
            prev_pos = base + (op - op0);
            *op++ = static_cast<uint8_t>(code);
            prev = static_cast<int>(code);
            free = kCodeFirst;
            limit = static_cast<int>(MaxCode(kBitsMin)) - 1;
            continue;
        }
        if (code == kCodeEOI) {
            status = kEnd;
            break;
        }
        // Defined entries are those below free; code == free is the string
        // being defined (previous string plus its own first byte).
        if (static_cast<int>(code) > free) {
            status = kBadCode;
            break;
        }
        const bool defining = static_cast<int>(code) == free;
        const LZWCodeEntry& e = table[code];
        LZWAddEntry(table, free, prev, defining ? table[prev].first_byte : e.first_byte, prev_pos);
        if (++free > limit) {
            bits = std::min(bits, kBitsMax - 1) + 1;
            mask = MaxCode(bits);
            limit = static_cast<int>(mask) - 1;
            if (free >= kTableSize) free = kNoFreeEntry;
        }
        prev = static_cast<int>(code);
        prev_pos = base + (op - op0);
        if (code < 256) {
            *op++ = static_cast<uint8_t>(code);
            continue;
        }
        const tmsize len = e.length;
        const tmsize room = oend - op;
        if (len <= 3 && len <= room) {
            LZWWriteString(table, e, op);
            op += len;
            continue;
        }
        if (len <= room && e.position >= base) {
            // An earlier copy ends before op; the string being defined
            // ends with op itself, so its last byte is set on its own.
            const uint8_t* src = op0 + (e.position - base);
            const tmsize n = defining ? len - 1 : len;
            if (room >= ((n + 15) & ~tmsize{15})) {
                for (tmsize i = 0; i < n; i += 16) std::memmove(op + i, src + i, 16);
            } else {
                std::memcpy(op, src, static_cast<size_t>(n));
            }
            if (defining) op[n] = src[0];
            op += len;
            continue;
        }
        if (len <= room) {
            LZWWriteString(table, e, op);
            op += len;
            continue;
        }
        LZWWriteSlice(table, static_cast<int>(code), 0, room, op);
        sp->pending_code = static_cast<int>(code);
        sp->pending_len = room;
        op = oend;
    }

    tif->tif_rawleft -= in.bp - tif->tif_rawpos;
    tif->tif_rawpos = const_cast<uint8_t*>(in.bp);
    sp->bit_buffer = in.buf;
    sp->bit_count = in.count;
    sp->code_bits = static_cast<uint16_t>(bits);
    sp->code_mask = mask;
    sp->free_entry = free;
    sp->prev_entry = prev;
    sp->width_limit = limit;
    sp->prev_pos = prev_pos;

    const tmsize left = oend - op;
    switch (status) {
        case kRunning:
            return 1;
        case kNoEOI:
            std::memset(op, 0, static_cast<size_t>(left));
            sp->failed = 1;
            return quarvel::fail(tif, module, "LZWDecode: Strip %u not terminated with EOI code",
                                 tif->tif_curstrip);
        case kBadCode:
            std::memset(op, 0, static_cast<size_t>(left));
            sp->failed = 1;
            return quarvel::fail(tif, tif->tif_name, "Using code not yet in table");
        case kEnd:
            break;
    }
    if (left == 0) return 1;
    std::memset(op, 0, static_cast<size_t>(left));
    sp->failed = 1;
    return quarvel::fail(tif, module, "Not enough data at scanline %u (short %lu bytes)",
                         tif->tif_row, static_cast<unsigned long>(left));
}

// Old-style streams.  Errors here leave the buffer as it is and do not stop
// later reads of the strip.
[[nodiscard]] int LZWDecodeCompat(TIFF* tif, uint8_t* op0, tmsize occ0, uint16_t) {
    static const char module[] = "LZWDecodeCompat";
    LZWState* sp = LZWGetState(tif);
    if (!sp || !sp->code_table)
        return quarvel::fail(tif, module, "LZW state not set up for decoding");
    if (occ0 <= 0) return 1;
    uint8_t* op = op0;
    uint8_t* const oend = op0 + occ0;
    bool full = false;
    op += LZWDeliverPending(sp, op, occ0, &full);
    if (full) return 1;

    LZWCodeEntry* const table = sp->code_table;
    LZWReaderLSB in{tif->tif_rawpos, tif->tif_rawpos + std::max<tmsize>(tif->tif_rawleft, 0),
                    sp->bit_buffer, static_cast<int>(sp->bit_count)};
    int bits = sp->code_bits;
    unsigned mask = static_cast<unsigned>(sp->code_mask);
    int free = sp->free_entry;
    int prev = sp->prev_entry;
    int limit = sp->width_limit;
    enum { kRunning, kEnd, kNoEOI, kBadClear, kCorrupt, kNoLength } status = kRunning;

    while (op < oend) {
        unsigned code;
        if (!in.Get(bits, mask, &code)) {
            status = kNoEOI;
            break;
        }
        if (code == kCodeClear) {
            std::memset(table + kCodeFirst, 0, sizeof(LZWCodeEntry) * (kTableSize - kCodeFirst));
            bits = kBitsMin;
            mask = MaxCode(kBitsMin);
            limit = static_cast<int>(mask);
            free = kCodeFirst;
            if (!in.Get(bits, mask, &code)) {
                status = kNoEOI;
                break;
            }
            if (code == kCodeEOI) {
                status = kEnd;
                break;
            }
            if (code > kCodeEOI) {
                status = kBadClear;
                break;
            }
            *op++ = static_cast<uint8_t>(code);
            prev = static_cast<int>(code);
            continue;
        }
        if (code == kCodeEOI) {
            status = kEnd;
            break;
        }
        if (free < 0 || free >= kTableSize || prev < 0 || prev >= kTableSize) {
            status = kCorrupt;
            break;
        }
        const LZWCodeEntry& e = table[code];
        LZWAddEntry(table, free, prev,
                    static_cast<int>(code) < free ? e.first_byte : table[prev].first_byte);
        if (++free > limit) {
            bits = std::min(bits + 1, kBitsMax);
            mask = MaxCode(bits);
            limit = static_cast<int>(mask);
        }
        prev = static_cast<int>(code);
        if (code < 256) {
            *op++ = static_cast<uint8_t>(code);
            continue;
        }
        if (e.length == 0) {
            status = kNoLength;
            break;
        }
        const tmsize room = oend - op;
        if (e.length <= room) {
            LZWWriteString(table, e, op);
            op += e.length;
            continue;
        }
        LZWWriteSlice(table, static_cast<int>(code), 0, room, op);
        sp->pending_code = static_cast<int>(code);
        sp->pending_len = room;
        op = oend;
    }

    tif->tif_rawleft -= in.bp - tif->tif_rawpos;
    tif->tif_rawpos = const_cast<uint8_t*>(in.bp);
    sp->bit_buffer = in.buf;
    sp->bit_count = in.count;
    sp->code_bits = static_cast<uint16_t>(bits);
    sp->code_mask = mask;
    sp->free_entry = free;
    sp->prev_entry = prev;
    sp->width_limit = limit;

    switch (status) {
        case kRunning:
            return 1;
        case kNoEOI:
            quarvel::warn(tif, module, "LZWDecode: Strip %u not terminated with EOI code",
                          tif->tif_curstrip);
            break;
        case kBadClear:
            return quarvel::fail(tif, tif->tif_name,
                                 "LZWDecode: Corrupted LZW table at scanline %u", tif->tif_row);
        case kCorrupt:
            return quarvel::fail(tif, module, "Corrupted LZW table at scanline %u", tif->tif_row);
        case kNoLength:
            return quarvel::fail(
                tif, module,
                "Wrong length of decoded string: data probably corrupted at scanline %u",
                tif->tif_row);
        case kEnd:
            break;
    }
    if (op == oend) return 1;
    return quarvel::fail(tif, module, "Not enough data at scanline %u (short %lu bytes)",
                         tif->tif_row, static_cast<unsigned long>(oend - op));
}

[[nodiscard]] LZWState* LZWAllocState(TIFF* tif, const char* module) {
    auto* sp = quarvel::CodecStateAlloc<LZWState>(tif, module, "No space for LZW state block");
    if (sp) sp->enc_prev = -1;
    return sp;
}

[[nodiscard]] int LZWSetupDecode(TIFF* tif) {
    static const char module[] = "LZWSetupDecode";
    if (!LZWGetState(tif)) {
        if (!LZWAllocState(tif, module)) return 0;
        if (!TIFFPredictorInit(tif)) return 0;
    }
    LZWState* sp = LZWGetState(tif);
    if (!sp->code_table) {
        sp->code_table = static_cast<LZWCodeEntry*>(
            _TIFFmallocExt(tif, tmsize{kTableSize} * static_cast<tmsize>(sizeof(LZWCodeEntry))));
        if (!sp->code_table) return quarvel::fail(tif, module, "No space for LZW code table");
        LZWInitCodeTable(sp->code_table);
    }
    return 1;
}

[[nodiscard]] int LZWPreDecode(TIFF* tif, uint16_t) {
    static const char module[] = "LZWPreDecode";
    LZWState* sp = LZWGetState(tif);
    if (!sp || !sp->code_table) {
        if (!tif->tif_setupdecode(tif)) return 0;
        sp = LZWGetState(tif);
        if (!sp || !sp->code_table) return 0;
    }
    // Old-style streams start with Clear stored least significant bit first:
    // a zero byte, then a byte whose lowest bit is set.
    const bool old_style = tif->tif_rawpos && tif->tif_rawleft >= 2 && tif->tif_rawpos[0] == 0 &&
                           (tif->tif_rawpos[1] & 1);
    if (old_style) {
        if (!sp->decode_fn) {
            quarvel::warn(tif, module, "Old-style LZW codes, convert file");
            tif->tif_decoderow = LZWDecodeCompat;
            tif->tif_decodestrip = LZWDecodeCompat;
            tif->tif_decodetile = LZWDecodeCompat;
            // The predictor wraps the decoder just installed.
            if (!tif->tif_setupdecode(tif)) return 0;
            sp->decode_fn = LZWDecodeCompat;
        }
    } else {
        sp->decode_fn = LZWDecode;
    }
    sp->code_bits = kBitsMin;
    sp->code_mask = MaxCode(kBitsMin);
    sp->bit_buffer = 0;
    sp->bit_count = 0;
    sp->pending_len = 0;
    sp->pending_code = 0;
    sp->out_pos = 0;
    sp->prev_pos = -1;
    sp->prev_entry = 0;
    sp->free_entry = kNoFreeEntry;
    sp->width_limit = static_cast<int>(MaxCode(kBitsMin)) - 1;
    sp->failed = 0;
    return 1;
}

// ---- Encoding ----------------------------------------------------------------

[[nodiscard]] int LZWSetupEncode(TIFF* tif) {
    static const char module[] = "LZWSetupEncode";
    LZWState* sp = LZWGetState(tif);
    if (!sp) return quarvel::fail(tif, module, "No space for LZW state block");
    if (!sp->hash_table) {
        sp->hash_table = static_cast<LZWHashEntry*>(
            _TIFFmallocExt(tif, tmsize{kHashSize} * static_cast<tmsize>(sizeof(LZWHashEntry))));
        if (!sp->hash_table) return quarvel::fail(tif, module, "No space for LZW hash table");
    }
    return 1;
}

void LZWClearHash(LZWState* sp) {
    std::memset(sp->hash_table, 0xFF, sizeof(LZWHashEntry) * kHashSize);
}

[[nodiscard]] int LZWPreEncode(TIFF* tif, uint16_t) {
    static const char module[] = "LZWPreEncode";
    LZWState* sp = LZWGetState(tif);
    if (!sp) return 0;
    if (!sp->hash_table && (!tif->tif_setupencode(tif) || !sp->hash_table)) return 0;
    // The end-of-buffer slack must fit, or no flush could make room.
    if (!tif->tif_rawdata || tif->tif_rawdatasize < 2 * kOutSlack)
        return quarvel::fail(tif, module, "Output buffer of %ld bytes is too small for LZW",
                             static_cast<long>(tif->tif_rawdatasize));
    sp->bit_count = 0;
    sp->bit_buffer = 0;
    sp->best_ratio = 0;
    sp->bytes_in = 0;
    sp->bits_out = 0;
    sp->code_bits = kBitsMin;
    sp->max_code = static_cast<uint16_t>(MaxCode(kBitsMin));
    sp->next_free = kCodeFirst;
    sp->check_point = kCheckGap;
    sp->out_limit = tif->tif_rawdata + tif->tif_rawdatasize - kOutSlack;
    LZWClearHash(sp);
    sp->enc_prev = -1;
    return 1;
}

// The encoder's working registers, loaded from the state for one call.
struct LZWWriter {
    uint8_t* op;
    uint64_t buf;
    int count;  // bits in buf not yet written, always below 8 between codes
    int bits;
    tmsize bits_out;

    [[gnu::always_inline]] void Put(unsigned code) {
        buf = (buf << bits) | code;
        count += bits;
        *op++ = static_cast<uint8_t>(buf >> (count - 8));
        count -= 8;
        if (count >= 8) {
            *op++ = static_cast<uint8_t>(buf >> (count - 8));
            count -= 8;
        }
        bits_out += bits;
    }
};

// Writes the buffered bytes out; the write position returns to the start.
[[nodiscard]] bool LZWFlush(TIFF* tif, LZWWriter* w) {
    const bool ok = quarvel::CodecFlushOutput(tif, w->op);
    w->op = tif->tif_rawdata;
    return ok;
}

[[nodiscard]] int LZWEncode(TIFF* tif, uint8_t* bp, tmsize cc, uint16_t) {
    LZWState* sp = LZWGetState(tif);
    if (!sp || !sp->hash_table || !sp->out_limit) return 0;
    if (cc <= 0) return 1;
    LZWHashEntry* const hash = sp->hash_table;
    uint8_t* const limit = sp->out_limit;
    LZWWriter w{tif->tif_rawpos, sp->bit_buffer, static_cast<int>(sp->bit_count), sp->code_bits,
                sp->bits_out};
    int ent = sp->enc_prev;
    unsigned next_free = sp->next_free;
    unsigned max_code = sp->max_code;
    tmsize bytes_in = sp->bytes_in;
    tmsize check_point = sp->check_point;
    tmsize best_ratio = sp->best_ratio;
    const uint8_t* const end = bp + cc;

    if (ent == -1) {
        if (w.op > limit && !LZWFlush(tif, &w)) return 0;
        w.Put(kCodeClear);
        ent = *bp++;
        ++bytes_in;
    }
    while (bp < end) {
        const int c = *bp++;
        ++bytes_in;
        const uint32_t key = static_cast<uint32_t>((c << kBitsMax) + ent);
        int h = LZWHashSlot(key);
        if (hash[h] >> kBitsMax == key) {
            ent = static_cast<int>(hash[h] & 0xFFF);
            continue;
        }
        if (hash[h] != kHashEmpty) {
            const int step = h == 0 ? 1 : kHashSize - h;
            bool hit = false;
            do {
                h -= step;
                if (h < 0) h += kHashSize;
                if (hash[h] >> kBitsMax == key) {
                    hit = true;
                    break;
                }
            } while (hash[h] != kHashEmpty);
            if (hit) {
                ent = static_cast<int>(hash[h] & 0xFFF);
                continue;
            }
        }
        if (w.op > limit && !LZWFlush(tif, &w)) return 0;
        w.Put(static_cast<unsigned>(ent));
        ent = c;
        hash[h] = key << kBitsMax | next_free++;
        bool reset = false;
        if (next_free == MaxCode(kBitsMax) - 1) {
            reset = true;
        } else if (next_free > max_code) {
            ++w.bits;
            max_code = MaxCode(w.bits);
        } else if (bytes_in >= check_point) {
            check_point = bytes_in + kCheckGap;
            tmsize ratio;
            if (bytes_in <= 0x7FFFFF) {
                ratio = w.bits_out > 0 ? (bytes_in << 8) / w.bits_out : 0x7FFFFFFF;
            } else {
                const tmsize r = w.bits_out >> 8;
                ratio = r == 0 ? 0x7FFFFFFF : bytes_in / r;
            }
            reset = ratio <= best_ratio;
            if (!reset) best_ratio = ratio;
        }
        // Table full or compression falling off: start a new table.
        if (reset) {
            LZWClearHash(sp);
            best_ratio = 0;
            bytes_in = 0;
            w.bits_out = 0;
            next_free = kCodeFirst;
            w.Put(kCodeClear);
            w.bits = kBitsMin;
            max_code = MaxCode(kBitsMin);
        }
    }

    sp->enc_prev = ent;
    sp->next_free = static_cast<uint16_t>(next_free);
    sp->max_code = static_cast<uint16_t>(max_code);
    sp->bytes_in = bytes_in;
    sp->check_point = check_point;
    sp->best_ratio = best_ratio;
    sp->bit_buffer = w.buf;
    sp->bit_count = w.count;
    sp->code_bits = static_cast<uint16_t>(w.bits);
    sp->bits_out = w.bits_out;
    tif->tif_rawleft = w.op - tif->tif_rawdata;
    tif->tif_rawpos = w.op;
    return 1;
}

// Ends the strip: the pending string, End of Information with the width the
// decoder will expect, and the last bits padded with zeros.
[[nodiscard]] int LZWPostEncode(TIFF* tif) {
    LZWState* sp = LZWGetState(tif);
    if (!sp || !sp->out_limit) return 0;
    LZWWriter w{tif->tif_rawpos, sp->bit_buffer, static_cast<int>(sp->bit_count), sp->code_bits,
                sp->bits_out};
    if (w.op > sp->out_limit && !LZWFlush(tif, &w)) return 0;
    if (sp->enc_prev != -1) {
        w.Put(static_cast<unsigned>(sp->enc_prev));
        sp->enc_prev = -1;
        if (sp->next_free == MaxCode(kBitsMax) - 2) {
            w.Put(kCodeClear);
            w.bits = kBitsMin;
        } else if (sp->next_free >= sp->max_code) {
            ++w.bits;
        }
    }
    w.Put(kCodeEOI);
    if (w.count > 0) *w.op++ = static_cast<uint8_t>(w.buf << (8 - w.count));
    sp->bit_buffer = 0;
    sp->bit_count = 0;
    tif->tif_rawleft = w.op - tif->tif_rawdata;
    tif->tif_rawpos = w.op;
    return 1;
}

void LZWFreeTables(TIFF* tif, LZWState* sp) {
    _TIFFfreeExt(tif, sp->code_table);
    _TIFFfreeExt(tif, sp->hash_table);
}

void LZWCleanup(TIFF* tif) { quarvel::CodecCleanup(tif, LZWFreeTables); }

constexpr quarvel::CodecSlots kLZWSlots{
    .decode = {LZWSetupDecode, LZWPreDecode, LZWDecode},
    .encode = {LZWSetupEncode, LZWPreEncode, LZWEncode, LZWPostEncode},
    .codeccleanup = LZWCleanup};

}  // namespace

extern "C" int TIFFInitLZW(TIFF* tif, int) {
    static const char module[] = "TIFFInitLZW";
    LZWState* sp = LZWAllocState(tif, module);
    if (!sp) return 0;
    return quarvel::CodecInstall<kLZWSlots>(tif, sp);
}
