// The directory chain: the pointer set behind the maps, loop detection,
// stepping along the chain, counting, selecting and unlinking directories.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/dir_read.h"
#include "directory/pointer_set.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares only the end of each message, so a match holds whatever module or file-name prefix the
// log put in front; returns true at the first hit and false on an empty list.
bool HasMessageEndingWith(const std::vector<std::string>& list, const std::string& tail) {
    for (const std::string& m : list)
        if (m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// ---- The pointer set ----

struct Item {
    // key drives both hashing and equality, so two distinct Item objects with the same key count
    // as one element; freed points at the test's shared counter that ItemFree bumps.
    uint32_t key;
    int* freed;
};
// The key itself is the hash, so keys 0..199 land in buckets by plain modulo of the bucket count.
uint32_t ItemHash(const void* p) { return static_cast<const Item*>(p)->key; }
bool ItemEqual(const void* a, const void* b) {
    return static_cast<const Item*>(a)->key == static_cast<const Item*>(b)->key;
}
// Counts each release instead of freeing, because the Items live in a vector the test owns; the
// counter shows how often the set hands an element back.
void ItemFree(TIFF*, void* p) { ++*static_cast<Item*>(p)->freed; }

class PointerSetTest : public ::testing::Test {
  protected:
    // An empty little-endian classic file is enough: the set only needs a TIFF handle for its
    // allocations and error reports.
    void SetUp() override {
        file_ = MemFile(TiffBytes(kLittle, kClassic).build());
        opts_ = log_.Options();
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts_, 1 << 30);  // turns on the byte accounting
        tif_ = file_.Open("rh", opts_);
        ASSERT_NE(tif_, nullptr);
    }
    // Any error a test leaves in the log fails it here, which is why tests that provoke an error
    // clear the log before they end.
    void TearDown() override {
        if (tif_) TIFFClose(tif_);
        EXPECT_TRUE(log_.errors().empty());
    }
    MessageLog log_;
    MemFile file_;
    TIFFOpenOptions* opts_ = nullptr;
    TIFF* tif_ = nullptr;
    // Shared release counter for every Item the tests build.
    int freed_ = 0;
};

// Growth happens once the count passes two thirds of the buckets: 35/53 is about 0.66 and stays,
// 36/53 is about 0.68 and grows to 97; shrinking happens when a removal starts with fewer than
// half the buckets in use.
TEST_F(PointerSetTest, GrowsAtTwoThirdsAndShrinksAtHalf) {
    const tmsize before = tif_->tif_cur_cumulated_mem_alloc;
    TIFFPointerSet* set = PointerSetNew(tif_, ItemHash, ItemEqual, ItemFree);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(PointerSetBucketCount(set), 53);
    std::vector<Item> items(200);
    for (uint32_t i = 0; i < items.size(); ++i) items[i] = {i, &freed_};

    for (uint32_t i = 0; i < 35; ++i) ASSERT_TRUE(PointerSetInsert(set, &items[i]));
    EXPECT_EQ(PointerSetBucketCount(set), 53);
    ASSERT_TRUE(PointerSetInsert(set, &items[35]));  // the 36th element
    EXPECT_EQ(PointerSetBucketCount(set), 97);
    for (uint32_t i = 36; i < 200; ++i) ASSERT_TRUE(PointerSetInsert(set, &items[i]));
    EXPECT_EQ(PointerSetCount(set), 200);
    // 200 elements sit in 389 buckets, under the two-thirds mark of about 259.
    EXPECT_EQ(PointerSetBucketCount(set), 389);
    for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(PointerSetSearch(set, &items[i]), &items[i]);

    // Down to 48 elements in 97 buckets: the next removal shrinks first.
    uint32_t next = 0;
    // Removes in index order until the table is back at 97 buckets with at most 48 elements,
    // passing through any larger shrinks on the way.
    while (PointerSetBucketCount(set) != 97 || PointerSetCount(set) > 48)
        ASSERT_TRUE(PointerSetRemove(set, &items[next++]));
    EXPECT_EQ(PointerSetCount(set), 48);
    // 48 is just under half of 97 (48.5), so this removal first shrinks to 53 buckets and then
    // leaves 47.
    ASSERT_TRUE(PointerSetRemove(set, &items[next++]));
    EXPECT_EQ(PointerSetBucketCount(set), 53);
    EXPECT_EQ(PointerSetCount(set), 47);
    // Each removal released its element once: 200 - 47 = 153.
    EXPECT_EQ(freed_, 153);
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(PointerSetSearch(set, &items[i]), i < next ? nullptr : &items[i]) << i;

    // A missing element is not removed, an equal one replaces (and frees) the stored one.
    EXPECT_FALSE(PointerSetRemove(set, &items[0]));
    // twin shares key 199 with items[199], so inserting it replaces that stored element and
    // releases it (153 + 1 = 154) without changing the count.
    Item twin{199, &freed_};
    ASSERT_TRUE(PointerSetInsert(set, &twin));
    EXPECT_EQ(freed_, 154);
    EXPECT_EQ(PointerSetSearch(set, &items[199]), &twin);
    ASSERT_TRUE(PointerSetInsert(set, &twin));  // the same pointer again is not freed
    EXPECT_EQ(freed_, 154);
    EXPECT_EQ(PointerSetCount(set), 47);

    // Destroying releases every element still stored, 47 of them, and must return every byte the
    // set took from the handle's accounting.
    PointerSetDestroy(set);
    EXPECT_EQ(freed_, 154 + 47);
    EXPECT_EQ(tif_->tif_cur_cumulated_mem_alloc, before);
}

// With no callbacks the stored pointer value is both hash and key, so b, equal in value to a but
// at another address, is not found.
TEST_F(PointerSetTest, DefaultsArePointerIdentity) {
    TIFFPointerSet* set = PointerSetNew(tif_, nullptr, nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    int a = 1, b = 1;
    ASSERT_TRUE(PointerSetInsert(set, &a));
    EXPECT_EQ(PointerSetSearch(set, &a), &a);
    EXPECT_EQ(PointerSetSearch(set, &b), nullptr);
    EXPECT_TRUE(PointerSetRemove(set, &a));
    EXPECT_EQ(PointerSetCount(set), 0);
    PointerSetDestroy(set);
}

// A failed insert still releases the element it was given, so the caller never keeps ownership of
// it after the call.
TEST_F(PointerSetTest, InsertFailureFreesTheElement) {
    TIFFPointerSet* set = PointerSetNew(tif_, ItemHash, ItemEqual, ItemFree);
    ASSERT_NE(set, nullptr);
    std::vector<Item> items(36);
    for (uint32_t i = 0; i < items.size(); ++i) items[i] = {i, &freed_};
    for (uint32_t i = 0; i < 35; ++i) ASSERT_TRUE(PointerSetInsert(set, &items[i]));
    // The growth to 97 buckets cannot be allocated.
    tif_->tif_max_cumulated_mem_alloc = tif_->tif_cur_cumulated_mem_alloc + 64;
    // The 36th insert needs the 97-bucket table; with only 64 bytes of headroom the growth fails
    // and the old 53-bucket table stays intact with all 35 elements.
    EXPECT_FALSE(PointerSetInsert(set, &items[35]));
    EXPECT_EQ(freed_, 1);
    EXPECT_EQ(PointerSetCount(set), 35);
    EXPECT_EQ(PointerSetBucketCount(set), 53);
    for (uint32_t i = 0; i < 35; ++i) EXPECT_EQ(PointerSetSearch(set, &items[i]), &items[i]);
    // The limit is raised again before destroying so the release path is not also refused.
    tif_->tif_max_cumulated_mem_alloc = 1 << 30;
    PointerSetDestroy(set);
    log_.Clear();  // the refused allocation was reported
}

// ---- The maps ----

class DirMapTest : public PointerSetTest {};

// _TIFFCheckDirNumberAndOffset returns 1 when the number/offset pair is recorded or already known,
// and 0 for offset 0 or a loop.
TEST_F(DirMapTest, RecordsLoopsAndMoves) {
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 0, 0), 0);  // the end of a chain
    ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 0, 100), 1);
    ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 1, 200), 1);
    ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 1, 200), 1);  // known already
    uint64_t off = 0;
    uint32_t n = 0;
    EXPECT_TRUE(_TIFFDirOffsetOfNumber(tif_, 1, &off));
    EXPECT_EQ(off, 200u);
    EXPECT_TRUE(_TIFFDirNumberOfOffset(tif_, 100, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(_TIFFDirOffsetOfNumber(tif_, 2, &off));

    // Offset 100 met again as directory 5: a loop.
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 5, 100), 0);
    // The warning names the directory before the repeated one (5 - 1 = 4), whose link led back,
    // and gives the offset in hex and decimal (0x64 = 100).
    EXPECT_EQ(log_.warnings(),
              std::vector<std::string>{
                  "TIFF directory 4 has IFD looping to directory 0 at offset 0x64 (100)"});
    log_.Clear();

    // Directory 1 found at another offset: the old place is forgotten.
    ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 1, 300), 1);
    // Moving directory 1 from 200 to 300 replaces its entry in both maps, so each still holds two
    // entries (0 at 100, 1 at 300) and offset 200 has no owner.
    EXPECT_TRUE(_TIFFDirOffsetOfNumber(tif_, 1, &off));
    EXPECT_EQ(off, 300u);
    EXPECT_EQ(PointerSetCount(tif_->tif_map_dir_offset_to_number), 2);
    EXPECT_EQ(PointerSetCount(tif_->tif_map_dir_number_to_offset), 2);
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 7, 200), 1);  // 200 is free again

    // Removing by offset drops the pair from both maps; an offset neither map knows is not an
    // error and also returns 1.
    EXPECT_EQ(_TIFFRemoveEntryFromDirectoryListByOffset(tif_, 300), 1);
    EXPECT_FALSE(_TIFFDirOffsetOfNumber(tif_, 1, &off));
    EXPECT_EQ(_TIFFRemoveEntryFromDirectoryListByOffset(tif_, 12345), 1);  // unknown
    EXPECT_EQ(PointerSetCount(tif_->tif_map_dir_offset_to_number), 2);
    EXPECT_EQ(PointerSetCount(tif_->tif_map_dir_number_to_offset), 2);

    // Resetting frees both maps and leaves null pointers, after which every lookup fails.
    _TIFFResetDirectoryMaps(tif_);
    EXPECT_EQ(tif_->tif_map_dir_offset_to_number, nullptr);
    EXPECT_EQ(tif_->tif_map_dir_number_to_offset, nullptr);
    EXPECT_FALSE(_TIFFDirNumberOfOffset(tif_, 100, &n));
}

