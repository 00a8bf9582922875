// The bilevel fax schemes: compression 2 ("CCITT RLE": modified Huffman
// rows, each byte-aligned), 32771 ("CCITT RLE/W": the same, 16-bit aligned),
// 3 ("CCITT Group 3": one- or two-dimensional rows behind EOL codes) and 4
// ("CCITT Group 4": two-dimensional rows, ended by an EOFB).
//
// Decoding turns each row into a list of run lengths (white, black, white
// ...) through table lookups (fax3_tables.h), repairs the list to the row
// width, and has the fill routine paint it; damaged data is decoded as far
// as it goes, every repair is reported and counted, and a strip with too
// many faults of one kind is given up.  Encoding writes the runs through one
// byte of pending bits.
//
// Hazards: everything comes from the file.  The run lists are checked
// against their capacity at every append, the reference list at every step,
// runs are clamped to the row when painted, and a row is painted only when
// the caller's buffer holds it.
#include <fcntl.h>
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codecs/codec.h"
#include "codecs/fax3_tables.h"

namespace {

using quarvel::fax::FaxEntry;
namespace fx = quarvel::fax;

constexpr int kMaxHits = 8192;

constexpr uint16_t kFieldBadFaxLines = FIELD_CODEC;
constexpr uint16_t kFieldCleanFaxData = FIELD_CODEC + 1;
constexpr uint16_t kFieldConsecutiveBadFaxLines = FIELD_CODEC + 2;
constexpr uint16_t kFieldOptions = FIELD_CODEC + 7;

constexpr TIFFField kFaxFields[] = {
    {TIFFTAG_FAXMODE, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_INT, FIELD_IGNORE, 0, 0,
     const_cast<char*>("FaxMode"), nullptr},
    {TIFFTAG_FAXFILLFUNC, 0, 0, TIFF_NOTYPE, 0, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 0, 0,
     const_cast<char*>("FaxFillFunc"), nullptr},
    {TIFFTAG_BADFAXLINES, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, kFieldBadFaxLines, 1, 0,
     const_cast<char*>("BadFaxLines"), nullptr},
    {TIFFTAG_CLEANFAXDATA, 1, 1, TIFF_SHORT, 0, TIFF_SETGET_UINT16, kFieldCleanFaxData, 1, 0,
     const_cast<char*>("CleanFaxData"), nullptr},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32,
     kFieldConsecutiveBadFaxLines, 1, 0, const_cast<char*>("ConsecutiveBadFaxLines"), nullptr},
};
constexpr TIFFField kFax3Fields[] = {
    {TIFFTAG_GROUP3OPTIONS, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, kFieldOptions, 0, 0,
     const_cast<char*>("Group3Options"), nullptr},
};
constexpr TIFFField kFax4Fields[] = {
    {TIFFTAG_GROUP4OPTIONS, 1, 1, TIFF_LONG, 0, TIFF_SETGET_UINT32, kFieldOptions, 0, 0,
     const_cast<char*>("Group4Options"), nullptr},
};

struct FaxState {
    int rwmode;  // the handle's open mode when the codec was installed
    int faxmode;
    tmsize rowbytes;
    uint32_t rowpixels;
    uint16_t cleanfaxdata;
    uint32_t consecutivebadfaxlines;
    uint32_t badfaxlines;
    uint32_t group_options;
    quarvel::CodecTagChain tags;
    const uint8_t* fillorder_map;
    uint32_t data;  // decoder: unread bits, next in bit 0; encoder: the pending byte
    int bit;        // decoder: bits in data; encoder: free positions in the pending byte
    int eol_seen;
    int eofhits;
    int eolhits;
    int badcodehits;
    TIFFFaxFillFunc fill;
    uint32_t* runs;
    uint32_t runs_capacity;
    uint32_t* ref_runs;
    uint32_t* cur_runs;
    int tag;  // encoder: 1 when the next Group 3 row is two-dimensional
    uint8_t* ref_row;
    int k;
    int k_period;
    int line;
    const uint8_t* strip_start;  // decoder: where the strip's data begins (RLE/W alignment)
    tmsize flushed;              // encoder: bytes of the strip handed to the file
    // encoder: the changing elements of ref_row, kept from the row coded
    // last (null: to be found from ref_row)
    uint32_t* ref_changes;
};

FaxState* FaxGetState(TIFF* tif) { return static_cast<FaxState*>(tif->tif_codecstate); }

bool Is2D(const FaxState* sp) { return (sp->group_options & GROUP3OPT_2DENCODING) != 0; }

// ---- Painting rows -------------------------------------------------------------

// Sets (black) or clears n bits of buf from bit x on.
inline void FaxPaint(uint8_t* buf, uint64_t x, uint64_t n, bool black) {
    uint8_t* cp = buf + (x >> 3);
    const uint32_t bx = static_cast<uint32_t>(x & 7);
    auto apply = [black](uint8_t* p, uint8_t mask) {
        if (black)
            *p = static_cast<uint8_t>(*p | mask);
        else
            *p = static_cast<uint8_t>(*p & ~mask);
    };
    if (n <= 8 - bx) {
        apply(cp, static_cast<uint8_t>(((0xFF00u >> n) & 0xFFu) >> bx));
        return;
    }
    if (bx) {
        apply(cp++, static_cast<uint8_t>(0xFFu >> bx));
        n -= 8 - bx;
    }
    const size_t whole = static_cast<size_t>(n >> 3);
    std::memset(cp, black ? 0xFF : 0x00, whole);
    cp += whole;
    if (n & 7) apply(cp, static_cast<uint8_t>(0xFF00u >> (n & 7)));
}

// The built-in fill routine: paints white and black runs, each clamped to
// the row (the clamped value is written back).
void FaxFillRuns(unsigned char* buf, uint32_t* runs, uint32_t* erun, uint32_t width) {
    if ((erun - runs) & 1) *erun++ = 0;
    // White first over the whole row; then only black runs are painted.
    std::memset(buf, 0, (size_t{width} + 7) / 8);
    uint64_t x = 0;
    for (; runs < erun; runs += 2) {
        for (int colour = 0; colour < 2; ++colour) {
            uint64_t run = runs[colour];
            if (run > width || x + run > width) {
                run = width - x;
                runs[colour] = static_cast<uint32_t>(run);
            }
            if (run && colour == 1) FaxPaint(buf, x, run, true);
            x += run;
        }
    }
}

// ---- Decoding ------------------------------------------------------------------

// Bits gathered from the input, the next one in bit 0.
struct BitReader {
    uint32_t data;
    int bit;
    const uint8_t* cp;
    const uint8_t* ep;
    const uint8_t* map;

