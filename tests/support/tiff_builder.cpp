/*
 * Lays out and serializes TIFF and BigTIFF byte images from a description built by chained calls.
 * Entries, IFDs and blobs are only recorded as they are added. layout() later assigns each item an
 * offset, placing those without an explicit position one after another at even offsets after the
 * header. build() then writes the header, blobs, out-of-line entry data and IFDs at those offsets
 * in the chosen byte order. Values may be references to IFDs, blobs or the end of file, which
 * offsetOf resolves through a fresh layout, so a reference may name an item created later.
 */
#include "support/tiff_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quarvel::test {
namespace {

// Aborts rather than returning an error, so a malformed test description stops the run at once.
[[noreturn]] void BuilderMisuse(const char* what) {
    std::fprintf(stderr, "TiffBytes: %s\n", what);
    std::abort();
}

// Bytes per encoded value; RATIONAL and SRATIONAL take two values per count.
uint64_t ElementWidth(uint16_t type) {
    // Any type not listed here, known or not, is encoded as one byte per value.
    switch (type) {
        case kShort:
        case kSShort:
            return 2;
        case kLong:
        case kSLong:
        case kIfd:
        case kFloat:
        case kRational:
        case kSRational:
            return 4;
        case kDouble:
        case kLong8:
        case kSLong8:
        case kIfd8:
            return 8;
        default:
            return 1;
    }
}

// Bytes per counted value; 1 for type 0 and unknown types.
uint64_t TypeWidth(uint16_t type) {
    // A rational counts as one value but occupies two 4-byte elements, so its counted width is 8
    // while each encoded element stays 4 bytes.
    return (type == kRational || type == kSRational) ? 8 : ElementWidth(type);
}

// Rounds odd offsets up by one, for example 9 to 10, keeping automatically placed items on even
// offsets.
uint64_t EvenUp(uint64_t v) { return v + (v & 1); }

}  // namespace

// The vectors are indexed in the same order as blobs_, ifds_ and each IFD's entries, so build()
// looks items up by index.
struct TiffBytes::Layout {
    uint64_t size = 0;        // before truncation
    uint64_t final_size = 0;  // after truncation
    std::vector<uint64_t> ifd_offsets;
    std::vector<uint64_t> blob_offsets;
    std::vector<std::vector<uint64_t>> data_offsets;  // per IFD, per entry (unused when inline)
};

TiffBytes::TiffBytes(ByteOrder order, TiffForm form) : order_(order), form_(form) {}

TiffBytes& TiffBytes::magic(uint16_t m) {
    magic_ = m;
    return *this;
}
TiffBytes& TiffBytes::version(uint16_t v) {
    version_ = v;
    return *this;
}
TiffBytes& TiffBytes::offsetSize(uint16_t v) {
    offset_size_ = v;
    return *this;
}
TiffBytes& TiffBytes::reserved(uint16_t v) {
    reserved_ = v;
    return *this;
}
TiffBytes& TiffBytes::firstIfd(Val offset) {
    first_ifd_ = offset;
    return *this;
}

// Each call starts a new IFD that later entry calls append to; build() links main-chain IFDs
// through their next pointers in creation order.
TiffBytes& TiffBytes::ifd(std::optional<uint64_t> at) {
    ifds_.push_back(Ifd{true, at, std::nullopt, std::nullopt, {}});
    return *this;
}

// A sub-IFD is laid out like any other IFD but is left out of the header's first pointer and out
// of the automatic next-pointer chain.
TiffBytes& TiffBytes::subIfd(std::optional<uint64_t> at) {
    ifds_.push_back(Ifd{false, at, std::nullopt, std::nullopt, {}});
    return *this;
}

TiffBytes::Ifd& TiffBytes::currentIfd() {
    // Entries added before any ifd() call go into an implicitly created main-chain IFD.
    if (ifds_.empty()) ifd();
    return ifds_.back();
}

TiffBytes::Entry& TiffBytes::lastEntry() {
    Ifd& d = currentIfd();
    // Modifiers such as field() and dataAt() apply to the most recent entry of the current IFD;
    // calling one before any entry aborts.
    if (d.entries.empty()) BuilderMisuse("entry modifier without an entry");
    return d.entries.back();
}

TiffBytes& TiffBytes::next(Val offset) {
    currentIfd().next = offset;
    return *this;
}
TiffBytes& TiffBytes::entryCount(uint64_t n) {
    // Overrides only the count written into the IFD; the entries written and the space laid out
    // still follow the real number of entries.
    currentIfd().count = n;
    return *this;
}

