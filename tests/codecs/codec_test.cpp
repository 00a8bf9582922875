// The codec slots' defaults, the codec table, registration and the None codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

// Each test gets a fresh in-memory file opened for writing. TearDown closes it, which also reaches
// whatever codec the test left installed.
class Codec : public ::testing::Test {
  protected:
    void SetUp() override {
        tif_ = file_.Open("w");
        ASSERT_NE(tif_, nullptr);
        // Anything logged while opening is discarded, so Only() sees just the test's own messages.
        log_.Clear();
    }
    void TearDown() override { TIFFClose(tif_); }
    // The one message reported, as "module: text".
    std::string Only() const {
        // When there is not exactly one message, the count is returned in angle brackets, so a
        // failed text comparison shows how many messages there were.
        if (log_.messages().size() != 1)
            return "<" + std::to_string(log_.messages().size()) + " messages>";
        return log_.messages()[0].module + ": " + log_.messages()[0].text;
    }
    // Selects a compression the way the directory model does.
    int Select(uint16_t scheme) {
        // The compression is written into the directory first, because the default coders and the
        // not-configured reporter name the scheme they read from there.
        tif_->tif_dir.td_compression = scheme;
        return TIFFSetCompressionScheme(tif_, scheme);
    }

    MessageLog log_;
    MemFile file_;
    TIFF* tif_ = nullptr;
};

// ---- Defaults --------------------------------------------------------------

TEST_F(Codec, DefaultSlots) {
    // The default slots must keep an existing codec state pointer, clear NOBITREV and NORAWREAD,
    // and set both can-flags to 1. Each boolean or pre-step slot must return 1, close and cleanup
    // must stay silent, and only rowseek refuses, with one message.
    int state;
    tif_->tif_codecstate = &state;
    tif_->tif_flags |= TIFF_NOBITREV | TIFF_NORAWREAD;
    tif_->tif_candecode = tif_->tif_canencode = 0;
    _TIFFSetDefaultCodecMethods(tif_);
    EXPECT_EQ(tif_->tif_codecstate, &state);
    // The pointer to the stack variable is dropped before the slots run, so neither cleanup nor
    // TearDown's close is handed it.
    tif_->tif_codecstate = nullptr;
    EXPECT_EQ(tif_->tif_flags & (TIFF_NOBITREV | TIFF_NORAWREAD), 0u);
    EXPECT_EQ(tif_->tif_candecode, 1);
    EXPECT_EQ(tif_->tif_canencode, 1);
    EXPECT_EQ(tif_->tif_fixuptags(tif_), 1);
    EXPECT_EQ(tif_->tif_setupdecode(tif_), 1);
    EXPECT_EQ(tif_->tif_predecode(tif_, 0), 1);
    EXPECT_EQ(tif_->tif_setupencode(tif_), 1);
    EXPECT_EQ(tif_->tif_preencode(tif_, 0), 1);
    EXPECT_EQ(tif_->tif_postencode(tif_), 1);
    tif_->tif_codecclose(tif_);
    tif_->tif_codeccleanup(tif_);
    EXPECT_TRUE(log_.messages().empty()) << Only();

    EXPECT_EQ(tif_->tif_rowseek(tif_, 1), 0);
    EXPECT_EQ(Only(), "mem.tif: Compression algorithm does not support random access");
}

// Each default coder logs "<name> ... is not implemented". Decoders return 0 and encoders return
// -1. The name is the codec's name for a known scheme and "Compression scheme N" for an unknown
// one.
TEST_F(Codec, DefaultCodersNameTheCompression) {
    uint8_t buf[4] = {};
    struct Slot {
        TIFFCodeMethod TIFF::*slot;
        int result;
        const char* text;
    };
    const Slot slots[] = {
        {&TIFF::tif_decoderow, 0, "%s scanline decoding is not implemented"},
        {&TIFF::tif_decodestrip, 0, "%s strip decoding is not implemented"},
        {&TIFF::tif_decodetile, 0, "%s tile decoding is not implemented"},
        {&TIFF::tif_encoderow, -1, "%s scanline encoding is not implemented"},
        {&TIFF::tif_encodestrip, -1, "%s strip encoding is not implemented"},
        {&TIFF::tif_encodetile, -1, "%s tile encoding is not implemented"},
    };
    // A known value is named by its codec, an unknown one by its number.
    for (const auto& [scheme, name] : {std::pair<uint16_t, std::string>{COMPRESSION_NONE, "None"},
                                       {COMPRESSION_LZW, "LZW"},
                                       {12345, "Compression scheme 12345"}}) {
        // The defaults are reinstalled after the scheme changes, so each pass checks the coders
        // against the current compression.
        tif_->tif_dir.td_compression = scheme;
        _TIFFSetDefaultCodecMethods(tif_);
        for (const Slot& s : slots) {
            log_.Clear();
            EXPECT_EQ((tif_->*s.slot)(tif_, buf, 4, 0), s.result);
            std::string text = s.text;
            // Puts the expected name in place of the first "%s": for LZW, "%s strip decoding is
            // not implemented" becomes "LZW strip decoding is not implemented".
            text.replace(text.find("%s"), 2, name);
            EXPECT_EQ(Only(), "mem.tif: " + text);
        }
    }
}

