// The file-descriptor backend over real files: its client procedures, the
// open functions and who owns the descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/default_handlers.h"
#include "core/handle.h"
#include "support/memfile.h"
#include "support/posix_files.h"

namespace quarvel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Opens real temporary files through the descriptor backend and calls its stored read, write,
// seek, size and map procedures directly. It also checks the messages, permissions and truncation
// of opening by name, and which side closes a descriptor. The handle's client data is the
// descriptor number itself, so FdHandle lets a test hand a descriptor it opened to those
// procedures. Leaks are caught by comparing the lowest free descriptor number before and after
// failed opens. kLeClassic is the 8-byte little-endian classic header that a new file receives.
const Bytes kLeClassic = {0x49, 0x49, 0x2A, 0, 0, 0, 0, 0};
// A big-endian BigTIFF header with an offset size of 8 and no first directory, as written by
// "ab8".
const Bytes kBeBig = {0x4D, 0x4D, 0, 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The classic header followed by eight payload bytes, so reads and seeks have data past the
// header.
const Bytes kHeaderAndData = {0x49, 0x49, 0x2A, 0,   0,   0,   0,   0,
                              'p',  'a',  'y',  'l', 'o', 'a', 'd', '!'};
// Bytes that every open in these tests must reject as not being a TIFF.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The descriptor is widened through uintptr_t before becoming a pointer, so descriptor 3 becomes
// the pointer value 3.
thandle FdHandle(int fd) { return reinterpret_cast<thandle>(static_cast<uintptr_t>(fd)); }
// F_GETFD returns -1 only for a descriptor that is not open, and it changes nothing.
bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The lowest free descriptor number: it changes when a descriptor leaks.
int LowestFreeFd() {
    // dup returns the lowest unused number, and closing it again leaves the table as it was. This
    // needs descriptor 0 to be open.
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST(FdProcedures, ReadSeekAndSize) {
    TempDir dir;
    const std::string path = dir.Write("data.tif", kHeaderAndData);
    // The 'h' mode letter skips reading the first directory, so a header plus payload is enough to
    // open.
    TIFF* tif = TIFFOpen(path.c_str(), "rh");
    ASSERT_NE(tif, nullptr);
    // The client handle is the descriptor itself.
    EXPECT_EQ(TIFFClientdata(tif), FdHandle(TIFFFileno(tif)));
    const thandle h = TIFFClientdata(tif);
    const TIFFReadWriteProc read = TIFFGetReadProc(tif);
    const TIFFSeekProc seek = TIFFGetSeekProc(tif);
    const toff size = kHeaderAndData.size();
    char buf[16] = {};

    // A zero-length read returns -1, whereas a read at end of file returns 0 (see the later read).
    EXPECT_EQ(read(h, buf, 0), -1);
    // Seek returns the new absolute offset. 16 - 4 = 12, so a 10-byte read gets only the last 4
    // bytes, "oad!".
    EXPECT_EQ(seek(h, size - 4, SEEK_SET), size - 4);
    EXPECT_EQ(read(h, buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "oad!");
    EXPECT_EQ(read(h, buf, 10), 0);
    EXPECT_EQ(seek(h, 2, SEEK_SET), 2u);
    EXPECT_EQ(seek(h, 3, SEEK_CUR), 5u);
    EXPECT_EQ(seek(h, 0, SEEK_END), size);
    EXPECT_EQ(seek(h, static_cast<toff>(-1), SEEK_SET), static_cast<toff>(-1));
    EXPECT_EQ(TIFFGetSizeProc(tif)(h), size);
    TIFFClose(tif);
}

TEST(FdProcedures, WriteAndTransferErrors) {
    TempDir dir;
    const std::string path = dir.Path("new.tif");
    // Mode "w" creates the file and writes the 8-byte header at once, which is why seeking to the
    // end gives 8.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const thandle h = TIFFClientdata(tif);
    const TIFFReadWriteProc read = TIFFGetReadProc(tif);
    const TIFFReadWriteProc write = TIFFGetWriteProc(tif);
    char data[] = "abcd";
    EXPECT_EQ(write(h, data, 0), -1);
    EXPECT_EQ(TIFFGetSeekProc(tif)(h, 0, SEEK_END), 8u);
    EXPECT_EQ(write(h, data, 4), 4);
    // 8 header bytes plus the 4 written bytes give 12.
    EXPECT_EQ(TIFFGetSizeProc(tif)(h), 12u);

    // A failing system call gives -1, not a count.
    const int write_only = ::open(path.c_str(), O_WRONLY);
    const int read_only = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(write_only, 0);
    ASSERT_GE(read_only, 0);
    // Descriptors opened outside the handle are passed as handles. Reading a write-only descriptor
    // or writing a read-only one makes the system call fail.
    EXPECT_EQ(read(FdHandle(write_only), data, 4), -1);
    EXPECT_EQ(write(FdHandle(read_only), data, 4), -1);
    ::close(write_only);
    ::close(read_only);
    TIFFClose(tif);
    // Closing a "w" handle that has no directory leaves only the header and the bytes written.
    EXPECT_EQ(ReadFileBytes(path), (Bytes{0x49, 0x49, 0x2A, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}));
}

TEST(FdProcedures, MapsNonEmptyFilesOnlyForReadOnlyHandles) {
    TempDir dir;
    const std::string path = dir.Write("data.tif", kHeaderAndData);
    TIFF* tif = TIFFOpen(path.c_str(), "rh");
    ASSERT_NE(tif, nullptr);
    // A read-only open of a non-empty file maps the whole file, and the mapping holds exactly its
    // bytes.
    ASSERT_NE(tif->tif_flags & TIFF_MAPPED, 0u);
    ASSERT_EQ(tif->tif_mapsize, static_cast<tmsize>(kHeaderAndData.size()));
    EXPECT_EQ(std::memcmp(tif->tif_mapbase, kHeaderAndData.data(), kHeaderAndData.size()), 0);

    // An empty file cannot be mapped.
    const std::string empty = dir.Write("empty.tif", {});
    const int fd = ::open(empty.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* base = nullptr;
    toff size = 0;
    // The map procedure is called on a foreign descriptor here; it returns 0 for an empty file and
    // the handle is unaffected.
    EXPECT_EQ(TIFFGetMapFileProc(tif)(FdHandle(fd), &base, &size), 0);
    ::close(fd);
    TIFFClose(tif);

    // 'm' turns mapping off, and update or append handles are never mapped, even with 'M'. Opening
    // an existing valid header in these modes leaves the file's bytes unchanged.
    for (const char* mode : {"rhm", "r+h", "r+hM", "ah"}) {
        SCOPED_TRACE(mode);
        tif = TIFFOpen(path.c_str(), mode);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(tif->tif_flags & TIFF_MAPPED, 0u);
        TIFFClose(tif);
    }
    EXPECT_EQ(ReadFileBytes(path), kHeaderAndData);
}

// ---- Opening by name -----------------------------------------------------------------

TEST(FdOpen, MissingFileReportsTheSystemText) {
    TempDir dir;
    const std::string path = dir.Path("missing.tif");
    // Each read mode is tried with and without per-handle options. The message text is the same on
    // both routes, and per_handle records which route delivered it.
    for (const char* mode : {"r", "rh", "r+"}) {
        SCOPED_TRACE(mode);
        for (const bool through_handler : {false, true}) {
            MessageLog log;
            EXPECT_EQ(TIFFOpenExt(path.c_str(), mode, through_handler ? log.Options() : nullptr),
                      nullptr);
            ASSERT_EQ(log.messages().size(), 1u);
            EXPECT_EQ(log.messages()[0].module, "TIFFOpen");
            EXPECT_EQ(log.messages()[0].text, path + ": " + std::strerror(ENOENT));
            EXPECT_EQ(log.messages()[0].per_handle, through_handler);
        }
    }
    {
        MessageLog log;
        // An unknown first mode character fails with the mode quoted in the message.
        EXPECT_EQ(TIFFOpen(path.c_str(), "x"), nullptr);
        EXPECT_TRUE(log.HasError("\"x\": Bad mode"));
    }
    // None of the failed opens, including "r+", creates the missing file.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(FdOpen, MissingFileLineOnStandardError) {
    TempDir dir;
    const std::string path = dir.Path("missing.tif");
    // The plain default handler is installed and the extended one removed so that the error is
    // printed to standard error. Both are restored right after the open, before any expectation
    // runs.
    const TIFFErrorHandler error = TIFFSetErrorHandler(DefaultErrorHandler);
    const TIFFErrorHandlerExt error_ext = TIFFSetErrorHandlerExt(nullptr);
    StderrCapture capture;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    const std::string text = capture.Take();
    TIFFSetErrorHandler(error);
    TIFFSetErrorHandlerExt(error_ext);
    EXPECT_EQ(tif, nullptr);
    // The default line is the module, ": ", the message text, a full stop and a newline.
    EXPECT_EQ(text, "TIFFOpen: " + path + ": " + std::strerror(ENOENT) + ".\n");
}

TEST(FdOpen, CreatesWithPermissionsReducedByTheUmask) {
    struct Case {
        const char* mode;
        mode_t mask;
        const Bytes* header;
    };
    TempDir dir;
    // Expected permissions: 022 gives 0644, 077 gives 0600, 0 gives 0666 and 027 gives 0640. "ab8"
    // on a new file writes a big-endian BigTIFF header.
    const Case cases[] = {{"w", 022, &kLeClassic},
                          {"w", 077, &kLeClassic},
                          {"w", 0, &kLeClassic},
                          {"ab8", 027, &kBeBig}};
    for (const Case& c : cases) {
        const std::string path =
            dir.Path(std::string("new-") + c.mode + std::to_string(c.mask) + ".tif");
        SCOPED_TRACE(path);
        // umask is process-wide, so it is changed only around the open and restored at once.
        const mode_t saved = ::umask(c.mask);
        TIFF* tif = TIFFOpen(path.c_str(), c.mode);
        ::umask(saved);
        ASSERT_NE(tif, nullptr);
        TIFFClose(tif);
        struct stat sb;
        ASSERT_EQ(::stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0666 & ~c.mask);
        EXPECT_EQ(ReadFileBytes(path), *c.header);
    }
}

TEST(FdOpen, WriteTruncatesAndReadOnlyEmptyFileFails) {
    TempDir dir;
    // The 100 old bytes are replaced by the 8-byte header, which shows that "w" truncates.
    const std::string path = dir.Write("old.tif", Bytes(100, 0xAB));
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(ReadFileBytes(path), kLeClassic);

    const std::string empty = dir.Write("empty.tif", {});
    const int free_fd = LowestFreeFd();
    {
        MessageLog log;
        // An empty file opened read-only fails, and the message's module is the file name.
        EXPECT_EQ(TIFFOpen(empty.c_str(), "r"), nullptr);
        EXPECT_EQ(TIFFOpen(dir.Write("bad.tif", kPng).c_str(), "rh"), nullptr);
        ASSERT_EQ(log.messages().size(), 2u);
        EXPECT_EQ(log.messages()[0].module, empty);
        EXPECT_EQ(log.messages()[0].text, "Cannot read TIFF header");
    }
    // A leaked descriptor would make the lowest free number higher than before.
    EXPECT_EQ(LowestFreeFd(), free_fd) << "a failed TIFFOpen must close its descriptor";

    // Unlike "r", "r+" on the empty file writes a fresh little-endian classic header.
    tif = TIFFOpen(empty.c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    TIFFClose(tif);
    EXPECT_EQ(ReadFileBytes(empty), kLeClassic);
}

TEST(FdOpen, DescriptorBelongsToTheCallerUntilAHandleExists) {
    TempDir dir;
    const std::string bad = dir.Write("bad.tif", kPng);
    const std::string good = dir.Write("good.tif", kHeaderAndData);
    {
        MessageLog log;
        const int fd = ::open(bad.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // When TIFFFdOpen fails, the descriptor stays open and the caller still has to close it.
        // The module is the name passed in.
        EXPECT_EQ(TIFFFdOpen(fd, "bad name", "rh"), nullptr);
        EXPECT_TRUE(FdIsOpen(fd));
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].module, "bad name");
        ::close(fd);
    }
    {
        const int fd = ::open(good.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The handle reports the name it was given, not the file's path.
        TIFF* tif = TIFFFdOpen(fd, "any name", "rh");
        ASSERT_NE(tif, nullptr);
        EXPECT_STREQ(TIFFFileName(tif), "any name");
        EXPECT_EQ(TIFFFileno(tif), fd);
        EXPECT_EQ(TIFFClientdata(tif), FdHandle(fd));
        // TIFFCleanup frees the handle without calling the close procedure, so the descriptor
        // stays open.
        TIFFCleanup(tif);
        EXPECT_TRUE(FdIsOpen(fd));
        ::close(fd);
    }
    {
        const int fd = ::open(good.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        TIFF* tif = TIFFFdOpen(fd, "any name", "rh");
        ASSERT_NE(tif, nullptr);
        // Once a handle exists, TIFFClose closes the descriptor.
        TIFFClose(tif);
        EXPECT_FALSE(FdIsOpen(fd));
    }
}

}  // namespace
}  // namespace quarvel::test