// With the offset map present but the number map gone the removal cannot keep both sides in step,
// so it refuses with an error; the pointer is put back so closing can free that map.
TEST_F(DirMapTest, RemovalNeedsBothMaps) {
    ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 0, 100), 1);
    TIFFPointerSet* numbers = tif_->tif_map_dir_number_to_offset;
    tif_->tif_map_dir_number_to_offset = nullptr;
    EXPECT_EQ(_TIFFRemoveEntryFromDirectoryListByOffset(tif_, 100), 0);
    EXPECT_EQ(log_.errors(),
              std::vector<std::string>{"Unexpectedly tif_map_dir_number_to_offset is "
                                       "missing but tif_map_dir_offset_to_number exists."});
    tif_->tif_map_dir_number_to_offset = numbers;
    log_.Clear();
}

// Offsets i * 16 + 8 are distinct and never 0, so every one of the kMaxDirectories numbers is a
// new, valid entry.
TEST_F(DirMapTest, HoldsAtMostOneMebiDirectories) {
    for (uint32_t i = 0; i < kMaxDirectories; ++i)
        ASSERT_EQ(_TIFFCheckDirNumberAndOffset(tif_, i, uint64_t{i} * 16 + 8), 1) << i;
    // A new number past the limit is refused with an error, while changing the offset of an
    // already known number adds no entry and is still accepted.
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, kMaxDirectories, 1), 0);
    EXPECT_EQ(log_.errors(),
              std::vector<std::string>{"Cannot handle more than 1048576 TIFF directories"});
    // Moving a known directory is still possible.
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 3, 1), 1);
    log_.Clear();
}

