// Writing directories again: rewriting at the end of the file, in-place
// updates, appending, checkpoints, deferred strip arrays and single-entry
// patches.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/handle.h"
#include "directory/ifd_view.h"
#include "support/memfile.h"
#include "support/tiff_builder.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Matches module and text exactly, and only on error messages; a warning with the same text does
// not count.
bool HasError(const MessageLog& log, const std::string& module, const std::string& text) {
    for (const Message& m : log.messages())
        if (m.error && m.module == module && m.text == text) return true;
    return false;
}

// A handle over an in-memory file with the memory accounting on, so that a
// leak shows at close.
class Handle {
  public:
    // Setting a cap on cumulative allocation switches on the library's memory accounting. The cap
    // of 1 << 30 bytes is far above what these tests use.
    Handle() {
        opts_ = log.Options();
        TIFFOpenOptionsSetMaxCumulatedMemAlloc(opts_, 1 << 30);
    }
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Closes any open handle first. One Handle can therefore reopen the same MemFile in another
    // mode, and the bytes written earlier stay in file.
    TIFF* Open(const char* mode) {
        Close();
        tif = file.Open(mode, opts_);
        return tif;
    }
    // Safe to call twice, since tif is nulled. The leak check scans every error logged so far, so
    // an error from an earlier open is reported again at each later close.
    void Close() {
        if (tif) TIFFClose(tif);
        tif = nullptr;
        for (const std::string& e : log.errors())
            EXPECT_EQ(e.find("tif_cur_cumulated_mem_alloc"), std::string::npos) << e;
    }

    MessageLog log;
    MemFile file;
    TIFF* tif = nullptr;

  private:
    TIFFOpenOptions* opts_ = nullptr;
};

// Sets up a greyscale image of `strips` one-row strips.
void SetImage(TIFF* tif, uint32_t width, uint32_t strips) {
    // With one row per strip, the image length equals the number of strips.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, strips), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1), 1);
    // Reading a directory sets these: a directory read back and written
    // again keeps its size only when they were written.
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), 1);
}

// Bytes seed, seed + 1, ..., wrapping modulo 256; width 4 and seed 10 give 10, 11, 12, 13.
Bytes Row(uint32_t width, uint8_t seed) {
    Bytes row(width);
    for (uint32_t i = 0; i < width; ++i) row[i] = static_cast<uint8_t>(seed + i);
    return row;
}

void WriteStrip(TIFF* tif, uint32_t strip, uint32_t width, uint8_t seed) {
    Bytes row = Row(width, seed);
    // One row of 8-bit greyscale is width bytes and fills the whole strip, so a complete write
    // returns exactly width.
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, strip, row.data(), width), static_cast<tmsize>(width));
}

// Writes `images` images of two strips, image i being (4 + i) pixels wide
// with seeds 10 i and 10 i + 1, each with an ImageDescription of an even
// length (a directory read back claims no padding after its last value).
void WriteFile(Handle& h, const char* mode, int images) {
    ASSERT_NE(h.Open(mode), nullptr);
    for (int i = 0; i < images; ++i) {
        // Widths 4, 5, ... and distinct seeds give each image different data, so a directory that
        // points at another image's strips fails ExpectImages.
        const uint32_t width = 4 + i;
        SetImage(h.tif, width, 2);
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, "descr"), 1);
        WriteStrip(h.tif, 0, width, static_cast<uint8_t>(10 * i));
        WriteStrip(h.tif, 1, width, static_cast<uint8_t>(10 * i + 1));
        // Writing the directory starts a fresh empty one, which is why SetImage runs again for
        // each image.
        ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    }
    h.Close();
}