TEST_F(Codec, UnknownSchemeKeepsTheDefaults) {
    _TIFFSetDefaultCodecMethods(tif_);
    // Copies the whole handle, so later checks can compare single slots against the defaults.
    const TIFF defaults = *tif_;
    tif_->tif_flags |= TIFF_CODERREADY;
    // A scheme with no table entry is still accepted with 1. The defaults stay, and CODERREADY is
    // cleared, so coding has to be set up again.
    EXPECT_EQ(Select(12345), 1);
    EXPECT_EQ(tif_->tif_decodestrip, defaults.tif_decodestrip);
    EXPECT_EQ(tif_->tif_setupdecode, defaults.tif_setupdecode);
    EXPECT_EQ(tif_->tif_flags & TIFF_CODERREADY, 0u);
    uint8_t buf[1];
    EXPECT_EQ(tif_->tif_decodestrip(tif_, buf, 1, 0), 0);
    EXPECT_EQ(Only(), "mem.tif: Compression scheme 12345 strip decoding is not implemented");
    // Only the low 16 bits select.
    EXPECT_EQ(TIFFSetCompressionScheme(tif_, 0x10000 | COMPRESSION_NONE), 1);
    // 0x10000 | COMPRESSION_NONE selects None, whose dump coder replaces the default strip
    // decoder.
    EXPECT_NE(tif_->tif_decodestrip, defaults.tif_decodestrip);
}

// ---- The built-in table ----------------------------------------------------

TEST_F(Codec, EveryBuiltinSchemeInstallsItsCodecOrRefusesToCode) {
    // Every built-in row must be the entry TIFFFindCODEC returns for its scheme, and Select must
    // accept it. A configured row installs its own row decoder without logging. An unconfigured
    // row clears both can-flags and makes setupdecode, setupencode and fixuptags fail with "<name>
    // compression support is not configured".
    _TIFFSetDefaultCodecMethods(tif_);
    const TIFF defaults = *tif_;
    const auto table = quarvel::BuiltinCodecs();
    // The table holds exactly 21 rows; adding or removing one means changing this count.
    ASSERT_EQ(table.size(), 21u);
    for (const TIFFCodecEntry& row : table) {
        SCOPED_TRACE(row.name);
        log_.Clear();
        EXPECT_EQ(TIFFFindCODEC(row.scheme), &row);
        ASSERT_EQ(Select(row.scheme), 1);
        if (TIFFIsCODECConfigured(row.scheme)) {
            EXPECT_NE(row.init, TIFFInitNotConfigured);
            EXPECT_NE(tif_->tif_decoderow, defaults.tif_decoderow);
            EXPECT_TRUE(log_.messages().empty()) << Only();
        } else {
            EXPECT_EQ(row.init, TIFFInitNotConfigured);
            EXPECT_EQ(tif_->tif_candecode, 0);
            EXPECT_EQ(tif_->tif_canencode, 0);
            const std::string expected =
                "mem.tif: " + std::string(row.name) + " compression support is not configured";
            for (TIFFBoolMethod TIFF::*slot :
                 {&TIFF::tif_setupdecode, &TIFF::tif_setupencode, &TIFF::tif_fixuptags}) {
                log_.Clear();
                EXPECT_EQ((tif_->*slot)(tif_), 0);
                EXPECT_EQ(Only(), expected);
            }
        }
        // Cleanup runs before the next row is selected, so no codec state carries over into the
        // next scheme.
        tif_->tif_codeccleanup(tif_);
        EXPECT_EQ(tif_->tif_codecstate, nullptr);
    }
    // Never configured in any build.
    EXPECT_EQ(TIFFIsCODECConfigured(COMPRESSION_NONE), 1);
    EXPECT_EQ(TIFFIsCODECConfigured(COMPRESSION_JBIG), 0);
    EXPECT_EQ(TIFFIsCODECConfigured(COMPRESSION_LERC), 0);
    // 12345 has no row: there is no entry to find, and the scheme is not configured.
    EXPECT_EQ(TIFFFindCODEC(12345), nullptr);
    EXPECT_EQ(TIFFIsCODECConfigured(12345), 0);
}

TEST_F(Codec, NotConfiguredReporterWithoutACodecNamesTheNumber) {
    // Calling the reporter directly for a scheme with no row still succeeds. The failing slots
    // then name the number from the directory: 40000 gives "40000 compression support is not
    // configured".
    ASSERT_EQ(TIFFInitNotConfigured(tif_, 40000), 1);
    tif_->tif_dir.td_compression = 40000;
    EXPECT_EQ(tif_->tif_setupdecode(tif_), 0);
    EXPECT_EQ(Only(), "mem.tif: 40000 compression support is not configured");
}

// Walks up to the entry whose name is null, so the list must end with such an entry.
std::vector<std::string> Names(const TIFFCodecEntry* list) {
    std::vector<std::string> names;
    for (; list->name; ++list) names.emplace_back(list->name);
    return names;
}