TEST_F(DirMapTest, WithoutMemoryForTheMapsTheWalkGoesOn) {
    // With 16 bytes of headroom the maps cannot be created; the check reports the shortage but
    // still returns 1, so reading the chain is not stopped by bookkeeping.
    tif_->tif_max_cumulated_mem_alloc = tif_->tif_cur_cumulated_mem_alloc + 16;
    EXPECT_EQ(_TIFFCheckDirNumberAndOffset(tif_, 0, 100), 1);
    EXPECT_TRUE(HasMessageEndingWith(log_.errors(), "Not enough memory"));
    tif_->tif_max_cumulated_mem_alloc = 1 << 30;
    log_.Clear();
}

// ---- Walking the chain ----

// A chain of n directories in which the last one links back to directory
// loop_to (none when negative).
Bytes Chain(ByteOrder order, TiffForm form, int n, int loop_to) {
    // Directories differ by their width value 10 + i; each holds just a width and a length of 1.
    TiffBytes b(order, form);
    for (int i = 0; i < n; ++i) b.ifd().entry(256, kShort, 1, 10 + i).entry(257, kShort, 1, 1);
    // Only a non-negative loop_to rewires the final link; otherwise the chain ends with a zero
    // link.
    if (loop_to >= 0) b.next(IfdOffset(static_cast<size_t>(loop_to)));
    return b.build();
}

