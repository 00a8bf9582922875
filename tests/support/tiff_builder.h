// Test support: a byte-level TIFF and BigTIFF writer for building fixtures,
// well-formed or deliberately broken, in memory.
//
// Nothing is validated: every number goes into the file as given, so a
// malformed file takes a few lines.
//
//   // A strip that lies past the end of the file.
//   std::vector<uint8_t> f = TiffBytes(kLittle, kClassic)
//       .ifd().entry(256 /*ImageWidth*/, kLong, 1, 8)
//       .entry(273 /*StripOffsets*/, kLong8, 1, kPastEof)
//       .build();
//
//   // A chain 0 -> 1 -> 0 (loop of length 2) in a big-endian BigTIFF.
//   TiffBytes b(kBig, kBigTIFF);
//   b.ifd().entry(256, kShort, 1, 4);
//   b.ifd().entry(256, kShort, 1, 4).next(IfdOffset(0));
//
//   // A tiny 8-bit image with its pixels in a blob, plus an extra tag.
//   TiffBytes img(kLittle, kClassic);
//   img.image(2, 2, {1, 2, 3, 4}).entry(305 /*Software*/, kAscii, 0).sortEntries();
//
//   // Strip data at a chosen place, referenced from an entry.
//   TiffBytes s(kLittle, kClassic);
//   Ref strip = s.blob({0, 255, 0, 255});
//   s.ifd().entry(273, kLong, 1, strip).entry(279, kLong, 1, 4);
//
// Layout of build(): the header; then the blobs placed automatically, in
// the order they were added; then each IFD in the order it was created
// (main-chain and sub-IFDs alike), each followed by the out-of-line values
// of its entries in entry order.  Every automatically placed item starts at
// an even offset; the skipped byte is 0.  Items placed at explicit offsets
// are written last (they win where they overlap) and grow the file with
// zero bytes when they lie beyond it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace quarvel::test {

enum class ByteOrder : uint8_t { kLittle, kBig };
enum class TiffForm : uint8_t { kClassic, kBigTIFF };
inline constexpr ByteOrder kLittle = ByteOrder::kLittle;
inline constexpr ByteOrder kBig = ByteOrder::kBig;
inline constexpr TiffForm kClassic = TiffForm::kClassic;
inline constexpr TiffForm kBigTIFF = TiffForm::kBigTIFF;

// Data type numbers as stored in an entry.  Any other uint16_t may be
// passed as a type too (0, 14, 15, 19, 255 ...).
inline constexpr uint16_t kNoType = 0;
inline constexpr uint16_t kByte = 1;
inline constexpr uint16_t kAscii = 2;
inline constexpr uint16_t kShort = 3;
inline constexpr uint16_t kLong = 4;
inline constexpr uint16_t kRational = 5;
inline constexpr uint16_t kSByte = 6;
inline constexpr uint16_t kUndefined = 7;
inline constexpr uint16_t kSShort = 8;
inline constexpr uint16_t kSLong = 9;
inline constexpr uint16_t kSRational = 10;
inline constexpr uint16_t kFloat = 11;
inline constexpr uint16_t kDouble = 12;
inline constexpr uint16_t kIfd = 13;
inline constexpr uint16_t kLong8 = 16;
inline constexpr uint16_t kSLong8 = 17;
inline constexpr uint16_t kIfd8 = 18;

// A file offset that is known only when the file is built: the offset of
// an IFD or a blob, or the final file size, plus a signed delta.
struct Ref {
    enum class Kind : uint8_t { kDirectory, kBlob, kEof };
    Kind kind;
    size_t index;  // IFD or blob number
    int64_t delta;

    constexpr Ref operator+(int64_t d) const { return {kind, index, delta + d}; }
    constexpr Ref operator-(int64_t d) const { return {kind, index, delta - d}; }
};

// The size of the built file (after truncation): the first offset past
// its end.  kPastEof + 100 lies 100 bytes further.
inline constexpr Ref kPastEof{Ref::Kind::kEof, 0, 0};

// The offset of the IFD numbered `index` in creation order, counting
// main-chain IFDs and sub-IFDs together.
constexpr Ref IfdOffset(size_t index) { return {Ref::Kind::kDirectory, index, 0}; }

// One value of an entry, a next offset or a value-field override: an
// integer (stored as its two's complement bit pattern), a double or a Ref.
class Val {
  public:
    enum class Kind : uint8_t { kInt, kReal, kRef };

    // Implicit, so that values are written plainly: entry(256, kLong, 1, 8).
    template <std::integral T>
    constexpr Val(T v) : kind_(Kind::kInt), bits_(static_cast<uint64_t>(v)) {}
    constexpr Val(double v) : kind_(Kind::kReal), dbl_(v) {}
    constexpr Val(Ref r) : kind_(Kind::kRef), ref_(r) {}

    Kind kind() const { return kind_; }
    uint64_t bits() const { return bits_; }
    double dbl() const { return dbl_; }
    Ref ref() const { return ref_; }

  private:
    Kind kind_;
    uint64_t bits_ = 0;
    double dbl_ = 0;
    Ref ref_{Ref::Kind::kEof, 0, 0};
};

class TiffBytes {
  public:
    // Writes the standard header for the order and form: "II"/"MM", 42 or
    // 43, (BigTIFF) offset size 8 and reserved 0, and the offset of the
    // first main-chain IFD (0 when there is none).
    TiffBytes(ByteOrder order, TiffForm form);