    void Load() {
        data |= uint32_t{map[*cp++]} << bit;
        bit += 8;
    }
    // False when the data has ended with no bit left; bits missing after the
    // end read as zeros.
    [[nodiscard]] bool NeedShort(int n) {
        if (bit < n) {
            if (cp < ep)
                Load();
            else if (bit == 0)
                return false;
            else
                bit = n;
        }
        return true;
    }
    [[nodiscard]] bool NeedLong(int n) {
        if (bit < n) {
            if (cp < ep) {
                Load();
                if (bit < n) {
                    if (cp < ep)
                        Load();
                    else
                        bit = n;
                }
            } else if (bit == 0) {
                return false;
            } else {
                bit = n;
            }
        }
        return true;
    }
    [[nodiscard]] uint32_t Peek(int n) const { return data & ((1u << n) - 1); }
    void Drop(int n) {
        data >>= n;
        bit -= n;
    }
};

enum class Row { kDone, kEof, kFail };

// One decoding call: the bit reader and the row being built live here.
class FaxDecoder {
  public:
    FaxDecoder(TIFF* tif, FaxState* sp, const char* module)
        : tif_(tif), sp_(sp), module_(module), rowpixels_(sp->rowpixels) {
        Load();
    }

    void Load() {
        br.data = sp_->data;
        br.bit = sp_->bit;
        br.cp = tif_->tif_rawpos;
        br.ep = tif_->tif_rawpos + std::max<tmsize>(tif_->tif_rawleft, 0);
        br.map = sp_->fillorder_map;
        eol_seen = sp_->eol_seen;
    }
    void Store() {
        sp_->data = br.data;
        sp_->bit = br.bit;
        sp_->eol_seen = eol_seen;
        tif_->tif_rawleft = br.ep - br.cp;
        tif_->tif_rawpos = const_cast<uint8_t*>(br.cp);
    }
    // After the data ended: nothing is left to read.
    void StoreEmpty() {
        br.data = 0;
        br.bit = 0;
        Store();
    }

    void StartRow(uint32_t* runs) {
        begin_ = pa_ = runs;
        a0_ = 0;
        pending_ = 0;
    }
    [[nodiscard]] uint32_t* RowEnd() const { return pa_; }
    [[nodiscard]] bool RowHasRoom() const { return pa_ - begin_ < Capacity(); }

    // Appends a run (with the pending make-up total); false after reporting
    // an overflow of the list.
    [[nodiscard]] bool Append(int64_t v) {
        if (pa_ - begin_ >= Capacity()) return Overflow();
        *pa_++ = ClampRun(pending_ + v);
        a0_ += v;
        pending_ = 0;
        return true;
    }

    // One row of white and black codes.
    [[nodiscard]] Row Expand1D() {
        for (;;) {
            const Row white =
                Run(fx::kWhiteTable.data(), 12, fx::kWhiteTerm, fx::kWhiteMakeUp, true);
            if (white != Row::kDone || ended_) return white;
            if (a0_ >= rowpixels_) return Row::kDone;
            const Row black =
                Run(fx::kBlackTable.data(), 13, fx::kBlackTerm, fx::kBlackMakeUp, true);
            if (black != Row::kDone || ended_) return black;
            if (a0_ >= rowpixels_) return Row::kDone;
            if (pa_[-1] == 0 && pa_[-2] == 0) pa_ -= 2;
        }
    }

    // One row of two-dimensional codes against ref.
    [[nodiscard]] Row Expand2D(uint32_t* ref) {
        uint32_t* const ref_end = ref + Capacity();
        uint32_t* pb = ref + 1;
        int64_t b1 = ref[0];
        // Moves b1 to the first changing element past a0 of the opposite colour.
        auto advance = [&]() -> bool {
            if (pa_ == begin_) return true;
            while (b1 <= a0_ && b1 < rowpixels_) {
                if (ref_end - pb < 2) return Overflow();
                b1 += int64_t{pb[0]} + pb[1];
                pb += 2;
            }
            return true;
        };
        while (a0_ < rowpixels_) {
            if (pa_ - begin_ >= Capacity()) return OverflowRow();
            if (!br.NeedShort(7)) return Row::kEof;
            const FaxEntry& e = fx::kModeTable[br.Peek(7)];
            br.Drop(e.width);
            switch (e.state) {
                case fx::kPass:
                    if (!advance()) return Row::kFail;
                    if (ref_end - pb < 2) return OverflowRow();
                    b1 += *pb++;
                    pending_ += b1 - a0_;
                    a0_ = b1;
                    b1 += *pb++;
                    break;
                case fx::kHorizontal: {
                    const bool white = ((pa_ - begin_) & 1) == 0;
                    for (int i = 0; i < 2; ++i) {
                        const bool w = white == (i == 0);
                        const Row r = w ? Run(fx::kWhiteTable.data(), 12, fx::kWhiteTerm,
                                              fx::kWhiteMakeUp, false)
                                        : Run(fx::kBlackTable.data(), 13, fx::kBlackTerm,
                                              fx::kBlackMakeUp, false);
                        if (r != Row::kDone || ended_) return r;
                    }
                    if (!advance()) return Row::kFail;
                    break;
                }
                case fx::kVertical0:
                case fx::kVerticalRight:
                    if (!advance()) return Row::kFail;
                    if (!Append(b1 - a0_ + e.param)) return Row::kFail;
                    if (pb >= ref_end) return OverflowRow();
                    b1 += *pb++;
                    break;
                case fx::kVerticalLeft:
                    if (!advance()) return Row::kFail;
                    // Also refused: a step back before the start of the list.
                    if (b1 < a0_ + e.param || pb == ref) return BadCode();
                    if (!Append(b1 - a0_ - e.param)) return Row::kFail;
                    b1 -= *--pb;
                    break;
                case fx::kExtension:
                    *pa_++ = ClampRun(rowpixels_ - a0_);
                    quarvel::fail(tif_, module_,
                                  "Uncompressed data (not supported) at line %u of %s %u (x %u)",
                                  Line(), Kind(), Number(), static_cast<unsigned>(a0_));
                    return EndRow();
                case fx::kEol:
                    *pa_++ = ClampRun(rowpixels_ - a0_);
                    if (!br.NeedShort(4)) return Row::kEof;
                    if (br.Peek(4)) (void)BadCode();
                    br.Drop(4);
                    eol_seen = 1;
                    return EndRow();
                default:
                    return BadCode();
            }
        }
        if (pending_) {
            if (pending_ + a0_ < rowpixels_) {
                if (!br.NeedShort(1)) return Row::kEof;
                if (br.Peek(1))
                    br.Drop(1);
                else
                    (void)BadCode();
            }
            if (!Append(0)) return Row::kFail;
        }
        return Row::kDone;
    }

    // Makes the list cover exactly the row; false after an overflow.
    [[nodiscard]] bool Cleanup() {
        if (pending_ && !Append(0)) return false;
        if (a0_ != rowpixels_) {
            quarvel::warning(tif_, module_, "%s at line %u of %s %u (got %u, expected %u)",
                             a0_ < rowpixels_ ? "Premature EOL" : "Line length mismatch", Line(),
                             Kind(), Number(), static_cast<unsigned>(a0_),
                             static_cast<unsigned>(rowpixels_));
            ++sp_->eolhits;
            while (a0_ > rowpixels_ && pa_ > begin_) a0_ -= *--pa_;
            if (a0_ < rowpixels_) {
                if (a0_ < 0) a0_ = 0;
                if (((pa_ - begin_) & 1) && !Append(0)) return false;
                if (!Append(rowpixels_ - a0_)) return false;
            } else if (a0_ > rowpixels_) {
                if (!Append(rowpixels_) || !Append(0)) return false;
            }
        }
        return true;
    }