struct ChainCase {
    const char* name;
    int length;
    int loop_to;
    const char* loop_warning;  // expected "might be an IFD loop" warning, or null
};

// In every looping case the warning names the final directory of the chain (length - 1), whichever
// directory it links back to.
constexpr ChainCase kChains[] = {
    {"Plain", 3, -1, nullptr},
    {"SelfLoop", 1, 0, "Treating directory 0 as last directory"},
    {"LoopOfTwo", 2, 0, "Treating directory 1 as last directory"},
    {"LoopOfFive", 5, 2, "Treating directory 4 as last directory"},
};

struct FormCase {
    const char* name;
    ByteOrder order;
    TiffForm form;
    const char* mode;
};

// Each byte order and form is tried once with the default mode and once with "m" added; the case
// names mark the first as mapped and the second as read.
constexpr FormCase kForms[] = {
    {"ClassicLeMapped", kLittle, kClassic, "rh"},
    {"ClassicBeRead", kBig, kClassic, "rhm"},
    {"BigLeRead", kLittle, kBigTIFF, "rhm"},
    {"BigBeMapped", kBig, kBigTIFF, "rh"},
};

class ChainCountTest : public ::testing::TestWithParam<std::tuple<ChainCase, FormCase>> {};

// A loop stops the count at the last real directory with only a warning; tif_curdircount must
// match what the call returns.
TEST_P(ChainCountTest, CountsEachDirectoryOnce) {
    const auto& [c, f] = GetParam();
    MessageLog log;
    MemFile file(Chain(f.order, f.form, c.length, c.loop_to));
    TIFF* tif = file.Open(f.mode);
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), static_cast<uint32_t>(c.length));
    EXPECT_EQ(tif->tif_curdircount, static_cast<uint32_t>(c.length));
    EXPECT_TRUE(log.errors().empty());
    if (c.loop_warning) {
        EXPECT_TRUE(HasMessageEndingWith(log.warnings(), c.loop_warning));
    } else {
        EXPECT_TRUE(log.warnings().empty());
    }
    // Counting again finds everything in the maps and agrees.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), static_cast<uint32_t>(c.length));
    TIFFClose(tif);
}

// Test names join both case names, such as LoopOfTwoClassicLeMapped.
INSTANTIATE_TEST_SUITE_P(Chains, ChainCountTest,
                         ::testing::Combine(::testing::ValuesIn(kChains),
                                            ::testing::ValuesIn(kForms)),
                         [](const auto& c) {
                             return std::string(std::get<0>(c.param).name) +
                                    std::get<1>(c.param).name;
                         });

// Two IFDs where the second links back to the first give two warnings: one when the maps see the
// repeated offset, one when the count treats directory 1 as the last.
TEST(ChainWalk, LoopOfTwoNamesTheLoopingDirectory) {
    MessageLog log;
    TiffBytes b(kLittle, kClassic);
    b.ifd().entry(256, kShort, 1, 1);
    b.ifd().entry(256, kShort, 1, 1).next(IfdOffset(0));
    MemFile file(b.build());
    TIFF* tif = file.Open("rh");
    ASSERT_NE(tif, nullptr);
    const uint64_t first = b.offsetOf(IfdOffset(0));
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
    const std::string off = std::to_string(first);
    char hex[32];
    // The loop messages print offsets as lowercase hex with 0x, so the expected text is built the
    // same way.
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(first));
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  "TIFF directory 1 has IFD looping to directory 0 at offset " + std::string(hex) +
                      " (" + off + ")",
                  "the next directory 2 at offset " + std::string(hex) + " (" + off +
                      ") might be an IFD loop. Treating directory 1 as last directory"}));
    TIFFClose(tif);
}