    // --- Header overrides.
    TiffBytes& magic(uint16_t m);       // bytes 0-1, high byte first: 0x4949 is "II"
    TiffBytes& version(uint16_t v);     // in file order
    TiffBytes& offsetSize(uint16_t v);  // BigTIFF bytes 4-5
    TiffBytes& reserved(uint16_t v);    // BigTIFF bytes 6-7
    TiffBytes& firstIfd(Val offset);    // the header's first-IFD offset

    // --- IFDs.  Entries and IFD modifiers apply to the IFD created last.
    // ifd() appends an IFD to the main chain: the header (first one) or
    // the previous main-chain IFD's next offset points at it, and its own
    // next offset is 0 until another follows.  subIfd() creates an IFD
    // outside the main chain (SubIFD, EXIF, GPS) with next offset 0; point
    // at it with IfdOffset(n).  `at` places the IFD at an explicit offset
    // (odd, past the end, inside another structure ...).
    TiffBytes& ifd(std::optional<uint64_t> at = std::nullopt);
    TiffBytes& subIfd(std::optional<uint64_t> at = std::nullopt);
    TiffBytes& next(Val offset);        // explicit next offset (loops, past EOF)
    TiffBytes& entryCount(uint64_t n);  // count field written instead of the real one
    TiffBytes& sortEntries();           // by tag, stable; otherwise in the order given

    // --- Entries.  `count` is written as given, whatever the number of
    // values.  Each value is encoded in the entry's type and the file's
    // byte order: 1 byte for BYTE, SBYTE, ASCII, UNDEFINED and for unknown
    // types, 2 for SHORT and SSHORT, 4 for LONG, SLONG, IFD and FLOAT, 8 for
    // LONG8, SLONG8, IFD8 and DOUBLE; RATIONAL and SRATIONAL take two
    // values (numerator, denominator) of 4 bytes per count.  Doubles given
    // for integer types are truncated, integers given for FLOAT and DOUBLE
    // are converted.
    //
    // The values are inline when both count x type width (1 for unknown
    // types) and their encoded size fit the value field (4 bytes classic,
    // 8 BigTIFF): they fill its first bytes and the rest is 0.  Otherwise
    // they are written out of line and the value field holds their offset.
    // With no values and an out-of-line size, the offset is that of an
    // empty run (use field() to choose it).
    template <class... V>
    requires(std::convertible_to<V, Val>&&...) TiffBytes& entry(uint16_t tag, uint16_t type,
                                                                uint64_t count, V... values) {
        return entryVals(tag, type, count, {Val(values)...});
    }
    TiffBytes& entry(uint16_t tag, uint16_t type, uint64_t count, const std::vector<Val>& values) {
        return entryVals(tag, type, count, values);
    }
    // Values given as bytes already in file order (any type).
    TiffBytes& entryBytes(uint16_t tag, uint16_t type, uint64_t count, std::vector<uint8_t> bytes);
    // ASCII: the string plus a NUL, count = size + 1.
    TiffBytes& ascii(uint16_t tag, std::string_view s);

    // Modifiers of the entry added last.
    TiffBytes& field(Val raw);  // the value field holds this number; no values are written
    TiffBytes& dataAt(
        uint64_t offset);  // values out of line at this offset (even when they would fit)

    // --- Raw data (strips, tiles, anything else), at the next even offset
    // after the header and earlier blobs, or at `at`.
    Ref blob(std::vector<uint8_t> bytes, std::optional<uint64_t> at = std::nullopt);

    // A new main-chain IFD for an uncompressed single-strip image with its
    // pixels in a blob: ImageWidth, ImageLength (LONG), BitsPerSample
    // (SHORT x spp), Compression 1, PhotometricInterpretation (2 for 3 or
    // more samples, else 1), StripOffsets, SamplesPerPixel, RowsPerStrip,
    // StripByteCounts, PlanarConfiguration 1 and, beyond 1 or 3 samples,
    // ExtraSamples (0s).  `pixels` must already be in file order.
    TiffBytes& image(uint32_t width, uint32_t height, std::vector<uint8_t> pixels, uint16_t spp = 1,
                     uint16_t bits = 8);

    // Cuts the built file to `length` bytes when it is longer.
    TiffBytes& truncate(uint64_t length);

    // Resolves every offset and returns the file.
    std::vector<uint8_t> build() const;
    // Where a Ref lands in the built file.
    uint64_t offsetOf(Ref r) const;

    ByteOrder order() const { return order_; }
    TiffForm form() const { return form_; }
    size_t ifdCount() const { return ifds_.size(); }

  private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint64_t count;
        std::vector<Val> values;
        std::optional<std::vector<uint8_t>> bytes;
        std::optional<Val> field;
        std::optional<uint64_t> data_at;
    };
    struct Ifd {
        bool main_chain;
        std::optional<uint64_t> at;
        std::optional<Val> next;
        std::optional<uint64_t> count;
        std::vector<Entry> entries;
    };
    struct Blob {
        std::vector<uint8_t> bytes;
        std::optional<uint64_t> at;
    };
    struct Layout;

    TiffBytes& entryVals(uint16_t tag, uint16_t type, uint64_t count, std::vector<Val> values);
    Ifd& currentIfd();
    Entry& lastEntry();
    Layout layout() const;
    bool isBig() const { return form_ == TiffForm::kBigTIFF; }
    uint64_t fieldSize() const { return isBig() ? 8 : 4; }
    uint64_t dataSize(const Entry& e) const;
    bool isInline(const Entry& e) const;

    ByteOrder order_;
    TiffForm form_;
    std::optional<uint16_t> magic_, version_, offset_size_, reserved_;
    std::optional<Val> first_ifd_;
    std::optional<uint64_t> truncate_;
    std::vector<Ifd> ifds_;
    std::vector<Blob> blobs_;
};

}  // namespace quarvel::test