    // The end of data inside a row: reported, counted and the row repaired.
    [[nodiscard]] bool PrematureEof() {
        quarvel::warning(tif_, module_, "Premature EOF at line %u of %s %u (x %u)", Line(), Kind(),
                         Number(), static_cast<unsigned>(a0_));
        ++sp_->eofhits;
        return Cleanup();
    }

    void Fill(uint8_t* buf) {
        (sp_->fill ? sp_->fill : FaxFillRuns)(buf, begin_, pa_, sp_->rowpixels);
    }

    enum class Sync { kFound, kEnded, kNoEol };
    // Finds the next EOL and consumes it.
    [[nodiscard]] Sync SyncEol() {
        if (!eol_seen) {
            for (;;) {
                if (!br.NeedLong(11)) return Sync::kEnded;
                if (br.Peek(11) == 0) break;
                br.Drop(1);
            }
        }
        for (;;) {
            if (!br.NeedShort(8)) return Sync::kNoEol;
            if (br.Peek(8)) break;
            br.Drop(8);
        }
        while (!(br.data & 1)) br.Drop(1);
        br.Drop(1);
        eol_seen = 0;
        return Sync::kFound;
    }

    [[nodiscard]] unsigned Line() const { return static_cast<unsigned>(sp_->line); }
    [[nodiscard]] const char* Kind() const { return isTiled(tif_) ? "tile" : "strip"; }
    [[nodiscard]] unsigned Number() const {
        return isTiled(tif_) ? tif_->tif_curtile : tif_->tif_curstrip;
    }

    BitReader br{};
    int eol_seen = 0;

  private:
    [[nodiscard]] tmsize Capacity() const { return sp_->runs_capacity; }
    static uint32_t ClampRun(int64_t v) {
        return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
    }
    [[nodiscard]] bool Overflow() {
        return quarvel::failWith(false, tif_, module_, "Buffer overflow at line %u of %s %u",
                                 Line(), Kind(), Number());
    }
    Row OverflowRow() {
        (void)Overflow();
        return Row::kFail;
    }
    Row BadCode() {
        quarvel::fail(tif_, module_, "Bad code word at line %u of %s %u (x %u)", Line(), Kind(),
                      Number(), static_cast<unsigned>(a0_));
        ++sp_->badcodehits;
        return EndRow();
    }
    // Ends the row early (kDone with ended_ set, so that callers stop too).
    Row EndRow() {
        ended_ = true;
        return Row::kDone;
    }

    // One run of a colour: make-up codes accumulate, a terminating code
    // appends.  In a one-dimensional row an EOL ends the row.
    [[nodiscard]] Row Run(const FaxEntry* table, int bits, uint8_t term, uint8_t makeup,
                          bool eol_ends) {
        for (;;) {
            if (!br.NeedLong(bits)) return Row::kEof;
            const FaxEntry& e = table[br.Peek(bits)];
            br.Drop(e.width);
            if (e.state == term) return Append(e.param) ? Row::kDone : Row::kFail;
            if (e.state == makeup || e.state == fx::kMakeUp) {
                a0_ += e.param;
                pending_ += e.param;
                continue;
            }
            if (e.state == fx::kEol && eol_ends) {
                eol_seen = 1;
                return EndRow();
            }
            return BadCode();
        }
    }

  public:
    // Starts every row afresh; a row that ended early leaves it set.
    void ClearEnded() { ended_ = false; }

  private:
    TIFF* tif_;
    FaxState* sp_;
    const char* module_;
    int64_t rowpixels_;
    uint32_t* begin_ = nullptr;
    uint32_t* pa_ = nullptr;
    int64_t a0_ = 0;
    int64_t pending_ = 0;
    bool ended_ = false;
};

// The checks every decoder makes first; 0 to go on, else the result.
int FaxDecodeChecks(TIFF* tif, FaxState* sp, tmsize occ, const char* module, bool need_ref) {
    if (sp->rowbytes <= 0 || !sp->runs || (need_ref && !sp->ref_runs))
        return quarvel::failWith(-1, tif, module, "Decoder not set up");
    if (occ > 0 && occ % sp->rowbytes)
        return quarvel::failWith(-1, tif, module, "Fractional scanlines cannot be read");
    const char* kind = isTiled(tif) ? "tile" : "strip";
    if (sp->eofhits >= kMaxHits)
        return quarvel::failWith(
            -1, tif, module, "End of file (EOF) has already been reached %d times within that %s.",
            sp->eofhits, kind);
    if (sp->eolhits >= kMaxHits)
        return quarvel::failWith(
            -1, tif, module,
            "Bad line length (EOL) has already been reached %d times within that %s", sp->eolhits,
            kind);
    if (sp->badcodehits >= kMaxHits)
        return quarvel::failWith(
            -1, tif, module,
            "Bad code word (unexpected) has already been reached %d times within that %s",
            sp->badcodehits, kind);
    if (occ <= 0) return 1;
    return 0;
}

// The row of a Group 3 decoder that met the end of data while looking for
// its EOL: all white, reported as short.
int FaxEndedBeforeRow(FaxDecoder& d, uint8_t* buf) {
    if (!d.Cleanup()) {
        d.Store();
        return -1;
    }
    d.Fill(buf);
    d.StoreEmpty();
    return -1;
}

// A row that met the end of data: repaired, painted, and the call fails.
int FaxEndedInRow(FaxDecoder& d, uint8_t* buf) {
    if (!d.PrematureEof()) {
        d.Store();
        return -1;
    }
    d.Fill(buf);
    d.StoreEmpty();
    return -1;
}

// Group 3 without and with two-dimensional rows.
template <bool kTwoD>
int Fax3DecodeG3(TIFF* tif, uint8_t* buf, tmsize occ, const char* module) {
    FaxState* sp = FaxGetState(tif);
    if (const int r = FaxDecodeChecks(tif, sp, occ, module, kTwoD)) return r;
    FaxDecoder d(tif, sp, module);
    for (;;) {
        bool restart = false;
        while (occ > 0) {
            d.ClearEnded();
            d.StartRow(sp->cur_runs);
            if (!(sp->faxmode & FAXMODE_NO_EOL)) {
                const FaxDecoder::Sync s = d.SyncEol();
                if (s == FaxDecoder::Sync::kEnded) return FaxEndedBeforeRow(d, buf);
                if (s == FaxDecoder::Sync::kNoEol) {
                    // No EOL before the end: the rows have none at all.
                    sp->faxmode |= FAXMODE_NO_EOL;
                    quarvel::warning(tif, module,
                                     "Try to decode (read) fax Group 3 data without EOL at line "
                                     "%u of %s %u (x %u). Please check result",
                                     d.Line(), d.Kind(), d.Number(), 0u);
                    restart = true;
                    break;
                }
            }
            bool one_d = true;
            if constexpr (kTwoD) {
                if (!d.br.NeedShort(1)) return FaxEndedBeforeRow(d, buf);
                one_d = (d.br.data & 1) != 0;
                d.br.Drop(1);
            }
            const Row r = one_d ? d.Expand1D() : d.Expand2D(sp->ref_runs);
            if (r == Row::kFail) {
                d.Store();
                return -1;
            }
            if (r == Row::kEof) return FaxEndedInRow(d, buf);
            if (!d.Cleanup()) {
                d.Store();
                return -1;
            }
            d.Fill(buf);
            if constexpr (kTwoD) {
                if (d.RowHasRoom()) *d.RowEnd() = 0;
                std::swap(sp->cur_runs, sp->ref_runs);
            }
            ++sp->line;
            buf += sp->rowbytes;
            occ -= sp->rowbytes;
        }
        if (!restart) break;
        // Back to where this call began, now without looking for EOLs.
        d.Load();
    }
    d.Store();
    return 1;
}