// Every image of the file reads back as WriteFile wrote it.
void ExpectImages(Handle& h, int images) {
    ASSERT_NE(h.Open("r"), nullptr);
    ASSERT_EQ(TIFFNumberOfDirectories(h.tif), static_cast<uint32_t>(images));
    for (int i = 0; i < images; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(TIFFSetDirectory(h.tif, static_cast<uint32_t>(i)), 1);
        const uint32_t width = 4 + i;
        for (uint32_t s = 0; s < 2; ++s) {
            Bytes got(width);
            // A size of -1 reads the whole strip; the result must be exactly one row.
            ASSERT_EQ(TIFFReadEncodedStrip(h.tif, s, got.data(), -1), static_cast<tmsize>(width));
            EXPECT_EQ(got, Row(width, static_cast<uint8_t>(10 * i + s)));
        }
    }
    h.Close();
}

std::string Description(TIFF* tif) {
    const char* text = nullptr;
    // Returns "" when the tag is absent or null, so comparisons never dereference a null pointer.
    return TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text ? text : "";
}

// ---- Rewriting ----

TEST(Rewrite, FirstOfTwoDirectoriesMovesToTheEndAndKeepsItsSuccessor) {
    // "w" is a classic little-endian file, and "wb8" a big-endian BigTIFF.
    for (const char* mode : {"w", "wb8"}) {
        SCOPED_TRACE(mode);
        Handle h;
        WriteFile(h, mode, 2);
        // Offsets of the main chain before the change, kept to compare positions afterwards.
        const std::vector<uint64_t> before = FileView(h.file.data).chain();
        const uint64_t old_size = h.file.data.size();

        ASSERT_NE(h.Open("r+"), nullptr);
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "someone"), 1);
        // The rewritten first directory must land past the old end of file at an even offset. The
        // header then points to it, while its next link still reaches the untouched second
        // directory.
        ASSERT_EQ(TIFFRewriteDirectory(h.tif), 1);
        h.Close();

        const FileView v(h.file.data);
        const std::vector<uint64_t> after = v.chain();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_GE(after[0], old_size) << "appended at the end";
        EXPECT_EQ(after[0] % 2, 0u);
        EXPECT_EQ(after[1], before[1]) << "the successor stays where it was";
        EXPECT_NE(v.ifd(after[0]).find(TIFFTAG_ARTIST), nullptr);
        ExpectImages(h, 2);
    }
}

// "DESCR" has the same length as "descr", so the directory fits its old space and is written in
// place. The long text makes it grow, so it must move to the end of the file.
TEST(Rewrite, ChangedDirectoryIsOverwrittenInPlaceUnlessItGrew) {
    struct Case {
        const char* description;
        bool moves;
    };
    for (const Case c : {Case{"DESCR", false}, Case{"a description that is much longer", true}}) {
        SCOPED_TRACE(c.description);
        Handle h;
        WriteFile(h, "w", 3);
        const std::vector<uint64_t> before = FileView(h.file.data).chain();
        // A 100-byte snapshot taken from the start of the first directory, to prove that the
        // update does not write over it.
        const Bytes first_ifd(h.file.data.begin() + static_cast<std::ptrdiff_t>(before[0]),
                              h.file.data.begin() + static_cast<std::ptrdiff_t>(before[0] + 100));
        const uint64_t old_size = h.file.data.size();

        // The middle directory, read for update and written again.
        ASSERT_NE(h.Open("r+"), nullptr);
        // Selects the middle directory, so both its predecessor's link and its successor are
        // involved in the update.
        ASSERT_EQ(TIFFSetDirectory(h.tif, 1), 1);
        ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, c.description), 1);
        ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
        h.Close();

        const FileView v(h.file.data);
        const std::vector<uint64_t> after = v.chain();
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(after[0], before[0]);
        EXPECT_EQ(after[2], before[2]);
        EXPECT_TRUE(std::equal(first_ifd.begin(), first_ifd.end(),
                               h.file.data.begin() + static_cast<std::ptrdiff_t>(before[0])))
            << "earlier directories stay intact";
        if (c.moves) {
            EXPECT_GE(after[1], old_size);
        } else {
            EXPECT_EQ(after[1], before[1]);
            // An in-place write must not grow the file at all.
            EXPECT_EQ(h.file.data.size(), old_size);
        }
        ExpectImages(h, 3);
        ASSERT_NE(h.Open("r"), nullptr);
        ASSERT_EQ(TIFFSetDirectory(h.tif, 1), 1);
        // Reading directory 2 afterwards shows that the moved directory's link still reaches the
        // old third directory.
        EXPECT_EQ(Description(h.tif), c.description);
        ASSERT_EQ(TIFFSetDirectory(h.tif, 2), 1);
        EXPECT_EQ(Description(h.tif), "descr");
    }
}