// The configured list holds the built-in rows whose init is not TIFFInitNotConfigured, in table
// order with None first, followed by an entry with null name, scheme 0 and null init. The caller
// frees it with _TIFFfree.
TEST(CodecTable, ConfiguredListFollowsTheTable) {
    std::vector<std::string> expected;
    for (const TIFFCodecEntry& row : quarvel::BuiltinCodecs())
        if (row.init != TIFFInitNotConfigured) expected.emplace_back(row.name);
    TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
    ASSERT_NE(list, nullptr);
    const std::vector<std::string> names = Names(list);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.front(), "None");
    // The entry just after the last name is the terminator.
    const TIFFCodecEntry& end = list[names.size()];
    EXPECT_EQ(end.scheme, 0);
    EXPECT_EQ(end.init, nullptr);
    _TIFFfree(list);
}

// ---- Registration ----------------------------------------------------------

struct InitCall {
    TIFF* tif;
    int scheme;
};
// Global, so each test that uses it clears it first.
std::vector<InitCall> gInitCalls;

int TestDecode(TIFF*, uint8_t*, tmsize, uint16_t) { return 1; }
// Records the call and changes a slot and a flag. The test can then see that init ran after the
// defaults, which clear NOBITREV.
int TestInit(TIFF* tif, int scheme) {
    gInitCalls.push_back({tif, scheme});
    tif->tif_decodestrip = TestDecode;
    tif->tif_flags |= TIFF_NOBITREV;
    return 1;
}

// Keeps state, so it must be cleaned up before another codec replaces it.
int gCleanups = 0;
// Frees the 64-byte state through the handle, which lowers the handle's count of live allocations.
// It then puts the default slots back, this cleanup included.
void StatefulCleanup(TIFF* tif) {
    ++gCleanups;
    _TIFFfreeExt(tif, tif->tif_codecstate);
    tif->tif_codecstate = nullptr;
    _TIFFSetDefaultCodecMethods(tif);
}
int StatefulInit(TIFF* tif, int) {
    // Allocated through the handle, so the 64 bytes are added to tif_cur_cumulated_mem_alloc. A
    // failed allocation makes init fail.
    tif->tif_codecstate = _TIFFcallocExt(tif, 1, 64);
    if (!tif->tif_codecstate) return 0;
    tif->tif_codeccleanup = StatefulCleanup;
    tif->tif_decodestrip = TestDecode;
    return 1;
}

// Fails after touching a slot, as a careless initialiser might.
int FailingInit(TIFF* tif, int) {
    // Changes a slot before failing; the test expects Select to put the default back.
    tif->tif_decodestrip = TestDecode;
    return 0;
}

// A registration copies the name it is given and answers for its scheme ahead of the built-in row.
// It is listed first, it runs once on Select with the handle and the scheme, and removing it
// brings the built-in LZW row back.
TEST_F(Codec, RegisteredCodecIsFoundAndUsed) {
    gInitCalls.clear();
    char name[] = "MyLZW";
    TIFFCodecEntry* mine = TIFFRegisterCODEC(COMPRESSION_LZW, name, TestInit);
    ASSERT_NE(mine, nullptr);
    std::strcpy(name, "xxxxx");  // the registry keeps its own copy
    EXPECT_STREQ(mine->name, "MyLZW");
    EXPECT_EQ(mine->scheme, COMPRESSION_LZW);
    EXPECT_EQ(mine->init, TestInit);
    EXPECT_EQ(TIFFFindCODEC(COMPRESSION_LZW), mine);
    EXPECT_EQ(TIFFIsCODECConfigured(COMPRESSION_LZW), 1);

    // The registered entries come first; the built-in LZW row is listed
    // because the codec answering for its scheme is configured.
    TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
    ASSERT_NE(list, nullptr);
    const std::vector<std::string> names = Names(list);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "MyLZW");
    EXPECT_EQ(list[0].init, TestInit);
    EXPECT_EQ(names[1], "None");
    EXPECT_EQ(std::count(names.begin(), names.end(), "LZW"), 1);
    _TIFFfree(list);

    // Set, so the test can show that installing a codec clears it.
    tif_->tif_flags |= TIFF_CODERREADY;
    EXPECT_EQ(Select(COMPRESSION_LZW), 1);
    ASSERT_EQ(gInitCalls.size(), 1u);
    EXPECT_EQ(gInitCalls[0].tif, tif_);
    EXPECT_EQ(gInitCalls[0].scheme, COMPRESSION_LZW);
    EXPECT_EQ(tif_->tif_decodestrip, TestDecode);
    EXPECT_NE(tif_->tif_flags & TIFF_NOBITREV, 0u);
    EXPECT_EQ(tif_->tif_flags & TIFF_CODERREADY, 0u);

    TIFFUnRegisterCODEC(mine);
    EXPECT_TRUE(log_.messages().empty()) << Only();
    const TIFFCodecEntry* builtin = TIFFFindCODEC(COMPRESSION_LZW);
    ASSERT_NE(builtin, nullptr);
    EXPECT_STREQ(builtin->name, "LZW");
    // Whether LZW counts as configured follows the built-in row's init again.
    EXPECT_EQ(TIFFIsCODECConfigured(COMPRESSION_LZW), builtin->init != TIFFInitNotConfigured);

    // A second removal of the freed entry is reported with its name.
    TIFFUnRegisterCODEC(mine);
    EXPECT_EQ(Only(),
              "TIFFUnRegisterCODEC: Cannot remove compression scheme MyLZW; not registered");
}