// One BigTIFF IFD whose count field says `count`, its link at the place that
// count implies; no entry bytes are meaningful.
Bytes BigIfdWithCount(uint64_t count, uint64_t link) {
    // The single IFD starts at byte 16; its link follows the 8-byte count and 20 bytes per entry,
    // so count 65535 puts the link at 16 + 8 + 1310700 = 1310724 and makes the file 1310732 bytes
    // long.
    const uint64_t linkpos = 16 + 8 + 20 * count;
    Bytes f(linkpos + 8, 0);
    const uint8_t header[] = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(f.data(), header, sizeof header);
    std::memcpy(f.data() + 16, &count, 8);
    std::memcpy(f.data() + linkpos, &link, 8);
    return f;
}

// TIFFAdvanceDirectory moves off from one IFD to the next and reports where the link it followed
// was stored.
TEST(ChainWalk, AdvanceReportsTheLinkPosition) {
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.name);
        MessageLog log;
        TiffBytes b(f.order, f.form);
        b.ifd().entry(256, kShort, 1, 1).entry(257, kShort, 1, 1).entry(258, kShort, 1, 8);
        b.ifd().entry(256, kShort, 1, 1);
        MemFile file(b.build());
        TIFF* tif = file.Open(f.mode);
        ASSERT_NE(tif, nullptr);
        const bool big = f.form == kBigTIFF;
        uint64_t off = b.offsetOf(IfdOffset(0));
        uint64_t linkpos = 0;
        uint32_t number = 0;
        ASSERT_EQ(TIFFAdvanceDirectory(tif, &off, &linkpos, &number), 1);
        // The link follows the count field and three entries: classic adds 2 + 3 * 12 = 38,
        // BigTIFF adds 8 + 3 * 20 = 68.
        EXPECT_EQ(linkpos, b.offsetOf(IfdOffset(0)) + (big ? 8 + 3 * 20 : 2 + 3 * 12));
        EXPECT_EQ(off, b.offsetOf(IfdOffset(1)));
        EXPECT_EQ(number, 1u);
        ASSERT_EQ(TIFFAdvanceDirectory(tif, &off, &linkpos, &number), 1);
        // The second IFD's link is 0, so the walk ends; a call that reaches the end leaves number
        // at 1.
        EXPECT_EQ(off, 0u);
        EXPECT_EQ(number, 1u);  // the end of the chain leaves the number
        EXPECT_TRUE(log.messages().empty());
        TIFFClose(tif);
    }
}

// Entries are never read while counting, so 65535 zero-filled entries pass and only the count's
// size and the link matter.
TEST(ChainWalk, BigTiffCountsUpTo65535WithoutReadingEntries) {
    for (const char* mode : {"rh", "rhm"}) {
        SCOPED_TRACE(mode);
        MessageLog log;
        MemFile file(BigIfdWithCount(65535, 0));
        TIFF* tif = file.Open(mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
        EXPECT_TRUE(log.messages().empty());
        TIFFClose(tif);
    }
    struct {
        const char* mode;
        const char* error;
    } const refused[] = {{"rh", "Sanity check on directory count failed"},
                         {"rhm", ": mem.tif: Error fetching directory count"}};
    // A count of 65536 is refused; the two modes fail at different points and report different
    // messages, and no directory is counted.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.mode);
        MessageLog log;
        MemFile file(BigIfdWithCount(65536, 0));
        TIFF* tif = file.Open(r.mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 0u);
        EXPECT_TRUE(HasMessageEndingWith(log.errors(), r.error));
        TIFFClose(tif);
    }
}