TEST(Rewrite, ClosingAnUpdatedHandleRewritesTheDirectory) {
    Handle h;
    WriteFile(h, "wb", 2);
    ASSERT_NE(h.Open("r+"), nullptr);
    // Setting a field marks the directory as changed, so TIFFClose writes it back without an
    // explicit write call.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SOFTWARE, "updated"), 1);
    h.Close();
    ExpectImages(h, 2);
    ASSERT_NE(h.Open("r"), nullptr);
    const char* software = nullptr;
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SOFTWARE, &software), 1);
    EXPECT_STREQ(software, "updated");
}

TEST(Rewrite, AppendModeAddsADirectoryAndLeavesTheOthersAlone) {
    Handle h;
    // A little-endian BigTIFF, so the next-directory link is 8 bytes wide.
    WriteFile(h, "wl8", 1);
    const Bytes original = h.file.data;
    // Append mode adds the new directory after the last existing one.
    ASSERT_NE(h.Open("a"), nullptr);
    SetImage(h.tif, 5, 2);
    WriteStrip(h.tif, 0, 5, 10);
    WriteStrip(h.tif, 1, 5, 11);
    ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    EXPECT_EQ(h.tif->tif_curdircount, 2u);
    h.Close();

    const FileView v(h.file.data);
    const std::vector<uint64_t> chain = v.chain();
    ASSERT_EQ(chain.size(), 2u);
    // Only the old last directory's link changed.
    const IfdView first = v.ifd(chain[0]);
    // In BigTIFF the link is the last 8 bytes of the IFD, and size includes it. An IFD at offset o
    // with n entries spans 8 + 20n + 8 bytes, so its link sits at o + 8 + 20n.
    const uint64_t link = first.offset + first.size - 8;
    // Only the original length is compared, because the new image's data and directory are
    // appended beyond it.
    for (size_t i = 0; i < original.size(); ++i)
        if (i < link || i >= link + 8) {
            ASSERT_EQ(h.file.data[i], original[i]) << i;
        }
    ExpectImages(h, 2);
}