TiffBytes& TiffBytes::sortEntries() {
    auto& e = currentIfd().entries;
    // The sort is stable, so entries with equal tags keep their insertion order.
    std::stable_sort(e.begin(), e.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return *this;
}

TiffBytes& TiffBytes::entryVals(uint16_t tag, uint16_t type, uint64_t count,
                                std::vector<Val> values) {
    currentIfd().entries.push_back(
        Entry{tag, type, count, std::move(values), std::nullopt, std::nullopt, std::nullopt});
    return *this;
}

TiffBytes& TiffBytes::entryBytes(uint16_t tag, uint16_t type, uint64_t count,
                                 std::vector<uint8_t> bytes) {
    currentIfd().entries.push_back(
        Entry{tag, type, count, {}, std::move(bytes), std::nullopt, std::nullopt});
    return *this;
}

TiffBytes& TiffBytes::ascii(uint16_t tag, std::string_view s) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    // The NUL terminator is appended and counted, so "ab" becomes 3 bytes with count 3.
    bytes.push_back(0);
    const uint64_t count = bytes.size();
    return entryBytes(tag, kAscii, count, std::move(bytes));
}

TiffBytes& TiffBytes::field(Val raw) {
    // A raw field is written into the value field as-is and takes the place of both inline and
    // out-of-line data for the entry.
    lastEntry().field = raw;
    return *this;
}
TiffBytes& TiffBytes::dataAt(uint64_t offset) {
    lastEntry().data_at = offset;
    return *this;
}

Ref TiffBytes::blob(std::vector<uint8_t> bytes, std::optional<uint64_t> at) {
    blobs_.push_back(Blob{std::move(bytes), at});
    // The returned reference resolves to the blob's offset only when the file is laid out, so it
    // can be used before the blob's place is known.
    return Ref{Ref::Kind::kBlob, blobs_.size() - 1, 0};
}

TiffBytes& TiffBytes::image(uint32_t width, uint32_t height, std::vector<uint8_t> pixels,
                            uint16_t spp, uint16_t bits) {
    const uint64_t nbytes = pixels.size();
    const Ref strip = blob(std::move(pixels));
    // Three or more samples are treated as RGB with photometric 2, fewer as grey with photometric
    // 1. Any samples beyond the colour ones get tag 338 values of 0; for example, spp 4 gives one
    // such value.
    const uint16_t colour = spp >= 3 ? 3 : 1;
    // The pixels become a single strip: the strip offset refers to the blob, and the rows per
    // strip equal the height.
    ifd();
    entry(256, kLong, 1, width);
    entry(257, kLong, 1, height);
    entry(258, kShort, spp, std::vector<Val>(spp, Val(bits)));
    entry(259, kShort, 1, 1);
    entry(262, kShort, 1, spp >= 3 ? 2 : 1);
    entry(273, kLong, 1, strip);
    entry(277, kShort, 1, spp);
    entry(278, kLong, 1, height);
    entry(279, kLong, 1, nbytes);
    entry(284, kShort, 1, 1);
    if (spp > colour) entry(338, kShort, spp - colour, std::vector<Val>(spp - colour, Val(0)));
    return *this;
}

TiffBytes& TiffBytes::truncate(uint64_t length) {
    truncate_ = length;
    return *this;
}

// Explicit bytes count as given; otherwise each value takes its element width, so a rational with
// count 1 given two values takes 8 bytes.
uint64_t TiffBytes::dataSize(const Entry& e) const {
    return e.bytes ? e.bytes->size() : e.values.size() * ElementWidth(e.type);
}

// An entry is inline only when both its declared count and its actual data fit the value field,
// which is 4 bytes in classic TIFF and 8 in BigTIFF. For example, two shorts fit classic but three
// do not, and five shorts (10 bytes) fit neither. An explicit data_at always forces the data out
// of line.
bool TiffBytes::isInline(const Entry& e) const {
    if (e.data_at) return false;
    const uint64_t width = TypeWidth(e.type);
    const bool count_fits = e.count <= fieldSize() / width;
    return count_fits && dataSize(e) <= fieldSize();
}