TEST(ChainWalk, TruncatedDirectoriesAreReported) {
    struct Case {
        const char* name;
        TiffForm form;
        const char* mode;
        uint64_t keep;  // bytes of the second IFD kept
        const char* error;
    };
    // keep cuts the second IFD inside its count (1 of 2 bytes, 7 of 8) or inside its link after
    // one entry (2 of 4 link bytes, 7 of 8).
    const Case cases[] = {
        {"ClassicCountMapped", kClassic, "rh", 1, ": mem.tif: Error fetching directory count"},
        {"ClassicCountRead", kClassic, "rhm", 1, ": mem.tif: Error fetching directory count"},
        {"ClassicLinkMapped", kClassic, "rh", 2 + 12 + 2, "Error fetching directory link"},
        {"ClassicLinkRead", kClassic, "rhm", 2 + 12 + 2, "mem.tif: Error fetching directory link"},
        {"BigCountMapped", kBigTIFF, "rh", 7, ": mem.tif: Error fetching directory count"},
        {"BigCountRead", kBigTIFF, "rhm", 7, ": mem.tif: Error fetching directory count"},
        {"BigLinkMapped", kBigTIFF, "rh", 8 + 20 + 7, "Error fetching directory link"},
        {"BigLinkRead", kBigTIFF, "rhm", 8 + 20 + 7, "mem.tif: Error fetching directory link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog log;
        TiffBytes b(kLittle, c.form);
        b.ifd().entry(256, kShort, 1, 1);
        b.ifd().entry(256, kShort, 1, 1);
        b.truncate(b.offsetOf(IfdOffset(1)) + c.keep);
        MemFile file(b.build());
        TIFF* tif = file.Open(c.mode);
        ASSERT_NE(tif, nullptr);
        // Only the intact first directory is counted, and exactly one error is logged for the
        // truncated second one.
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_TRUE(HasMessageEndingWith(log.errors(), c.error)) << log.errors()[0];
        // rfind with position 0 tests for a prefix: count errors must carry the tif_dir: module
        // name.
        if (std::string(c.error).find("count") != std::string::npos) {
            EXPECT_EQ(log.errors()[0].rfind("tif_dir:", 0), 0u) << log.errors()[0];
        }
        TIFFClose(tif);
    }
}

// ---- Unlinking ----

struct UnlinkCase {
    const char* name;
    ByteOrder order;
    TiffForm form;
};
// Every combination of byte order and form is checked for unlinking.
constexpr UnlinkCase kUnlinkForms[] = {
    {"ClassicLe", kLittle, kClassic},
    {"ClassicBe", kBig, kClassic},
    {"BigLe", kLittle, kBigTIFF},
    {"BigBe", kBig, kBigTIFF},
};

TEST(Unlink, FirstAndMiddleDirectories) {
    for (const UnlinkCase& u : kUnlinkForms) {
        SCOPED_TRACE(u.name);
        MessageLog log;
        MemFile file(Chain(u.order, u.form, 3, -1));
        // Builds the same IFDs as Chain so that the offsets it reports match the bytes in file.
        const TiffBytes layout = [&] {
            TiffBytes b(u.order, u.form);
            for (int i = 0; i < 3; ++i)
                b.ifd().entry(256, kShort, 1, 10 + i).entry(257, kShort, 1, 1);
            return b;
        }();
        TIFF* tif = file.Open("r+h");
        ASSERT_NE(tif, nullptr);
        // Unlink numbers start at 1, so 2 removes the second IFD; afterwards no directory is
        // current and the current offset is 0.
        ASSERT_EQ(TIFFUnlinkDirectory(tif, 2), 1);
        EXPECT_EQ(tif->tif_curdir, TIFF_NON_EXISTENT_DIR_NUMBER);
        EXPECT_EQ(TIFFCurrentDirOffset(tif), 0u);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
        // Removing the first directory has to rewrite the header's first-IFD offset rather than a
        // link inside an IFD.
        ASSERT_EQ(TIFFUnlinkDirectory(tif, 1), 1);
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
        EXPECT_TRUE(log.messages().empty());
        TIFFClose(tif);

        // The file now starts at what was the third directory.
        MemFile reopened(file.data);
        tif = reopened.Open("rh");
        ASSERT_NE(tif, nullptr);
        // The header's first-directory offset sits in a different field for BigTIFF and classic
        // files.
        const uint64_t first = (tif->tif_flags & TIFF_BIGTIFF)
                                   ? tif->tif_header.big.tiff_diroff
                                   : tif->tif_header.classic.tiff_diroff;
        EXPECT_EQ(first, layout.offsetOf(IfdOffset(2)));
        EXPECT_EQ(TIFFNumberOfDirectories(tif), 1u);
        TIFFClose(tif);
    }
}

// Each refusal returns 0 and logs exactly one error, and the file keeps both directories.
TEST(Unlink, Refusals) {
    MessageLog log;
    MemFile file(Chain(kLittle, kClassic, 2, -1));
    TIFF* ro = file.Open("rh");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(TIFFUnlinkDirectory(ro, 1), 0);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Can not unlink directory in read-only file"});
    TIFFClose(ro);
    log.Clear();

    TIFF* tif = file.Open("r+h");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFUnlinkDirectory(tif, 0), 0);
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{
                  "For TIFFUnlinkDirectory() first directory starts with number 1 and not 0"});
    log.Clear();
    for (uint32_t dirn : {5u, 5000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(TIFFUnlinkDirectory(tif, dirn), 0);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"Directory " + std::to_string(dirn) +
                                                         " does not exist"});
        log.Clear();
    }
    // With two directories, 3 is one past the end; the walk then starts from offset 0 and is
    // refused as a possible loop.
    EXPECT_EQ(TIFFUnlinkDirectory(tif, 3), 0);
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "Starting directory 1 at offset 0x0 (0) might cause an IFD loop"});
    log.Clear();
    const Bytes before = file.data;
    // A write limit of 0 makes the first link write fail; the file bytes must stay exactly as they
    // were and -1 lifts the limit again.
    file.fail_write_after = 0;
    EXPECT_EQ(TIFFUnlinkDirectory(tif, 1), 0);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Error writing directory link"});
    EXPECT_EQ(file.data, before);
    file.fail_write_after = -1;
    log.Clear();
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
    TIFFClose(tif);
}

}  // namespace
}  // namespace quarvel::test