[[nodiscard]] int Fax3Decode1D(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    return Fax3DecodeG3<false>(tif, buf, occ, "Fax3Decode1D");
}

[[nodiscard]] int Fax3Decode2D(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    return Fax3DecodeG3<true>(tif, buf, occ, "Fax3Decode2D");
}

[[nodiscard]] int Fax4Decode(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    static const char module[] = "Fax4Decode";
    FaxState* sp = FaxGetState(tif);
    if (const int r = FaxDecodeChecks(tif, sp, occ, module, true)) return r;
    FaxDecoder d(tif, sp, module);
    const int start_line = sp->line;
    const uint64_t need = (uint64_t{sp->rowpixels} + 7) / 8;
    auto overrun = [&]() {
        return quarvel::failWith(-1, tif, module,
                                 "Buffer overrun detected : %ld bytes available, %d bits needed",
                                 static_cast<long>(occ), static_cast<int>(sp->rowpixels));
    };
    bool end_of_block = false;
    while (occ > 0) {
        d.ClearEnded();
        d.StartRow(sp->cur_runs);
        const Row r = d.Expand2D(sp->ref_runs);
        if (r == Row::kFail) {
            d.Store();
            return -1;
        }
        if (r == Row::kEof) {
            if (!d.PrematureEof()) {
                d.Store();
                return -1;
            }
            end_of_block = true;
            break;
        }
        if (!d.Cleanup()) {
            d.Store();
            return -1;
        }
        if (d.eol_seen) {
            end_of_block = true;
            break;
        }
        if (need > static_cast<uint64_t>(occ)) {
            d.Store();
            return overrun();
        }
        d.Fill(buf);
        if (!d.Append(0)) {
            d.Store();
            return -1;
        }
        std::swap(sp->cur_runs, sp->ref_runs);
        ++sp->line;
        buf += sp->rowbytes;
        occ -= sp->rowbytes;
    }
    if (end_of_block) {
        // The second EOL of the end-of-facsimile block.
        if (d.br.NeedLong(13))
            d.br.Drop(13);
        else
            d.br = BitReader{0, 0, d.br.cp, d.br.ep, d.br.map};
        if (need > static_cast<uint64_t>(occ)) {
            d.Store();
            return overrun();
        }
        d.Fill(buf);
        // The rows after the block are white rather than left as they were.
        if (occ > sp->rowbytes)
            std::memset(buf + sp->rowbytes, 0, static_cast<size_t>(occ - sp->rowbytes));
    }
    d.Store();
    return sp->line != start_line ? 1 : -1;
}

[[nodiscard]] int Fax3DecodeRLE(TIFF* tif, uint8_t* buf, tmsize occ, uint16_t) {
    static const char module[] = "Fax3DecodeRLE";
    FaxState* sp = FaxGetState(tif);
    if (const int r = FaxDecodeChecks(tif, sp, occ, module, false)) return r;
    FaxDecoder d(tif, sp, module);
    while (occ > 0) {
        d.ClearEnded();
        d.StartRow(sp->cur_runs);
        const Row r = d.Expand1D();
        if (r == Row::kFail) {
            d.Store();
            return -1;
        }
        if (r == Row::kEof) return FaxEndedInRow(d, buf);
        if (!d.Cleanup()) {
            d.Store();
            return -1;
        }
        d.Fill(buf);
        if (sp->faxmode & FAXMODE_BYTE_ALIGNED) {
            d.br.Drop(d.br.bit % 8);
        } else if (sp->faxmode & FAXMODE_WORD_ALIGNED) {
            // Rows start at even offsets of the strip.  The accumulator may
            // hold more than 16 bits, so the offset is counted from the
            // strip's start rather than from the bits held.
            d.br.Drop(d.br.bit % 8);
            if (((d.br.cp - sp->strip_start) - d.br.bit / 8) & 1) {
                if (d.br.bit >= 8)
                    d.br.Drop(8);
                else if (d.br.cp < d.br.ep)
                    ++d.br.cp;
            }
        }
        ++sp->line;
        buf += sp->rowbytes;
        occ -= sp->rowbytes;
    }
    d.Store();
    return 1;
}

// ---- Setup -------------------------------------------------------------------

[[nodiscard]] int Fax3SetupState(TIFF* tif) {
    static const char module[] = "Fax3SetupState";
    FaxState* sp = FaxGetState(tif);
    const TIFFDir& td = tif->tif_dir;
    if (td.td_bitspersample != 1)
        return quarvel::fail(tif, module, "Bits/sample must be 1 for Group 3/4 encoding/decoding");
    if (td.td_samplesperpixel != 1 && td.td_planarconfig != PLANARCONFIG_SEPARATE)
        return quarvel::fail(tif, module,
                             "Samples/pixel shall be 1 for Group 3/4 encoding/decoding, or "
                             "PlanarConfiguration must be set to Separate.");
    if (isTiled(tif)) {
        sp->rowbytes = TIFFTileRowSize(tif);
        sp->rowpixels = td.td_tilewidth;
    } else {
        sp->rowbytes = TIFFScanlineSize(tif);
        sp->rowpixels = td.td_imagewidth;
    }
    // A zero row size is refused too: rows are counted by dividing by it.
    if (sp->rowbytes <= 0 ||
        static_cast<uint64_t>(sp->rowbytes) < (uint64_t{sp->rowpixels} + 7) / 8)
        return quarvel::fail(tif, module,
                             "Inconsistent number of bytes per row : rowbytes=%ld rowpixels=%u",
                             static_cast<long>(sp->rowbytes), sp->rowpixels);
    const bool need_ref = Is2D(sp) || td.td_compression == COMPRESSION_CCITTFAX4;
    _TIFFfreeExt(tif, sp->runs);
    sp->runs = sp->cur_runs = sp->ref_runs = sp->ref_changes = nullptr;
    sp->runs_capacity = 0;
    uint64_t capacity = uint64_t{sp->rowpixels} + 33 > UINT32_MAX
                            ? 0
                            : (uint64_t{sp->rowpixels} & ~uint64_t{31}) + 32;
    if (need_ref) capacity *= 2;
    if (capacity == 0 || capacity > INT32_MAX)
        return quarvel::fail(tif, tif->tif_name, "Row pixels integer overflow (rowpixels %u)",
                             sp->rowpixels);
    sp->runs = static_cast<uint32_t*>(_TIFFCheckMalloc(
        tif, static_cast<tmsize>(2 * capacity), sizeof(uint32_t), "for Group 3/4 run arrays"));
    if (!sp->runs) return 0;
    std::memset(sp->runs, 0, static_cast<size_t>(2 * capacity) * sizeof(uint32_t));
    sp->runs_capacity = static_cast<uint32_t>(capacity);
    sp->cur_runs = sp->runs;
    sp->ref_runs = need_ref ? sp->runs + capacity : nullptr;
    if (td.td_compression == COMPRESSION_CCITTFAX3) {
        const TIFFCodeMethod decode = Is2D(sp) ? Fax3Decode2D : Fax3Decode1D;
        tif->tif_decoderow = tif->tif_decodestrip = tif->tif_decodetile = decode;
    }
    _TIFFfreeExt(tif, sp->ref_row);
    sp->ref_row = nullptr;
    if (need_ref) {
        sp->ref_row = static_cast<uint8_t*>(_TIFFmallocExt(tif, sp->rowbytes));
        if (!sp->ref_row)
            return quarvel::fail(tif, module, "No space for Group 3/4 reference line");
    }
    return 1;
}