TiffBytes::Layout TiffBytes::layout() const {
    Layout l;
    // Automatic placement starts right after the header (8 bytes classic, 16 BigTIFF). Explicitly
    // placed items never advance pos but only raise end, so the size covers whichever reaches
    // farther.
    uint64_t pos = isBig() ? 16 : 8;
    uint64_t end = pos;
    const auto extend = [&end](uint64_t at, uint64_t n) { end = std::max(end, at + n); };

    // All blobs are placed before any IFD, so automatically placed blob bytes precede the
    // directories that refer to them.
    for (const Blob& b : blobs_) {
        if (b.at) {
            l.blob_offsets.push_back(*b.at);
            extend(*b.at, b.bytes.size());
        } else {
            pos = EvenUp(pos);
            l.blob_offsets.push_back(pos);
            pos += b.bytes.size();
        }
    }
    for (const Ifd& d : ifds_) {
        const uint64_t n = d.entries.size();
        // An IFD holds its entry count, 12- or 20-byte entries and the next offset; with three
        // entries that is 2+36+4 = 42 bytes classic and 8+60+8 = 76 BigTIFF.
        const uint64_t ifd_size = isBig() ? 8 + 20 * n + 8 : 2 + 12 * n + 4;
        if (d.at) {
            l.ifd_offsets.push_back(*d.at);
            extend(*d.at, ifd_size);
        } else {
            pos = EvenUp(pos);
            l.ifd_offsets.push_back(pos);
            pos += ifd_size;
        }
        // Each IFD's automatically placed entry data follow directly after that IFD.
        std::vector<uint64_t> data;
        for (const Entry& e : d.entries) {
            const uint64_t size = dataSize(e);
            if (e.data_at) {
                data.push_back(*e.data_at);
                extend(*e.data_at, size);
            } else if (e.field || isInline(e)) {
                // Entries with a raw field or inline data get offset 0, which build() does not
                // read.
                data.push_back(0);
            } else {
                pos = EvenUp(pos);
                data.push_back(pos);
                pos += size;
            }
        }
        l.data_offsets.push_back(std::move(data));
    }
    l.size = std::max(pos, end);
    // Truncation only shortens the file; a length beyond the laid-out size is ignored.
    l.final_size = truncate_ ? std::min(*truncate_, l.size) : l.size;
    return l;
}

namespace {

// Writes integers of 1 to 8 bytes and runs of bytes at absolute offsets, growing the vector as
// needed, so writes past the laid-out size still land.
class Writer {
  public:
    Writer(std::vector<uint8_t>& out, bool big_endian) : out_(out), big_endian_(big_endian) {}

    void put(uint64_t at, uint64_t v, uint64_t width) {
        if (out_.size() < at + width) out_.resize(at + width);
        for (uint64_t i = 0; i < width; ++i) {
            // Big-endian puts the most significant byte first: 0x0102 at width 2 gives 01 02, and
            // little-endian gives 02 01.
            const uint64_t shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
            out_[at + i] = static_cast<uint8_t>(v >> shift);
        }
    }
    void bytes(uint64_t at, const std::vector<uint8_t>& b) {
        if (out_.size() < at + b.size()) out_.resize(at + b.size());
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    }

  private:
    std::vector<uint8_t>& out_;
    bool big_endian_;
};

}  // namespace

// Recomputes the whole layout on each call, so a reference reflects every item added before
// build(). The delta is added through unsigned arithmetic, so a negative delta subtracts.
uint64_t TiffBytes::offsetOf(Ref r) const {
    const Layout l = layout();
    uint64_t base = 0;
    switch (r.kind) {
        case Ref::Kind::kDirectory:
            if (r.index >= l.ifd_offsets.size())
                BuilderMisuse("IfdOffset() names an IFD that was never created");
            base = l.ifd_offsets[r.index];
            break;
        case Ref::Kind::kBlob:
            if (r.index >= l.blob_offsets.size()) BuilderMisuse("unknown blob");
            base = l.blob_offsets[r.index];
            break;
        case Ref::Kind::kEof:
            // The end-of-file reference uses the truncated size.
            base = l.final_size;
            break;
    }
    return base + static_cast<uint64_t>(r.delta);
}