// A SubIFD is not on the main chain: nothing there can be relinked to a new
// place, so it is written where it is when it fits, and refused otherwise.
TEST(Rewrite, SubIfdIsRewrittenInPlaceOnlyWhenItFits) {
    Handle h;
    ASSERT_NE(h.Open("w"), nullptr);
    SetImage(h.tif, 4, 1);
    WriteStrip(h.tif, 0, 4, 0);
    const uint64_t zero = 0;
    // Announces one SubIFD with a zero offset. The next directory written becomes the child, and
    // its offset fills that slot.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_SUBIFD, 1, &zero), 1);
    ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    SetImage(h.tif, 3, 1);
    WriteStrip(h.tif, 0, 3, 0);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, "child"), 1);
    ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    SetImage(h.tif, 5, 1);  // the last directory: the child does not end the file
    WriteStrip(h.tif, 0, 5, 0);
    ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    h.Close();

    ASSERT_NE(h.Open("r+"), nullptr);
    uint16_t n = 0;
    const uint64_t* offsets = nullptr;
    // Returns the number of SubIFD offsets and a pointer to them.
    ASSERT_EQ(TIFFGetField(h.tif, TIFFTAG_SUBIFD, &n, &offsets), 1);
    const uint64_t child = offsets[0];
    ASSERT_EQ(TIFFSetSubDirectory(h.tif, child), 1);
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, "CHILD"), 1);
    // "CHILD" has the length of "child", so the rewrite fits and stays in place.
    ASSERT_EQ(TIFFRewriteDirectory(h.tif), 1);
    ASSERT_EQ(TIFFSetSubDirectory(h.tif, child), 1);
    EXPECT_EQ(Description(h.tif), "CHILD");
    ASSERT_EQ(
        TIFFSetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, "a child description that no longer fits"),
        1);
    // The longer text cannot fit, and a child off the main chain cannot move, so the rewrite fails
    // and logs the error below.
    EXPECT_EQ(TIFFRewriteDirectory(h.tif), 0);
    EXPECT_TRUE(HasError(h.log, "TIFFRewriteDirectory",
                         "Directory at offset " + std::to_string(child) +
                             " is not in the main chain and does not fit in its old space"));
    TIFFFreeDirectory(h.tif);  // nothing left to flush at close
    // Clearing the dirty flag stops Close from trying the refused write again.
    h.tif->tif_flags &= ~TIFF_DIRTYDIR;
    h.Close();
    ASSERT_NE(h.Open("r"), nullptr);
    // Only the main chain is counted, so the child is not among the two.
    EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 2u);
    ASSERT_EQ(TIFFSetSubDirectory(h.tif, child), 1);
    // The failed rewrite left the child's earlier bytes intact.
    EXPECT_EQ(Description(h.tif), "CHILD");
}

// ---- Checkpoints ----

TEST(Checkpoint, PartialImageIsReadableAndTheFinalWriteCompletesIt) {
    Handle h;
    ASSERT_NE(h.Open("w"), nullptr);
    SetImage(h.tif, 6, 4);
    WriteStrip(h.tif, 0, 6, 0);
    WriteStrip(h.tif, 1, 6, 1);
    // Writes the directory for the two strips so far, while keeping it current for further writes.
    ASSERT_EQ(TIFFCheckpointDirectory(h.tif), 1);
    EXPECT_NE(h.tif->tif_diroff, 0u) << "the directory stays current";
    const uint64_t checkpoint_ifd = h.tif->tif_diroff;

    // A reader of the file as it is now sees two strips of data.
    {
        // A second reader over the bytes as they stand right after the checkpoint.
        MemFile snapshot(h.file.data);
        TIFF* r = snapshot.Open("r");
        ASSERT_NE(r, nullptr);
        Bytes got(6);
        EXPECT_EQ(TIFFReadEncodedStrip(r, 1, got.data(), -1), 6);
        EXPECT_EQ(got, Row(6, 1));
        // Strip 2 has not been written yet, so its byte count is still 0.
        EXPECT_EQ(TIFFGetStrileByteCount(r, 2), 0u);
        TIFFClose(r);
    }

    WriteStrip(h.tif, 2, 6, 2);
    WriteStrip(h.tif, 3, 6, 3);
    // Strips written after the checkpoint land after the checkpoint directory rather than over it.
    EXPECT_GT(h.tif->tif_dir.td_stripoffset[2], checkpoint_ifd)
        << "new data goes behind the directory";
    ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
    h.Close();

    const FileView v(h.file.data);
    // The final write replaced the checkpoint directory at the same offset instead of adding a
    // second directory.
    ASSERT_EQ(v.chain(), std::vector<uint64_t>{checkpoint_ifd}) << "written over the checkpoint";
    ASSERT_NE(h.Open("r"), nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(h.tif), 1u);
    for (uint32_t s = 0; s < 4; ++s) {
        Bytes got(6);
        ASSERT_EQ(TIFFReadEncodedStrip(h.tif, s, got.data(), -1), 6);
        EXPECT_EQ(got, Row(6, static_cast<uint8_t>(s)));
    }
}

// ---- Deferred strip arrays ----