[[nodiscard]] int Fax3PreDecode(TIFF* tif, uint16_t) {
    FaxState* sp = FaxGetState(tif);
    if (!sp->runs) return 0;
    sp->data = 0;
    sp->bit = 0;
    sp->eol_seen = 0;
    sp->eofhits = sp->eolhits = sp->badcodehits = 0;
    // The bytes as the read path leaves them: as stored when it does not
    // reverse them itself, else in the handle's own bit order.
    const uint32_t order = (tif->tif_flags & TIFF_NOBITREV) ? tif->tif_dir.td_fillorder
                                                            : (tif->tif_flags & TIFF_FILLORDER);
    sp->fillorder_map = TIFFGetBitRevTable(order != FILLORDER_LSB2MSB);
    sp->cur_runs = sp->runs;
    if (sp->ref_runs) {
        sp->ref_runs = sp->runs + sp->runs_capacity;
        sp->ref_runs[0] = sp->rowpixels;
        sp->ref_runs[1] = 0;
    }
    sp->line = 0;
    sp->strip_start = tif->tif_rawpos;
    sp->ref_changes = nullptr;  // the run storage is the decoder's now
    return 1;
}

// ---- Encoding ------------------------------------------------------------------

// Bits written most significant first.  Between calls the state keeps one
// pending byte (data, with bit free positions); within a call the bits
// gather in a 64-bit accumulator and go out a byte at a time.
class FaxEncoder {
  public:
    FaxEncoder(TIFF* tif, FaxState* sp) : tif_(tif), sp_(sp) {
        const int bit = std::clamp(sp->bit, 1, 8);
        n_ = 8 - bit;
        acc_ = (sp->data & 0xFFu) >> bit;
        op_ = tif->tif_rawpos ? tif->tif_rawpos : tif->tif_rawdata;
        end_ = tif->tif_rawdata + tif->tif_rawdatasize;
        if ((tif->tif_flags & TIFF_FILLORDER) == FILLORDER_LSB2MSB) map_ = TIFFGetBitRevTable(1);
    }
    // Writes the whole bytes held and keeps the rest as the pending byte;
    // false when a flush failed (the bytes that did not fit are lost).
    bool Store() {
        const bool ok = Drain();
        sp_->data = static_cast<uint32_t>((acc_ << (8 - n_)) & 0xFFu);
        sp_->bit = 8 - n_;
        tif_->tif_rawpos = op_;
        tif_->tif_rawleft = op_ - tif_->tif_rawdata;
        return ok;
    }

    [[nodiscard]] bool Put(uint32_t code, int length) {
        acc_ = acc_ << length | (code & ((1u << length) - 1));
        n_ += length;
        return n_ < 48 || Drain();
    }
    [[nodiscard]] bool FlushBits() {
        if (n_ & 7) {
            acc_ <<= 8 - (n_ & 7);
            n_ += 8 - (n_ & 7);
        }
        return Drain();
    }
    // Free positions in the pending byte (8: none pending).
    [[nodiscard]] int FreeBits() const { return 8 - (n_ & 7); }

    [[nodiscard]] bool PutSpan(uint32_t run, const std::array<fx::FaxCode, 109>& table) {
        while (run >= 2624) {
            const fx::FaxCode& c = table[103];
            if (!Put(c.code, c.length)) return false;
            run -= 2560;
        }
        if (run >= 64) {
            const fx::FaxCode& c = table[63 + (run >> 6)];
            if (!Put(c.code, c.length)) return false;
            run -= static_cast<uint32_t>(c.run);
        }
        const fx::FaxCode& c = table[run];
        return Put(c.code, c.length);
    }

    // The EOL (with the coding tag of the next row when rows may be
    // two-dimensional), after fill bits that end it on a byte boundary.
    [[nodiscard]] bool PutEol() {
        if (const int bit = FreeBits(); (sp_->group_options & GROUP3OPT_FILLBITS) && bit != 4) {
            const int align = bit < 4 ? bit + 4 : bit - 4;
            if (!Put(0, align)) return false;
        }
        return PutEolCode();
    }
    [[nodiscard]] bool PutEolCode() {
        if (Is2D(sp_)) return Put(2u | (sp_->tag == 0 ? 1u : 0u), 13);
        return Put(1, 12);
    }

    // With keep_changes (two-dimensional coding, whose run storage holds two
    // lists) the row's changing elements are kept as the next reference.
    [[nodiscard]] bool Encode1DRow(const uint8_t* row, uint32_t width, bool keep_changes) {
        if (keep_changes) {
            uint32_t* const c = FreeChanges();
            Changes(row, width, c);
            uint32_t x = 0;
            for (size_t j = 0;; j += 2) {
                if (!PutSpan(c[j] - x, fx::kWhiteCodes)) return false;
                if (c[j] >= width) break;
                if (!PutSpan(c[j + 1] - c[j], fx::kBlackCodes)) return false;
                x = c[j + 1];
                if (x >= width) break;
            }
            sp_->ref_changes = c;
        } else {
            uint32_t x = 0;
            for (;;) {
                uint32_t span = Span(row, x, width, false);
                if (!PutSpan(span, fx::kWhiteCodes)) return false;
                x += span;
                if (x >= width) break;
                span = Span(row, x, width, true);
                if (!PutSpan(span, fx::kBlackCodes)) return false;
                x += span;
                if (x >= width) break;
            }
        }
        if (sp_->faxmode & (FAXMODE_BYTE_ALIGNED | FAXMODE_WORD_ALIGNED)) {
            if (!FlushBits()) return false;
            if ((sp_->faxmode & FAXMODE_WORD_ALIGNED) && (Offset() & 1))
                return Put(0, 8) && Drain();
        }
        return true;
    }