std::vector<uint8_t> TiffBytes::build() const {
    const Layout l = layout();
    const bool be = order_ == ByteOrder::kBig;
    const uint64_t fs = fieldSize();
    std::vector<uint8_t> out(l.size, 0);
    Writer w(out, be);

    const auto resolve = [&](const Val& v) -> uint64_t {
        switch (v.kind()) {
            case Val::Kind::kInt:
                return v.bits();
            case Val::Kind::kReal:
                // A real value given for an integer type is truncated toward zero through int64;
                // for example, 2.9 becomes 2.
                return static_cast<uint64_t>(static_cast<int64_t>(v.dbl()));
            case Val::Kind::kRef:
                return offsetOf(v.ref());
        }
        return 0;
    };
    const auto encode = [&](const Entry& e) {
        // Raw bytes are returned as given, with no byte swapping.
        if (e.bytes) return *e.bytes;
        std::vector<uint8_t> data;
        Writer dw(data, be);
        const uint64_t width = ElementWidth(e.type);
        for (const Val& v : e.values) {
            const uint64_t at = data.size();
            // Float and double entries take real values as they are and other values by their
            // signed integer value, then store the IEEE bit pattern in the file's byte order.
            if (e.type == kFloat || e.type == kDouble) {
                const double d = v.kind() == Val::Kind::kReal
                                     ? v.dbl()
                                     : static_cast<double>(static_cast<int64_t>(resolve(v)));
                if (e.type == kFloat) {
                    const float f = static_cast<float>(d);
                    uint32_t u;
                    std::memcpy(&u, &f, 4);
                    dw.put(at, u, 4);
                } else {
                    uint64_t u;
                    std::memcpy(&u, &d, 8);
                    dw.put(at, u, 8);
                }
            } else {
                dw.put(at, resolve(v), width);
            }
        }
        return data;
    };

    // Header.
    w.put(0, be ? 0x4D4D : 0x4949, 2);
    // A custom magic replaces the byte-order mark and is written high byte first regardless of
    // byte order.
    if (magic_) {
        out[0] = static_cast<uint8_t>(*magic_ >> 8);
        out[1] = static_cast<uint8_t>(*magic_);
    }
    // The version defaults to 42 for classic and 43 for BigTIFF.
    w.put(2, version_.value_or(isBig() ? 43 : 42), 2);
    std::optional<size_t> first_main;
    for (size_t i = 0; i < ifds_.size(); ++i) {
        if (ifds_[i].main_chain) {
            first_main = i;
            break;
        }
    }
    // An explicit first IFD offset wins; otherwise the header points at the first main-chain IFD,
    // or holds 0 when there is none.
    const uint64_t first =
        first_ifd_ ? resolve(*first_ifd_) : (first_main ? l.ifd_offsets[*first_main] : 0);
    if (isBig()) {
        // The BigTIFF header also carries the offset size, defaulting to 8, and a reserved word,
        // defaulting to 0.
        w.put(4, offset_size_.value_or(8), 2);
        w.put(6, reserved_.value_or(0), 2);
        w.put(8, first, 8);
    } else {
        w.put(4, first, 4);
    }

    // Automatically placed items first, explicitly placed ones afterwards so
    // that they win where they overlap.
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass writes explicitly placed blobs, entry data and IFDs over whatever
        // automatic items they overlap.
        const bool explicit_pass = pass == 1;
        for (size_t i = 0; i < blobs_.size(); ++i) {
            if (blobs_[i].at.has_value() == explicit_pass)
                w.bytes(l.blob_offsets[i], blobs_[i].bytes);
        }
        for (size_t i = 0; i < ifds_.size(); ++i) {
            const Ifd& d = ifds_[i];
            for (size_t k = 0; k < d.entries.size(); ++k) {
                const Entry& e = d.entries[k];
                // Entry data follow their own data_at rather than the IFD's placement, so an
                // automatically placed IFD's explicit data are written in the second pass.
                if (e.data_at.has_value() == explicit_pass && !e.field && !isInline(e)) {
                    w.bytes(l.data_offsets[i][k], encode(e));
                }
            }
            if (d.at.has_value() != explicit_pass) continue;
            uint64_t p = l.ifd_offsets[i];
            const uint64_t n = d.entries.size();
            // The count field is 2 bytes classic and 8 BigTIFF, and it may carry an entryCount
            // override.
            w.put(p, d.count.value_or(n), isBig() ? 8 : 2);
            p += isBig() ? 8 : 2;
            for (size_t k = 0; k < d.entries.size(); ++k) {
                const Entry& e = d.entries[k];
                w.put(p, e.tag, 2);
                w.put(p + 2, e.type, 2);
                // The count and value fields both take the field size, 4 or 8 bytes.
                w.put(p + 4, e.count, fs);
                const uint64_t vf = p + 4 + fs;
                if (e.field) {
                    w.put(vf, resolve(*e.field), fs);
                } else if (isInline(e)) {
                    std::vector<uint8_t> data = encode(e);
                    // Inline data are padded with zeros to fill the value field.
                    data.resize(fs, 0);
                    w.bytes(vf, data);
                } else {
                    w.put(vf, l.data_offsets[i][k], fs);
                }
                p += isBig() ? 20 : 12;
            }
            // An explicit next wins. Otherwise a main-chain IFD points at the next main-chain IFD,
            // while the last one and every sub-IFD end with 0.
            uint64_t next = 0;
            if (d.next) {
                next = resolve(*d.next);
            } else if (d.main_chain) {
                for (size_t j = i + 1; j < ifds_.size(); ++j) {
                    if (ifds_[j].main_chain) {
                        next = l.ifd_offsets[j];
                        break;
                    }
                }
            }
            w.put(p, next, fs);
        }
    }
    // Truncation drops bytes written past final_size, including parts of explicitly placed items.
    out.resize(l.final_size);
    return out;
}

}  // namespace quarvel::test