TEST(DeferredStrileArrays, PlaceholdersAreFilledWithTheTypesTheWriterWouldChoose) {
    // Two SHORT byte counts fit the 4-byte classic value field, but three do not; the two cases
    // cover both layouts.
    for (const uint32_t strips : {2u, 3u}) {
        SCOPED_TRACE(strips);
        Handle h;
        ASSERT_NE(h.Open("w"), nullptr);
        SetImage(h.tif, 10, strips);
        // The directory is written with placeholder entries, and the strip arrays are filled in
        // later.
        ASSERT_EQ(TIFFDeferStrileArrayWriting(h.tif), 1);
        ASSERT_EQ(TIFFWriteCheck(h.tif, 0, "test"), 1);  // sets up the arrays
        ASSERT_EQ(TIFFWriteDirectory(h.tif), 1);
        h.Close();
        {
            const FileView v(h.file.data);
            const IfdView ifd = v.ifd(v.firstIfd());
            for (const uint16_t tag :
                 std::initializer_list<uint16_t>{TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS}) {
                const IfdEntry* e = ifd.find(tag);
                ASSERT_NE(e, nullptr);
                // A placeholder has type, count and value field all zero.
                EXPECT_EQ(e->type, 0u);
                EXPECT_EQ(e->count, 0u);
                EXPECT_EQ(e->field, 0u);
            }
        }

        ASSERT_NE(h.Open("r+"), nullptr);
        for (uint32_t s = 0; s < strips; ++s) WriteStrip(h.tif, s, 10, static_cast<uint8_t>(s));
        const uint64_t end_before_force = h.file.data.size();
        // Fills the placeholders with the real arrays. The cleared flags show that nothing is left
        // for Close to rewrite.
        ASSERT_EQ(TIFFForceStrileArrayWriting(h.tif), 1);
        EXPECT_EQ(h.tif->tif_flags & (TIFF_DIRTYSTRILES | TIFF_HASWRITTEN), 0u);
        h.Close();

        const FileView v(h.file.data);
        const IfdView ifd = v.ifd(v.firstIfd());
        const IfdEntry* offsets = ifd.find(TIFFTAG_STRIPOFFSETS);
        const IfdEntry* counts = ifd.find(TIFFTAG_STRIPBYTECOUNTS);
        ASSERT_TRUE(offsets && counts);
        // Offsets are LONG in a classic file, while the counts are SHORT because each is only 10
        // bytes.
        EXPECT_EQ(offsets->type, TIFF_LONG);
        EXPECT_EQ(offsets->count, strips);
        EXPECT_EQ(counts->type, TIFF_SHORT);
        EXPECT_EQ(counts->count, strips);
        EXPECT_EQ(counts->inline_values, strips == 2) << "6 bytes do not fit the value field, 4 do";
        if (strips == 3) {
            EXPECT_GE(counts->field, ifd.offset + ifd.size);
        }
        EXPECT_EQ(v.values(*counts), std::vector<uint64_t>(strips, 10));
        // Growth is at most the out-of-line arrays for three strips: 12 bytes of LONG offsets plus
        // 6 bytes of SHORT counts. With two strips only the 8 bytes of offsets go out of line.
        EXPECT_LE(h.file.data.size(), end_before_force + 12 + 6);

        ASSERT_NE(h.Open("r"), nullptr);
        for (uint32_t s = 0; s < strips; ++s) {
            Bytes got(10);
            ASSERT_EQ(TIFFReadEncodedStrip(h.tif, s, got.data(), -1), 10);
            EXPECT_EQ(got, Row(10, static_cast<uint8_t>(s)));
        }
    }
}