// Unregistering matches the entry's address, not its contents. A copy, an entry never registered,
// and null are each reported, null by name as "(null)", and the registration stays findable.
TEST_F(Codec, UnregisteringAnUnknownEntryChangesNothing) {
    TIFFCodecEntry* a = TIFFRegisterCODEC(60000, "A", TestInit);
    ASSERT_NE(a, nullptr);
    TIFFCodecEntry copy = *a;  // same contents, different address
    TIFFUnRegisterCODEC(&copy);
    EXPECT_EQ(Only(), "TIFFUnRegisterCODEC: Cannot remove compression scheme A; not registered");
    EXPECT_EQ(TIFFFindCODEC(60000), a);

    log_.Clear();
    TIFFCodecEntry never = {"Never", 60001, TestInit};
    TIFFUnRegisterCODEC(&never);
    EXPECT_EQ(Only(),
              "TIFFUnRegisterCODEC: Cannot remove compression scheme Never; not registered");
    log_.Clear();
    TIFFUnRegisterCODEC(nullptr);
    EXPECT_EQ(Only(),
              "TIFFUnRegisterCODEC: Cannot remove compression scheme (null); not registered");
    // Removed, so scheme 60000 is free for later tests.
    TIFFUnRegisterCODEC(a);
}

// With two registrations for one scheme, the newer one is found and decides whether the scheme is
// configured: here it is not, because its init is TIFFInitNotConfigured. The list shows the newer
// entry first.
TEST_F(Codec, NewestRegistrationWins) {
    TIFFCodecEntry* older = TIFFRegisterCODEC(60000, "Older", TestInit);
    TIFFCodecEntry* newer = TIFFRegisterCODEC(60000, "Newer", TIFFInitNotConfigured);
    ASSERT_TRUE(older && newer);
    EXPECT_EQ(TIFFFindCODEC(60000), newer);
    EXPECT_EQ(TIFFIsCODECConfigured(60000), 0);
    TIFFCodecEntry* list = TIFFGetConfiguredCODECs();
    ASSERT_NE(list, nullptr);
    const std::vector<std::string> names = Names(list);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
              (std::vector<std::string>{"Newer", "Older"}));
    _TIFFfree(list);

    // Pointer identity decides, not the scheme.
    TIFFUnRegisterCODEC(older);
    EXPECT_EQ(TIFFFindCODEC(60000), newer);
    TIFFUnRegisterCODEC(newer);
    EXPECT_EQ(TIFFFindCODEC(60000), nullptr);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

// When init fails, Select returns 0 and the decoder that FailingInit stored is replaced by the
// default again.
TEST_F(Codec, FailedInitLeavesTheDefaults) {
    _TIFFSetDefaultCodecMethods(tif_);
    const TIFF defaults = *tif_;
    TIFFCodecEntry* c = TIFFRegisterCODEC(60000, "Failing", FailingInit);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Select(60000), 0);
    EXPECT_EQ(tif_->tif_decodestrip, defaults.tif_decodestrip);
    TIFFUnRegisterCODEC(c);
}

TEST(CodecState, InstalledCodecIsCleanedUpBeforeAnotherReplacesIt) {
    MessageLog log;
    MemFile file;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // With a limit set, the handle counts its live allocations, so the state the codec allocates
    // is visible in tif_cur_cumulated_mem_alloc.
    TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts,
                                           1 << 20);  // counts live blocks: leaks are reported
    TIFF* tif = file.Open("w", opts);
    TIFFOpenOptionsFree(opts);
    ASSERT_NE(tif, nullptr);
    TIFFCodecEntry* c = TIFFRegisterCODEC(60000, "Stateful", StatefulInit);
    ASSERT_NE(c, nullptr);
    gCleanups = 0;
    // Taken after opening and registering, so only the codec state is measured.
    const tmsize baseline = tif->tif_cur_cumulated_mem_alloc;
    ASSERT_EQ(TIFFSetCompressionScheme(tif, 60000), 1);
    ASSERT_NE(tif->tif_codecstate, nullptr);
    EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, baseline + 64);
    // Selecting the same scheme again cleans up the old state before allocating a new one. Without
    // that cleanup the count would be baseline + 128, not baseline + 64.
    ASSERT_EQ(TIFFSetCompressionScheme(tif, 60000), 1);
    EXPECT_EQ(gCleanups, 1);
    EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, baseline + 64);
    // Switching to None runs the second cleanup, and nothing is allocated for None, so the count
    // returns to the baseline.
    ASSERT_EQ(TIFFSetCompressionScheme(tif, COMPRESSION_NONE), 1);
    EXPECT_EQ(gCleanups, 2);
    EXPECT_EQ(tif->tif_codecstate, nullptr);
    EXPECT_EQ(tif->tif_cur_cumulated_mem_alloc, baseline);
    TIFFClose(tif);
    TIFFUnRegisterCODEC(c);
    EXPECT_TRUE(log.messages().empty());
}

