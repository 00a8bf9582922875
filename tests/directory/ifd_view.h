// Test support for the directory-writing tests: an independent, minimal
// reader of the bytes the library wrote, so that tests can check types,
// counts, offsets and layout without going through the library's reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quarvel::test {

struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t field = 0;     // the value field as a number (offset when out of line)
    uint64_t fieldpos = 0;  // file position of the value field
    uint64_t datapos = 0;   // where the values are (the field itself when inline)
    bool inline_values = true;
};

struct IfdView {
    uint64_t offset = 0;
    uint64_t size = 0;  // bytes of the IFD itself
    std::vector<IfdEntry> entries;
    uint64_t next = 0;

    const IfdEntry* find(uint16_t tag) const {
        for (const IfdEntry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
};

class FileView {
  public:
    explicit FileView(const std::vector<uint8_t>& bytes) : b_(bytes) {
        be_ = b_.size() >= 2 && b_[0] == 'M';
        big_ = b_.size() >= 4 && u(2, 2) == 43;
    }
    bool big() const { return big_; }
    uint64_t firstIfd() const { return big_ ? u(8, 8) : u(4, 4); }

    // An unsigned number of n bytes at pos in the file's byte order; 0 past
    // the end (and a test failure).
    uint64_t u(uint64_t pos, unsigned n) const {
        if (pos + n > b_.size()) {
            ADD_FAILURE() << "read of " << n << " bytes at " << pos << " past the end "
                          << b_.size();
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            const uint64_t byte = b_[pos + i];
            v |= be_ ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
        }
        return v;
    }

    IfdView ifd(uint64_t off) const {
        IfdView v;
        v.offset = off;
        const uint64_t n = big_ ? u(off, 8) : u(off, 2);
        const uint64_t esize = big_ ? 20 : 12;
        uint64_t p = off + (big_ ? 8 : 2);
        for (uint64_t i = 0; i < n && p + esize <= b_.size(); ++i, p += esize) {
            IfdEntry e;
            e.tag = static_cast<uint16_t>(u(p, 2));
            e.type = static_cast<uint16_t>(u(p + 2, 2));
            e.count = big_ ? u(p + 4, 8) : u(p + 4, 4);
            e.fieldpos = p + (big_ ? 12 : 8);
            e.field = big_ ? u(e.fieldpos, 8) : u(e.fieldpos, 4);
            e.inline_values = e.count * Width(e.type) <= (big_ ? 8u : 4u);
            e.datapos = e.inline_values ? e.fieldpos : e.field;
            v.entries.push_back(e);
        }
        v.next = big_ ? u(p, 8) : u(p, 4);
        v.size = p + (big_ ? 8 : 4) - off;
        return v;
    }

    // Offsets of the main chain.
    std::vector<uint64_t> chain() const {
        std::vector<uint64_t> out;
        for (uint64_t off = firstIfd(); off != 0 && out.size() < 100; off = ifd(off).next)
            out.push_back(off);
        return out;
    }

    // The values of an entry as unsigned numbers (rationals: numerator and
    // denominator as two numbers; signed types as their bit patterns).
    std::vector<uint64_t> values(const IfdEntry& e) const {
        std::vector<uint64_t> out;
        unsigned w = Width(e.type);
        uint64_t n = e.count;
        if (e.type == 5 || e.type == 10) {
            w = 4;
            n *= 2;
        }
        for (uint64_t i = 0; i < n; ++i) out.push_back(u(e.datapos + i * w, w));
        return out;
    }

    static unsigned Width(uint16_t type) {
        switch (type) {
            case 1:
            case 2:
            case 6:
            case 7:
                return 1;
            case 3:
            case 8:
                return 2;
            case 4:
            case 9:
            case 11:
            case 13:
                return 4;
            case 5:
            case 10:
            case 12:
            case 16:
            case 17:
            case 18:
                return 8;
            default:
                return 0;
        }
    }

  private:
    const std::vector<uint8_t>& b_;
    bool be_ = false;
    bool big_ = false;
};

}  // namespace quarvel::test