TEST(DeferredStrileArrays, MisuseIsRefused) {
    Handle h;
    WriteFile(h, "w", 1);

    ASSERT_NE(h.Open("r"), nullptr);
    // Deferring is refused on a read-only handle; the error is logged under the file's name,
    // "mem.tif".
    EXPECT_EQ(TIFFDeferStrileArrayWriting(h.tif), 0);
    EXPECT_TRUE(HasError(h.log, "mem.tif", "File opened in read-only mode"));
    EXPECT_EQ(TIFFForceStrileArrayWriting(h.tif), 0);

    ASSERT_NE(h.Open("r+"), nullptr);
    // Opening for update reads a directory that is already on disk, so it can no longer be
    // deferred.
    EXPECT_EQ(TIFFDeferStrileArrayWriting(h.tif), 0);
    EXPECT_TRUE(
        HasError(h.log, "TIFFDeferStrileArrayWriting", "Directory has already been written"));
    EXPECT_EQ(TIFFForceStrileArrayWriting(h.tif), 0);
    EXPECT_TRUE(HasError(h.log, "TIFFForceStrileArrayWriting",
                         "Function not called together with TIFFDeferStrileArrayWriting()"));
    // Setting a field marks other changes, so only a full rewrite is accepted afterwards.
    ASSERT_EQ(TIFFSetField(h.tif, TIFFTAG_ARTIST, "x"), 1);
    EXPECT_EQ(TIFFForceStrileArrayWriting(h.tif), 0);
    EXPECT_TRUE(
        HasError(h.log, "TIFFForceStrileArrayWriting",
                 "Directory has changes other than the strile arrays. TIFFRewriteDirectory() "
                 "should be called instead"));
    // A fresh directory that has never been written gives the last refusal.
    ASSERT_EQ(TIFFCreateDirectory(h.tif), 0);
    EXPECT_EQ(TIFFForceStrileArrayWriting(h.tif), 0);
    EXPECT_TRUE(
        HasError(h.log, "TIFFForceStrileArrayWriting", "Directory has not yet been written"));
}

// ---- Patching one entry ----

TEST(RewriteField, ValuesAreConvertedToTheEntrysTypeAndWrittenInPlace) {
    // "wl" is a little-endian classic file, and "wb8" a big-endian BigTIFF.
    for (const char* mode : {"wl", "wb8"}) {
        SCOPED_TRACE(mode);
        Handle h;
        WriteFile(h, mode, 1);
        const uint64_t size = h.file.data.size();
        ASSERT_NE(h.Open("r+"), nullptr);
        // Patching refuses mapped files, so the mapped flag is cleared before calling it.
        h.tif->tif_flags &= ~TIFF_MAPPED;
        uint64_t width = 300;
        // 300 is passed as LONG8 and converted to the entry's own type; the check at the end shows
        // that it stays SHORT.
        ASSERT_EQ(_TIFFRewriteField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG8, 1, &width), 1);
        width = 70000;
        // 70000 does not fit a SHORT, so the patch is refused.
        EXPECT_EQ(_TIFFRewriteField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG8, 1, &width), 0);
        EXPECT_TRUE(HasError(h.log, "TIFFResetField", "Value exceeds 16bit range of output type."));
        // The Artist tag (315) is not in the directory; the count of 2 covers "x" and its
        // terminating null.
        EXPECT_EQ(_TIFFRewriteField(h.tif, TIFFTAG_ARTIST, TIFF_ASCII, 2, const_cast<char*>("x")),
                  0);
        EXPECT_TRUE(HasError(h.log, "TIFFResetField", "mem.tif: Could not find tag 315."));
        // A type value that the conversion does not handle is refused.
        EXPECT_EQ(
            _TIFFRewriteField(h.tif, TIFFTAG_IMAGEWIDTH, static_cast<TIFFDataType>(14), 1, &width),
            0);
        EXPECT_TRUE(HasError(h.log, "TIFFResetField", "Unhandled type conversion."));
        // Clearing the dirty flag stops Close from rewriting the directory, so the unchanged file
        // size proves the patch was done in place.
        h.tif->tif_flags &= ~TIFF_DIRTYDIR;
        h.Close();

        EXPECT_EQ(h.file.data.size(), size);
        const FileView v(h.file.data);
        const IfdView ifd = v.ifd(v.firstIfd());
        const IfdEntry* e = ifd.find(TIFFTAG_IMAGEWIDTH);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, TIFF_SHORT);
        // Only the first, accepted patch stuck; the refused ones left 300 in place.
        EXPECT_EQ(v.values(*e), std::vector<uint64_t>{300});
    }
}