// ---- The codec skeleton ----------------------------------------------------

// The handle's tag procedures and codec slots, as a codec must leave them.
void ExpectUncoded(const TIFF& tif, const TIFF& before) {
    EXPECT_EQ(tif.tif_codecstate, nullptr);
    EXPECT_EQ(tif.tif_tagmethods.vsetfield, before.tif_tagmethods.vsetfield);
    EXPECT_EQ(tif.tif_tagmethods.vgetfield, before.tif_tagmethods.vgetfield);
    EXPECT_EQ(tif.tif_tagmethods.printdir, before.tif_tagmethods.printdir);
    for (TIFFBoolMethod TIFF::*slot : {&TIFF::tif_fixuptags, &TIFF::tif_setupdecode,
                                       &TIFF::tif_setupencode, &TIFF::tif_postencode})
        EXPECT_EQ(tif.*slot, before.*slot);
    for (TIFFPreMethod TIFF::*slot : {&TIFF::tif_predecode, &TIFF::tif_preencode})
        EXPECT_EQ(tif.*slot, before.*slot);
    for (TIFFCodeMethod TIFF::*slot :
         {&TIFF::tif_decoderow, &TIFF::tif_decodestrip, &TIFF::tif_decodetile, &TIFF::tif_encoderow,
          &TIFF::tif_encodestrip, &TIFF::tif_encodetile})
        EXPECT_EQ(tif.*slot, before.*slot);
    for (TIFFVoidMethod TIFF::*slot : {&TIFF::tif_codecclose, &TIFF::tif_codeccleanup})
        EXPECT_EQ(tif.*slot, before.*slot);
    EXPECT_EQ(tif.tif_rowseek, before.tif_rowseek);
}

// A codec with state and the predictor, given too little memory at any step
// of its initialiser, fails and undoes what it did; once installed, its
// cleanup puts back the handle's tag procedures (the predictor's chained over
// the codec's, the print procedure null) and the default slots.
TEST(CodecSkeleton, InitFailingAtAnyStepAndCleanupLeaveTheHandleAsBefore) {
    // For each scheme the budget starts at 0 and grows by 8 bytes until the initialiser succeeds.
    // Below the working budget, every failure must log an error and leave the handle exactly as
    // before. The scheme must install before 65536 bytes.
    for (const uint16_t scheme : std::initializer_list<uint16_t>{
             COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZMA, COMPRESSION_ZSTD}) {
        SCOPED_TRACE(scheme);
        bool installed = false;
        for (tmsize budget = 0; !installed && budget < (1 << 16); budget += 8) {
            MessageLog log;
            MemFile file;
            // A large limit in the options turns on allocation counting; the real cap is set on
            // the handle once it is open.
            TIFFOpenOptionsSetMaxCumulatedMemAlloc(log.Options(), 1 << 30);
            TIFF* tif = file.Open("w", log.Options());
            ASSERT_NE(tif, nullptr);
            _TIFFSetDefaultCodecMethods(tif);
            const TIFF before = *tif;
            ASSERT_EQ(before.tif_tagmethods.printdir, nullptr);
            // Caps new allocations at the budget: with a budget of 0, the codec's first allocation
            // fails.
            tif->tif_max_cumulated_mem_alloc = tif->tif_cur_cumulated_mem_alloc + budget;
            tif->tif_dir.td_compression = scheme;
            installed = TIFFSetCompressionScheme(tif, scheme) == 1;
            if (installed) {
                ASSERT_NE(tif->tif_codecstate, nullptr);
                EXPECT_NE(tif->tif_tagmethods.printdir, nullptr);
                // Once the codec is installed, its cleanup must undo it to the same state the
                // failure path leaves.
                tif->tif_codeccleanup(tif);
            } else {
                EXPECT_FALSE(log.errors().empty());
            }
            ExpectUncoded(*tif, before);
            TIFFClose(tif);
        }
        EXPECT_TRUE(installed);
    }
}

// ---- The None codec --------------------------------------------------------