// ---- Selecting directories (through TIFFReadDirectory) ----

namespace quarvel::test {
namespace {

// Single-strip 8-bit images whose widths tell the directories apart.
TiffBytes ImageChain(int n) {
    // Width 10 + i and pixel bytes equal to i tell the directories apart.
    TiffBytes b(kLittle, kClassic);
    for (int i = 0; i < n; ++i) {
        const uint32_t width = 10 + static_cast<uint32_t>(i);
        b.image(width, 1, Bytes(width, static_cast<uint8_t>(i)));
    }
    return b;
}

// Returns 0 if the width cannot be read, and the EXPECT records that failure.
uint32_t Width(TIFF* tif) {
    uint32_t w = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w), 1);
    return w;
}

// Counting first fills the maps with every directory's offset, so later selections by number can
// jump straight to an offset.
TEST(SelectDirectory, ByNumberUsesWhatTheMapsKnow) {
    MessageLog log;
    const TiffBytes b = ImageChain(3);
    MemFile file(b.build());
    TIFF* tif = file.Open("rm");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3u);
    ASSERT_EQ(TIFFSetDirectory(tif, 2), 1);
    EXPECT_EQ(Width(tif), 12u);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 2u);
    EXPECT_EQ(TIFFCurrentDirOffset(tif), b.offsetOf(IfdOffset(2)));
    // TIFFLastDirectory returns 1 only while the current directory is the final one in the chain.
    EXPECT_EQ(TIFFLastDirectory(tif), 1);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    EXPECT_EQ(Width(tif), 10u);
    EXPECT_EQ(TIFFLastDirectory(tif), 0);

    // Spoil directory 1 in the file: going back to directory 2 must not
    // walk through it.
    const uint64_t ifd1 = b.offsetOf(IfdOffset(1));
    // Two 0xFF bytes overwrite IFD 1's count; selecting directory 2 still works because its offset
    // comes from the maps, not from walking through IFD 1.
    file.data[ifd1] = 0xFF;
    file.data[ifd1 + 1] = 0xFF;
    ASSERT_EQ(TIFFSetDirectory(tif, 2), 1);
    EXPECT_EQ(Width(tif), 12u);

    // No such directory, just past the end or far beyond any possible
    // chain: nothing changes and nothing is reported.
    for (uint32_t dirn : {3u, 5000000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(dirn);
        EXPECT_EQ(TIFFSetDirectory(tif, dirn), 0);
        EXPECT_EQ(TIFFCurrentDirectory(tif), 2u);
        EXPECT_EQ(Width(tif), 12u);
        EXPECT_TRUE(log.messages().empty());
    }
    TIFFClose(tif);
}