    // The two-dimensional coding of row against ref, over the lists of
    // their changing elements (positions where the colour differs from the
    // pixel before; even entries are changes to black), kept in the two
    // halves of the run storage.  The row's list becomes the next reference,
    // so each row is scanned once.
    [[nodiscard]] bool Encode2DRow(const uint8_t* row, const uint8_t* ref, uint32_t width) {
        uint32_t* r = sp_->ref_changes;
        if (!r) {
            r = sp_->runs + sp_->runs_capacity;
            Changes(ref, width, r);
            sp_->ref_changes = r;
        }
        uint32_t* const c = FreeChanges();
        Changes(row, width, c);
        sp_->ref_changes = nullptr;  // until the row is coded
        if (!Code2D(c, r, width)) return false;
        sp_->ref_changes = c;
        return true;
    }

    [[nodiscard]] tmsize Offset() const { return sp_->flushed + (op_ - tif_->tif_rawdata); }

  private:
    // The half of the run storage not holding the reference list.
    [[nodiscard]] uint32_t* FreeChanges() const {
        return sp_->ref_changes == sp_->runs ? sp_->runs + sp_->runs_capacity : sp_->runs;
    }

    [[nodiscard]] bool Code2D(const uint32_t* c, const uint32_t* r, uint32_t width) {
        uint32_t a0 = 0;
        size_t j = 0;       // a1 = c[j]
        size_t i = 0;       // b1 = r[i]
        bool white = true;  // the colour at a0
        for (;;) {
            const uint32_t a1 = c[j];
            const uint32_t b1 = r[i];
            const uint32_t b2 = r[i + 1];
            if (b2 < a1) {
                if (!Put(fx::kPassCode.code, fx::kPassCode.length)) return false;
                a0 = b2;
            } else if (const int64_t d = int64_t{b1} - a1; d >= -3 && d <= 3) {
                const fx::FaxModeCode& code = fx::kVerticalCodes[d + 3];
                if (!Put(code.code, static_cast<int>(code.length))) return false;
                a0 = a1;
            } else {
                const uint32_t a2 = c[j + 1];
                if (!Put(fx::kHorizontalCode.code, fx::kHorizontalCode.length) ||
                    !PutSpan(a1 - a0, white ? fx::kWhiteCodes : fx::kBlackCodes) ||
                    !PutSpan(a2 - a1, white ? fx::kBlackCodes : fx::kWhiteCodes))
                    return false;
                a0 = a2;
            }
            if (a0 >= width) return true;
            while (c[j] <= a0) ++j;
            white = (j & 1) == 0;
            // b1: the first change past a0 to the colour opposite a0's.
            while (i > 0 && r[i - 1] > a0) --i;
            while (r[i] <= a0 || ((i & 1) == 0) != white) ++i;
        }
    }

    // Writes the whole bytes of the accumulator, handing a full buffer to
    // the file first.  Bytes go out in the handle's bit order: the write
    // path turns them into the directory's.
    [[nodiscard]] bool Drain() {
        if (n_ >= 8 && !map_ && end_ - op_ >= 8) {
            uint64_t w = acc_ << (64 - n_);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            std::memcpy(op_, &w, 8);
            op_ += n_ >> 3;
            n_ &= 7;
            return true;
        }
        while (n_ >= 8) {
            if (op_ >= end_) {
                const tmsize n = op_ - tif_->tif_rawdata;
                const bool ok = quarvel::CodecFlushOutput(tif_, op_);
                op_ = tif_->tif_rawdata;
                end_ = tif_->tif_rawdata + tif_->tif_rawdatasize;
                if (!ok || op_ >= end_) {
                    n_ &= 7;
                    return false;
                }
                sp_->flushed += n;
            }
            n_ -= 8;
            const auto byte = static_cast<uint8_t>(acc_ >> n_);
            *op_++ = map_ ? map_[byte] : byte;
        }
        return true;
    }