class NoneCodec : public Codec {
  protected:
    void SetUp() override {
        Codec::SetUp();
        // Every test in this fixture starts with the None codec installed.
        ASSERT_EQ(Select(COMPRESSION_NONE), 1);
    }
    // The raw buffer points into a vector owned by the test. It is detached and OWNRAWBUF is
    // cleared, so closing never frees it; the strip arrays from PrepareWrite are freed here.
    void TearDown() override {
        TIFFDir& td = tif_->tif_dir;
        _TIFFfreeExt(tif_, td.td_stripoffset);
        _TIFFfreeExt(tif_, td.td_stripbytecount);
        td.td_stripoffset = td.td_stripbytecount = nullptr;
        td.td_nstrips = 0;
        tif_->tif_rawdata = nullptr;
        tif_->tif_flags &= ~TIFF_OWNRAWBUF;
        Codec::TearDown();
    }
    // Reading: raw holds the strip's bytes.
    void Load(std::vector<uint8_t>& raw) {
        // Clearing RAWBUFFORWRITE makes the buffer a read buffer. Every byte of raw counts as
        // unread.
        tif_->tif_flags &= ~TIFF_RAWBUFFORWRITE;
        tif_->tif_rawdata = tif_->tif_rawpos = raw.data();
        tif_->tif_rawdatasize = tif_->tif_rawleft = static_cast<tmsize>(raw.size());
    }
    // Writing strip 0 of a one-strip image through an output buffer of size bytes.
    void PrepareWrite(std::vector<uint8_t>& buffer) {
        // Sets up one strip whose offset and byte count start at 0. rawleft 0 means nothing is
        // held in the output buffer yet.
        TIFFDir& td = tif_->tif_dir;
        td.td_nstrips = td.td_stripsperimage = 1;
        td.td_stripoffset = static_cast<uint64_t*>(_TIFFcallocExt(tif_, 1, 8));
        td.td_stripbytecount = static_cast<uint64_t*>(_TIFFcallocExt(tif_, 1, 8));
        td.td_fillorder = FILLORDER_MSB2LSB;
        tif_->tif_flags |= TIFF_RAWBUFFORWRITE;
        tif_->tif_curstrip = 0;
        tif_->tif_curoff = 0;
        tif_->tif_rawdata = tif_->tif_rawpos = buffer.data();
        tif_->tif_rawdatasize = static_cast<tmsize>(buffer.size());
        tif_->tif_rawleft = 0;
    }
    std::vector<uint8_t> Written() const {
        const TIFFDir& td = tif_->tif_dir;
        // Reads strip 0 back from the in-memory file, using the offset and byte count the flush
        // recorded.
        const auto begin = file_.data.begin() + static_cast<ptrdiff_t>(td.td_stripoffset[0]);
        return {begin, begin + static_cast<ptrdiff_t>(td.td_stripbytecount[0])};
    }
};

TEST_F(NoneCodec, InstallsTheDumpSlots) {
    // The same dump routine is installed for rows, strips and tiles, in each direction, and it
    // keeps no state.
    EXPECT_EQ(tif_->tif_decoderow, tif_->tif_decodestrip);
    EXPECT_EQ(tif_->tif_decoderow, tif_->tif_decodetile);
    EXPECT_EQ(tif_->tif_encoderow, tif_->tif_encodestrip);
    EXPECT_EQ(tif_->tif_encoderow, tif_->tif_encodetile);
    EXPECT_EQ(tif_->tif_fixuptags(tif_), 1);
    EXPECT_EQ(tif_->tif_candecode, 1);
    EXPECT_EQ(tif_->tif_codecstate, nullptr);
}

TEST_F(NoneCodec, DecodeCopiesAndConsumes) {
    std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6, 7};
    // Decoding 4 of the 7 bytes copies them and advances the read position, leaving 3.
    Load(raw);
    uint8_t out[4] = {};
    EXPECT_EQ(tif_->tif_decodestrip(tif_, out, 4, 0), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(tif_->tif_rawpos, raw.data() + 4);
    EXPECT_EQ(tif_->tif_rawleft, 3);

    // In place: the data are already where they belong.
    EXPECT_EQ(tif_->tif_decoderow(tif_, raw.data() + 4, 2, 0), 1);
    // Decoding into the spot where the bytes already are still consumes them: 3 - 2 = 1 left.
    EXPECT_EQ(tif_->tif_rawleft, 1);
    EXPECT_TRUE(log_.messages().empty()) << Only();

    // Not enough left: reported, nothing copied or consumed.
    tif_->tif_row = 7;
    std::memset(out, 0xAA, sizeof out);
    // Asking for 4 bytes with 1 left fails before copying, and the message names the current row.
    EXPECT_EQ(tif_->tif_decoderow(tif_, out, 4, 0), 0);
    EXPECT_EQ(Only(),
              "DumpModeDecode: Not enough data for scanline 7, expected a request for at most 1 "
              "bytes, got a request for 4 bytes");
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(tif_->tif_rawleft, 1);
    EXPECT_EQ(tif_->tif_rawpos, raw.data() + 6);
}

TEST_F(NoneCodec, SeekSkipsRowsAndStopsAtTheEnd) {
    std::vector<uint8_t> raw(35);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
    Load(raw);
    tif_->tif_scanlinesize = 10;
    // Skipping 2 rows of 10 bytes consumes 20, so the next row starts with byte 20 and leaves 35 -
    // 30 = 5 bytes.
    EXPECT_EQ(tif_->tif_rowseek(tif_, 2), 1);
    uint8_t out[10];
    EXPECT_EQ(tif_->tif_decoderow(tif_, out, 10, 0), 1);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(tif_->tif_rawleft, 5);
    EXPECT_TRUE(log_.messages().empty()) << Only();

    // Skipping past the data succeeds; the next decode reports the shortage.
    EXPECT_EQ(tif_->tif_rowseek(tif_, 0xFFFFFFFFu), 1);
    EXPECT_EQ(tif_->tif_rawleft, 0);
    EXPECT_EQ(tif_->tif_rawpos, raw.data() + raw.size());
    tif_->tif_row = 3;
    EXPECT_EQ(tif_->tif_decoderow(tif_, out, 10, 0), 0);
    EXPECT_EQ(Only(),
              "DumpModeDecode: Not enough data for scanline 3, expected a request for at most 0 "
              "bytes, got a request for 10 bytes");
}