// The second directory links back to the first; reading on from it hits the loop, returns 0 and
// leaves the count at two.
TEST(SelectDirectory, ReadingPastALoopStops) {
    MessageLog log;
    TiffBytes b = ImageChain(2);
    b.next(IfdOffset(0));
    MemFile file(b.build());
    TIFF* tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadDirectory(tif), 1);
    EXPECT_EQ(Width(tif), 11u);
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_TRUE(HasMessageEndingWith(
        log.warnings(), "has IFD looping to directory 0 at offset 0x" +
                            [&] {
                                char h[32];
                                std::snprintf(h, sizeof h, "%lx",
                                              static_cast<unsigned long>(b.offsetOf(IfdOffset(0))));
                                return std::string(h);
                            }() +
                            " (" + std::to_string(b.offsetOf(IfdOffset(0))) + ")"));
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2u);
    TIFFClose(tif);
}

TEST(SelectDirectory, SubDirectoryStartsAChainOfItsOwn) {
    MessageLog log;
    TiffBytes b(kLittle, kClassic);
    const Ref sub_pixels = b.blob(Bytes(7, 9));
    // The SubIFD entry is added after the image tags, so sortEntries puts the tags back into
    // ascending order as TIFF requires.
    b.image(10, 1, Bytes(10, 0)).entry(330 /*SubIFD*/, kIfd, 1, IfdOffset(2)).sortEntries();
    b.image(11, 1, Bytes(11, 1));
    // The sub IFD is a complete one-strip 8-bit image 7 pixels wide whose pixel bytes are the blob
    // above.
    b.subIfd()
        .entry(256, kLong, 1, 7)
        .entry(257, kLong, 1, 1)
        .entry(258, kShort, 1, 8)
        .entry(259, kShort, 1, 1)
        .entry(262, kShort, 1, 1)
        .entry(273, kLong, 1, sub_pixels)
        .entry(277, kShort, 1, 1)
        .entry(278, kLong, 1, 1)
        .entry(279, kLong, 1, 7);
    MemFile file(b.build());
    TIFF* tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    uint16_t count = 0;
    uint64_t* offsets = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets), 1);
    ASSERT_EQ(count, 1);
    const uint64_t sub = offsets[0];
    EXPECT_EQ(sub, b.offsetOf(IfdOffset(2)));

    // A sub IFD is not in the main chain: it takes number 0, records its own offset and sets
    // tif_setdirabsolute.
    ASSERT_EQ(TIFFSetSubDirectory(tif, sub), 1);
    EXPECT_EQ(Width(tif), 7u);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 0u);
    EXPECT_EQ(TIFFCurrentDirOffset(tif), sub);
    EXPECT_EQ(tif->tif_setdirabsolute, 1);

    // Selecting by number still finds the main chain after leaving the sub IFD.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    EXPECT_EQ(Width(tif), 11u);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 1u);

    // A main-chain offset keeps its number.
    ASSERT_EQ(TIFFSetSubDirectory(tif, b.offsetOf(IfdOffset(0))), 1);
    EXPECT_EQ(TIFFCurrentDirectory(tif), 0u);
    EXPECT_EQ(Width(tif), 10u);
    EXPECT_EQ(tif->tif_setdirabsolute, 0);

    // Offset 0 is refused without an error, leaving no current offset or number.
    EXPECT_EQ(TIFFSetSubDirectory(tif, 0), 0);
    EXPECT_EQ(TIFFCurrentDirOffset(tif), 0u);
    EXPECT_EQ(TIFFCurrentDirectory(tif), TIFF_NON_EXISTENT_DIR_NUMBER);
    EXPECT_TRUE(log.errors().empty());
    TIFFClose(tif);
}

TEST(SelectDirectory, FailedSubDirectoryLeavesNoNumber) {
    MessageLog log;
    MemFile file(ImageChain(1).build());
    TIFF* tif = file.Open("r");
    ASSERT_NE(tif, nullptr);
    // An offset past the end of the file fails with an error and leaves no current number.
    EXPECT_EQ(TIFFSetSubDirectory(tif, file.data.size() + 100), 0);
    EXPECT_EQ(TIFFCurrentDirectory(tif), TIFF_NON_EXISTENT_DIR_NUMBER);
    EXPECT_FALSE(log.errors().empty());
    log.Clear();
    // Selecting by number recovers from a failed sub-directory selection.
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);  // the main chain is found again
    EXPECT_EQ(Width(tif), 10u);
    TIFFClose(tif);
}

}  // namespace
}  // namespace quarvel::test