    // The run of colour starting at x, limited to the row end.
    static uint32_t Span(const uint8_t* row, uint32_t x, uint32_t end, bool black) {
        if (x >= end) return 0;
        const uint8_t invert = black ? 0xFF : 0x00;
        const uint8_t* bp = row + (x >> 3);
        uint32_t bits = end - x;
        uint32_t span = 0;
        if (const uint32_t n = x & 7) {
            const auto b = static_cast<uint8_t>((*bp ^ invert) << n);
            const uint32_t lead =
                std::min<uint32_t>(static_cast<uint32_t>(std::countl_zero(b)), 8 - n);
            if (lead >= bits) return bits;
            if (lead < 8 - n) return lead;
            span = lead;
            bits -= lead;
            ++bp;
        }
        const uint64_t invert64 = black ? ~uint64_t{0} : 0;
        while (bits >= 64) {
            uint64_t w;
            std::memcpy(&w, bp, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            w ^= invert64;
            if (w) return span + static_cast<uint32_t>(std::countl_zero(w));
            span += 64;
            bits -= 64;
            bp += 8;
        }
        while (bits >= 8) {
            const auto b = static_cast<uint8_t>(*bp ^ invert);
            if (b) return span + static_cast<uint32_t>(std::countl_zero(b));
            span += 8;
            bits -= 8;
            ++bp;
        }
        if (bits) {
            const auto b = static_cast<uint8_t>(*bp ^ invert);
            span += std::min<uint32_t>(static_cast<uint32_t>(std::countl_zero(b)), bits);
        }
        return span;
    }

    // The changing elements of a row, ended by the width four times (room
    // for every lookahead above).  A pixel differs from the one before where
    // the row XORed with itself shifted by one has a bit set; those bits are
    // picked 64 pixels at a time.
    static void Changes(const uint8_t* row, uint32_t width, uint32_t* out) {
        const size_t bytes = (size_t{width} + 7) / 8;
        uint64_t before = 0;  // the pixel before the word, in bit 63
        for (uint32_t base = 0; base < width; base += 64) {
            const size_t at = base / 8;
            uint64_t w = 0;
            if (bytes - at >= 8) {
                std::memcpy(&w, row + at, 8);
                if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            } else {
                for (size_t k = 0; at + k < bytes; ++k) w |= uint64_t{row[at + k]} << (56 - 8 * k);
            }
            uint64_t diff = w ^ (w >> 1 | before);
            before = w << 63;
            if (const uint32_t left = width - base; left < 64) diff &= ~uint64_t{0} << (64 - left);
            while (diff) {
                const int z = std::countl_zero(diff);
                *out++ = base + static_cast<uint32_t>(z);
                diff ^= (uint64_t{1} << 63) >> z;
            }
        }
        out[0] = out[1] = out[2] = out[3] = width;
    }

    // The next changing position after x for a run of colour (end at or past
    // the end).
    static uint32_t Next(const uint8_t* row, uint32_t x, uint32_t end, bool colour) {
        return x < end ? x + Span(row, x, end, colour) : end;
    }

    TIFF* tif_;
    FaxState* sp_;
    uint64_t acc_;  // the low n_ bits are pending, first written most significant
    int n_;
    uint8_t* op_;
    uint8_t* end_;
    const uint8_t* map_ = nullptr;  // bit reversal for a handle in FillOrder 2, else none
};

[[nodiscard]] int Fax3PreEncode(TIFF* tif, uint16_t) {
    FaxState* sp = FaxGetState(tif);
    sp->tag = 0;
    sp->data = 0;
    sp->bit = 8;
    sp->flushed = 0;
    if (sp->ref_row) std::memset(sp->ref_row, 0, static_cast<size_t>(sp->rowbytes));
    sp->ref_changes = nullptr;
    if (Is2D(sp)) {
        float res = tif->tif_dir.td_yresolution;
        if (tif->tif_dir.td_resolutionunit == RESUNIT_CENTIMETER) res *= 2.54f;
        sp->k_period = res > 150 ? 4 : 2;
        sp->k = sp->k_period - 1;
    } else {
        sp->k = sp->k_period = 0;
    }
    sp->line = 0;
    return 1;
}

[[nodiscard]] int Fax3Encode(TIFF* tif, uint8_t* bp, tmsize cc, uint16_t) {
    static const char module[] = "Fax3Encode";
    FaxState* sp = FaxGetState(tif);
    if (sp->rowbytes <= 0 || cc % sp->rowbytes)
        return quarvel::fail(tif, module, "Fractional scanlines cannot be written");
    FaxEncoder e(tif, sp);
    while (cc > 0) {
        bool ok = (sp->faxmode & FAXMODE_NO_EOL) || e.PutEol();
        if (ok && Is2D(sp) && sp->ref_row && sp->runs) {
            if (sp->tag == 0) {
                ok = e.Encode1DRow(bp, sp->rowpixels, true);
                sp->tag = 1;
            } else {
                ok = e.Encode2DRow(bp, sp->ref_row, sp->rowpixels);
                --sp->k;
            }
            if (sp->k == 0) {
                sp->tag = 0;
                sp->k = sp->k_period - 1;
            } else {
                std::memcpy(sp->ref_row, bp, static_cast<size_t>(sp->rowbytes));
            }
        } else if (ok) {
            ok = e.Encode1DRow(bp, sp->rowpixels, false);
        }
        if (!ok) {
            (void)e.Store();
            return 0;
        }
        bp += sp->rowbytes;
        cc -= sp->rowbytes;
        ++sp->line;
    }
    return e.Store() ? 1 : 0;
}

[[nodiscard]] int Fax4Encode(TIFF* tif, uint8_t* bp, tmsize cc, uint16_t) {
    static const char module[] = "Fax4Encode";
    FaxState* sp = FaxGetState(tif);
    if (sp->rowbytes <= 0 || cc % sp->rowbytes)
        return quarvel::fail(tif, module, "Fractional scanlines cannot be written");
    if (!sp->ref_row || !sp->runs) return quarvel::fail(tif, module, "Encoder not set up");
    FaxEncoder e(tif, sp);
    while (cc > 0) {
        if (!e.Encode2DRow(bp, sp->ref_row, sp->rowpixels)) {
            (void)e.Store();
            return 0;
        }
        std::memcpy(sp->ref_row, bp, static_cast<size_t>(sp->rowbytes));
        bp += sp->rowbytes;
        cc -= sp->rowbytes;
        ++sp->line;
    }
    return e.Store() ? 1 : 0;
}

[[nodiscard]] int Fax3PostEncode(TIFF* tif) {
    FaxEncoder e(tif, FaxGetState(tif));
    const bool ok = e.FlushBits();
    return e.Store() && ok ? 1 : 0;
}

[[nodiscard]] int Fax4PostEncode(TIFF* tif) {
    FaxEncoder e(tif, FaxGetState(tif));
    const bool ok = e.Put(1, 12) && e.Put(1, 12) && e.FlushBits();
    return e.Store() && ok ? 1 : 0;
}

void Fax3Close(TIFF* tif) {
    FaxState* sp = FaxGetState(tif);
    if ((sp->faxmode & FAXMODE_NO_RTC) || !tif->tif_rawpos) return;
    FaxEncoder e(tif, sp);
    bool ok = true;
    for (int i = 0; ok && i < 6; ++i) ok = e.PutEolCode();
    if (ok) (void)e.FlushBits();
    (void)e.Store();
}

// ---- Tags and life cycle ---------------------------------------------------

[[nodiscard]] int Fax3VSetField(TIFF* tif, uint32_t tag, va_list ap) {
    FaxState* sp = FaxGetState(tif);
    switch (tag) {
        case TIFFTAG_FAXMODE:
            sp->faxmode = va_arg(ap, int);
            return 1;
        case TIFFTAG_FAXFILLFUNC:
            sp->fill = va_arg(ap, TIFFFaxFillFunc);
            return 1;
        case TIFFTAG_GROUP3OPTIONS:
            if (tif->tif_dir.td_compression == COMPRESSION_CCITTFAX3)
                sp->group_options = va_arg(ap, uint32_t);
            break;
        case TIFFTAG_GROUP4OPTIONS:
            if (tif->tif_dir.td_compression == COMPRESSION_CCITTFAX4)
                sp->group_options = va_arg(ap, uint32_t);
            break;
        case TIFFTAG_BADFAXLINES:
            sp->badfaxlines = va_arg(ap, uint32_t);
            break;
        case TIFFTAG_CLEANFAXDATA:
            sp->cleanfaxdata = static_cast<uint16_t>(va_arg(ap, int));
            break;
        case TIFFTAG_CONSECUTIVEBADFAXLINES:
            sp->consecutivebadfaxlines = va_arg(ap, uint32_t);
            break;
        default:
            return sp->tags.vsetparent(tif, tag, ap);
    }
    const TIFFField* fip = TIFFFieldWithTag(tif, tag);
    if (!fip) return 0;
    TIFFSetFieldBit(tif, fip->field_bit);
    tif->tif_flags |= TIFF_DIRTYDIR;
    return 1;
}

[[nodiscard]] int Fax3VGetField(TIFF* tif, uint32_t tag, va_list ap) {
    FaxState* sp = FaxGetState(tif);
    switch (tag) {
        case TIFFTAG_FAXMODE:
            *va_arg(ap, int*) = sp->faxmode;
            return 1;
        case TIFFTAG_FAXFILLFUNC:
            *va_arg(ap, TIFFFaxFillFunc*) = sp->fill;
            return 1;
        case TIFFTAG_GROUP3OPTIONS:
        case TIFFTAG_GROUP4OPTIONS:
            *va_arg(ap, uint32_t*) = sp->group_options;
            return 1;
        case TIFFTAG_BADFAXLINES:
            *va_arg(ap, uint32_t*) = sp->badfaxlines;
            return 1;
        case TIFFTAG_CLEANFAXDATA:
            *va_arg(ap, uint16_t*) = sp->cleanfaxdata;
            return 1;
        case TIFFTAG_CONSECUTIVEBADFAXLINES:
            *va_arg(ap, uint32_t*) = sp->consecutivebadfaxlines;
            return 1;
        default:
            return sp->tags.vgetparent(tif, tag, ap);
    }
}

void Fax3PrintDir(TIFF* tif, FILE* fd, long flags) {
    FaxState* sp = FaxGetState(tif);
    if (TIFFFieldSet(tif, kFieldOptions)) {
        const uint32_t o = sp->group_options;
        if (tif->tif_dir.td_compression == COMPRESSION_CCITTFAX4) {
            std::fprintf(fd, "  Group 4 Options:");
            if (o & GROUP4OPT_UNCOMPRESSED) std::fprintf(fd, " uncompressed data");
        } else {
            std::fprintf(fd, "  Group 3 Options:");
            const char* sep = " ";
            if (o & GROUP3OPT_2DENCODING) {
                std::fprintf(fd, "%s2-d encoding", sep);
                sep = "+";
            }
            if (o & GROUP3OPT_FILLBITS) {
                std::fprintf(fd, "%sEOL padding", sep);
                sep = "+";
            }
            if (o & GROUP3OPT_UNCOMPRESSED) std::fprintf(fd, "%suncompressed data", sep);
        }
        std::fprintf(fd, " (%" PRIu32 " = 0x%" PRIx32 ")\n", o, o);
    }
    if (TIFFFieldSet(tif, kFieldCleanFaxData)) {
        std::fprintf(fd, "  Fax Data:");
        switch (sp->cleanfaxdata) {
            case CLEANFAXDATA_CLEAN:
                std::fprintf(fd, " clean");
                break;
            case CLEANFAXDATA_REGENERATED:
                std::fprintf(fd, " receiver regenerated");
                break;
            case CLEANFAXDATA_UNCLEAN:
                std::fprintf(fd, " uncorrected errors");
                break;
            default:
                break;
        }
        std::fprintf(fd, " (%u = 0x%x)\n", unsigned{sp->cleanfaxdata}, unsigned{sp->cleanfaxdata});
    }
    if (TIFFFieldSet(tif, kFieldBadFaxLines))
        std::fprintf(fd, "  Bad Fax Lines: %" PRIu32 "\n", sp->badfaxlines);
    if (TIFFFieldSet(tif, kFieldConsecutiveBadFaxLines))
        std::fprintf(fd, "  Consecutive Bad Fax Lines: %" PRIu32 "\n", sp->consecutivebadfaxlines);
    if (sp->tags.printdirparent) sp->tags.printdirparent(tif, fd, flags);
}

void FaxRelease(TIFF* tif, FaxState* sp) {
    _TIFFfreeExt(tif, sp->runs);
    _TIFFfreeExt(tif, sp->ref_row);
}

void Fax3Cleanup(TIFF* tif) { quarvel::CodecCleanup(tif, FaxRelease); }

[[nodiscard]] int Fax3FixupTags(TIFF*) { return 1; }

constexpr quarvel::CodecTagMethods kFaxTagMethods{Fax3VSetField, Fax3VGetField, Fax3PrintDir};

constexpr quarvel::CodecSlots kFax3Slots{
    .tags = kFaxTagMethods,
    .fixuptags = Fax3FixupTags,
    .decode = {Fax3SetupState, Fax3PreDecode, Fax3Decode1D},
    .encode = {Fax3SetupState, Fax3PreEncode, Fax3Encode, Fax3PostEncode},
    .codecclose = Fax3Close,
    .codeccleanup = Fax3Cleanup};

constexpr quarvel::CodecSlots kFax4Slots{
    .tags = kFaxTagMethods,
    .fixuptags = Fax3FixupTags,
    .decode = {Fax3SetupState, Fax3PreDecode, Fax4Decode},
    .encode = {Fax3SetupState, Fax3PreEncode, Fax4Encode, Fax4PostEncode},
    .codecclose = Fax3Close,
    .codeccleanup = Fax3Cleanup};

constexpr quarvel::CodecSlots kRLESlots{
    .tags = kFaxTagMethods,
    .fixuptags = Fax3FixupTags,
    .decode = {Fax3SetupState, Fax3PreDecode, Fax3DecodeRLE},
    .encode = {Fax3SetupState, Fax3PreEncode, Fax3Encode, Fax3PostEncode},
    .codecclose = Fax3Close,
    .codeccleanup = Fax3Cleanup};

// The part every scheme shares: the common tags (and the scheme's own
// table, merged before anything is allocated so that a failure leaves the
// handle as it was), the state and the slots; then "FaxMode" is set.
template <const quarvel::CodecSlots& kSlots>
[[nodiscard]] int InitCCITTFax3(TIFF* tif, std::span<const TIFFField> options,
                                const char* options_module, const char* options_message,
                                int faxmode) {
    static const char module[] = "InitCCITTFax3";
    if (!quarvel::CodecMergeFields(tif, kFaxFields, module,
                                   "Merging common CCITT Fax codec-specific tags failed"))
        return 0;
    if (!options.empty() &&
        !quarvel::CodecMergeFields(tif, options, options_module, options_message))
        return 0;
    auto* sp = quarvel::CodecStateAlloc<FaxState>(tif, module, "No space for state block");
    if (!sp) return 0;
    sp->rwmode = tif->tif_mode;
    sp->group_options = 0;
    // The bit order is applied here, through fillorder_map.
    if (tif->tif_mode == O_RDONLY) tif->tif_flags |= TIFF_NOBITREV;
    sp->fill = FaxFillRuns;
    sp->bit = 8;  // no pending output bits
    if (!quarvel::CodecInstall<kSlots>(tif, sp)) return 0;
    return TIFFSetField(tif, TIFFTAG_FAXMODE, faxmode);
}

}  // namespace

extern "C" int TIFFInitCCITTFax3(TIFF* tif, int) {
    return InitCCITTFax3<kFax3Slots>(tif, kFax3Fields, "TIFFInitCCITTFax3",
                                     "Merging CCITT Fax 3 codec-specific tags failed",
                                     FAXMODE_NO_RTC);
}

extern "C" int TIFFInitCCITTFax4(TIFF* tif, int) {
    return InitCCITTFax3<kFax4Slots>(tif, kFax4Fields, "TIFFInitCCITTFax4",
                                     "Merging CCITT Fax 4 codec-specific tags failed",
                                     FAXMODE_NO_RTC);
}

extern "C" int TIFFInitCCITTRLE(TIFF* tif, int) {
    return InitCCITTFax3<kRLESlots>(tif, {}, nullptr, nullptr,
                                    FAXMODE_NO_RTC | FAXMODE_NO_EOL | FAXMODE_BYTE_ALIGNED);
}

extern "C" int TIFFInitCCITTRLEW(TIFF* tif, int) {
    return InitCCITTFax3<kRLESlots>(tif, {}, nullptr, nullptr,
                                    FAXMODE_NO_RTC | FAXMODE_NO_EOL | FAXMODE_WORD_ALIGNED);
}