TEST_F(NoneCodec, EncodeFlushesEachFullBufferAndKeepsTheRest) {
    std::vector<uint8_t> buffer(8);
    PrepareWrite(buffer);
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    // 20 bytes through an 8-byte buffer flush two full buffers (16 bytes) straight after the
    // 8-byte header. The remaining 4 stay at the start of the buffer, and the strip data is marked
    // dirty.
    EXPECT_EQ(tif_->tif_encodestrip(tif_, data.data(), 20, 0), 1);
    EXPECT_EQ(tif_->tif_dir.td_stripoffset[0], 8u);  // behind the header
    EXPECT_EQ(Written(), std::vector<uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(tif_->tif_rawleft, 4);
    EXPECT_EQ(tif_->tif_rawpos, buffer.data() + 4);
    EXPECT_NE(tif_->tif_flags & TIFF_DIRTYSTRILES, 0u);

    // A non-positive size encodes nothing.
    EXPECT_EQ(tif_->tif_encoderow(tif_, data.data(), 0, 0), 1);
    EXPECT_EQ(tif_->tif_encoderow(tif_, data.data(), -5, 0), 1);
    EXPECT_EQ(tif_->tif_rawleft, 4);

    // The final flush writes the 4 held bytes after the first 16 and empties the buffer.
    EXPECT_EQ(_TIFFFlushRawData(tif_), 1);
    EXPECT_EQ(Written(), data);
    EXPECT_EQ(tif_->tif_rawleft, 0);
    EXPECT_EQ(tif_->tif_rawpos, buffer.data());
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

TEST_F(NoneCodec, FlushReversesBitsForTheOtherFillOrder) {
    std::vector<uint8_t> buffer(4);
    PrepareWrite(buffer);
    tif_->tif_dir.td_fillorder = FILLORDER_LSB2MSB;
    uint8_t row[2] = {0x01, 0xF0};
    ASSERT_EQ(tif_->tif_encoderow(tif_, row, 2, 0), 1);
    ASSERT_EQ(_TIFFFlushRawData(tif_), 1);
    // With LSB-to-MSB fill order, the flush reverses the bits of each byte: 0x01 becomes 0x80 and
    // 0xF0 becomes 0x0F.
    EXPECT_EQ(Written(), (std::vector<uint8_t>{0x80, 0x0F}));

    // A codec that orders bits itself is left alone.
    tif_->tif_flags |= TIFF_NOBITREV;
    tif_->tif_curoff = 0;
    ASSERT_EQ(tif_->tif_encoderow(tif_, row, 2, 0), 1);
    ASSERT_EQ(_TIFFFlushRawData(tif_), 1);
    EXPECT_EQ(Written(), (std::vector<uint8_t>{0x01, 0xF0}));
}

TEST_F(NoneCodec, FlushDoesNothingWithoutPendingOutput) {
    std::vector<uint8_t> buffer(4, 0x55);
    PrepareWrite(buffer);
    const size_t size = file_.data.size();
    // A flush with nothing held, or with a read buffer holding bytes, returns 1 without writing
    // anything or touching rawleft.
    EXPECT_EQ(_TIFFFlushRawData(tif_), 1);  // nothing held
    tif_->tif_rawleft = 4;
    tif_->tif_flags &= ~TIFF_RAWBUFFORWRITE;  // a read buffer
    EXPECT_EQ(_TIFFFlushRawData(tif_), 1);
    EXPECT_EQ(tif_->tif_rawleft, 4);
    EXPECT_EQ(file_.data.size(), size);
}

TEST_F(NoneCodec, FailedWriteEmptiesTheBufferAndFails) {
    std::vector<uint8_t> buffer(4);
    PrepareWrite(buffer);
    // The file's first write fails, so the flush forced by 6 bytes going into a 4-byte buffer
    // fails.
    file_.fail_write_after = 0;
    uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(tif_->tif_encodestrip(tif_, data, 6, 0), 0);
    // The handle's current row is all ones here, so it prints as 4294967295.
    EXPECT_EQ(Only(), "TIFFAppendToStrip: Write error at scanline 4294967295");
    // Even after the failed flush, the held bytes are dropped and the buffer starts empty.
    EXPECT_EQ(tif_->tif_rawleft, 0);
    EXPECT_EQ(tif_->tif_rawpos, buffer.data());
}

TEST_F(NoneCodec, SeekWhileWritingFillsSkippedRowsWithZeros) {
    std::vector<uint8_t> buffer(16);
    PrepareWrite(buffer);
    tif_->tif_scanlinesize = 4;
    const uint8_t row0[4] = {1, 1, 1, 1};
    const uint8_t row3[4] = {3, 3, 3, 3};
    // The argument to rowseek is a count of rows to skip: row 0, two skipped rows of zeros, then
    // row 3, filling the 16 bytes.
    ASSERT_EQ(tif_->tif_encoderow(tif_, const_cast<uint8_t*>(row0), 4, 0), 1);
    ASSERT_EQ(tif_->tif_rowseek(tif_, 2), 1);
    EXPECT_EQ(tif_->tif_rawleft, 12);
    ASSERT_EQ(tif_->tif_encoderow(tif_, const_cast<uint8_t*>(row3), 4, 0), 1);
    EXPECT_EQ(tif_->tif_rawleft, 0);  // the full buffer went out
    EXPECT_EQ(Written(), (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3}));

    // A huge skip flushes buffer after buffer; it never writes past the buffer.
    ASSERT_EQ(tif_->tif_rowseek(tif_, 5), 1);
    EXPECT_EQ(tif_->tif_rawleft, 4);
    EXPECT_EQ(Written().size(), 32u);
    EXPECT_TRUE(log_.messages().empty()) << Only();
}

TEST_F(NoneCodec, RowsRewrittenAfterMovingBackReplaceHeldBytes) {
    std::vector<uint8_t> buffer(16);
    PrepareWrite(buffer);
    tif_->tif_scanlinesize = 2;
    const uint8_t rows[] = {1, 1, 2, 2, 3, 3};
    // Three rows are held unflushed, so rawleft is 6.
    ASSERT_EQ(tif_->tif_encoderow(tif_, const_cast<uint8_t*>(rows), 6, 0), 1);
    // The writer moves back to the start of the strip, then seeks to row 1.
    tif_->tif_rawpos = tif_->tif_rawdata;
    // Moving forward over bytes already held leaves them in place instead of zero-filling. The
    // rewritten row overwrites them, and rawleft stays at 6, the furthest extent written.
    ASSERT_EQ(tif_->tif_rowseek(tif_, 1), 1);
    const uint8_t again[2] = {9, 9};
    ASSERT_EQ(tif_->tif_encoderow(tif_, const_cast<uint8_t*>(again), 2, 0), 1);
    EXPECT_EQ(tif_->tif_rawleft, 6);
    ASSERT_EQ(_TIFFFlushRawData(tif_), 1);
    EXPECT_EQ(Written(), (std::vector<uint8_t>{1, 1, 9, 9, 3, 3}));
}

TEST_F(NoneCodec, EncodeWithoutAnOutputBufferFails) {
    uint8_t data[4] = {};
    tif_->tif_flags |= TIFF_RAWBUFFORWRITE;
    tif_->tif_rawdata = tif_->tif_rawpos = nullptr;
    tif_->tif_rawdatasize = tif_->tif_rawleft = 0;
    // The encoder needs an output buffer: with a null buffer it logs and fails.
    EXPECT_EQ(tif_->tif_encoderow(tif_, data, 4, 0), 0);
    EXPECT_EQ(Only(), "DumpModeEncode: Output buffer is not set up for writing");

    // A full buffer that cannot be flushed (not an output buffer) fails
    // instead of spinning.
    std::vector<uint8_t> buffer(4);
    tif_->tif_rawdata = tif_->tif_rawpos = buffer.data();
    tif_->tif_rawdatasize = 4;
    tif_->tif_flags &= ~TIFF_RAWBUFFORWRITE;
    log_.Clear();
    // The first 4 bytes fill the buffer. The second call would have to flush a read buffer, so it
    // fails with the same message instead of retrying.
    EXPECT_EQ(tif_->tif_encoderow(tif_, data, 4, 0), 1);
    EXPECT_EQ(tif_->tif_encoderow(tif_, data, 4, 0), 0);
    EXPECT_EQ(Only(), "DumpModeEncode: Output buffer is not set up for writing");
}

}  // namespace
}  // namespace quarvel::test

namespace quarvel::test {
namespace {

// Setting "Compression" through the directory model selects the table's codec.
TEST_F(Codec, SettingCompressionTagInstallsTheTableCodec) {
    // Sets Compression through TIFFSetField for every built-in scheme. The stored value must read
    // back unchanged, and tif_candecode must match whether that scheme is configured.
    for (const TIFFCodecEntry& row : quarvel::BuiltinCodecs()) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_COMPRESSION, row.scheme), 1);
        uint16_t stored = 0;
        ASSERT_EQ(TIFFGetField(tif_, TIFFTAG_COMPRESSION, &stored), 1);
        EXPECT_EQ(stored, row.scheme);
        EXPECT_EQ(tif_->tif_candecode, TIFFIsCODECConfigured(row.scheme));
    }
    // Returning to None must release the last codec's state and leave decoding possible.
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(tif_->tif_candecode, 1);
    EXPECT_EQ(tif_->tif_codecstate, nullptr);
}

}  // namespace
}  // namespace quarvel::test