TEST(RewriteField, ANewCountReplacesTheEntryWithValuesAtTheEnd) {
    // A classic big-endian file whose directory holds an SLONG and a SHORT
    // pair (inline) of an application's tags.
    TiffBytes b(kBig, kClassic);
    // A 2 x 1 image with strip bytes {1, 2}, plus one SLONG and a pair of SHORTs under application
    // tag numbers.
    b.image(2, 1, {1, 2}).entry(65000, kSLong, 1, -5).entry(65001, kShort, 2, 1, 2).sortEntries();
    Handle h;
    h.file = MemFile(b.build());
    // Unmappable, so the patch is not refused as a mapped file.
    h.file.mappable = false;
    ASSERT_NE(h.Open("r+"), nullptr);

    int64_t s = -7;
    // -7 fits a 32-bit SLONG, so it is written into the existing entry.
    ASSERT_EQ(_TIFFRewriteField(h.tif, 65000, TIFF_SLONG8, 1, &s), 1);
    // 2^40 exceeds 32 bits and is refused.
    s = int64_t{1} << 40;
    EXPECT_EQ(_TIFFRewriteField(h.tif, 65000, TIFF_SLONG8, 1, &s), 0);
    EXPECT_TRUE(HasError(h.log, "TIFFResetField", "Value exceeds 32bit range of output type."));

    const uint64_t end = h.file.data.size();
    const uint64_t three[3] = {7, 8, 9};
    // Three SHORTs take 6 bytes, more than the 4-byte classic field holds. The values are
    // therefore written at the old end of file, and the entry points there while keeping type
    // SHORT.
    ASSERT_EQ(_TIFFRewriteField(h.tif, 65001, TIFF_LONG8, 3, const_cast<uint64_t*>(three)), 1);
    h.Close();

    const FileView v(h.file.data);
    const IfdView ifd = v.ifd(v.firstIfd());
    // Signed values are compared as their bit patterns, here the 32-bit pattern of -7.
    EXPECT_EQ(v.values(*ifd.find(65000)), std::vector<uint64_t>{static_cast<uint32_t>(-7)});
    const IfdEntry* e = ifd.find(65001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, TIFF_SHORT);
    EXPECT_EQ(e->count, 3u);
    EXPECT_EQ(e->field, end) << "appended without rounding";
    EXPECT_EQ(v.values(*e), (std::vector<uint64_t>{7, 8, 9}));
}

TEST(RewriteField, RefusedForMappedFilesAndDirectoriesNotOnDisk) {
    Handle h;
    WriteFile(h, "w", 1);
    ASSERT_NE(h.Open("r"), nullptr);
    // Opening a MemFile with "r" maps it here, so the patch is refused.
    ASSERT_NE(h.tif->tif_flags & TIFF_MAPPED, 0u);
    uint64_t v = 1;
    EXPECT_EQ(_TIFFRewriteField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG8, 1, &v), 0);
    EXPECT_TRUE(HasError(h.log, "TIFFResetField",
                         "Memory mapped files not currently supported for this operation."));
    ASSERT_NE(h.Open("w"), nullptr);
    // A new handle's directory has never been written, so there is nothing on disk to patch.
    EXPECT_EQ(_TIFFRewriteField(h.tif, TIFFTAG_IMAGEWIDTH, TIFF_LONG8, 1, &v), 0);
    EXPECT_TRUE(HasError(h.log, "TIFFResetField",
                         "Attempt to reset field on directory not already on disk."));
}

}  // namespace
}  // namespace quarvel::test
