/*
 * Opens a fresh in-memory file for writing and checks the header bytes written at once, that no
 * directory is current or counted, that closing closes the client file, and that nothing was
 * logged.
 */
#include <gtest/gtest.h>

#include "core/tiffiop.h"
#include "support/memfile.h"

namespace quarvel::test {
namespace {

TEST(Open, NewClassicLittleEndianHeader) {
    MessageLog log;
    MemFile f;
    TIFF* tif = f.Open("w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(f.data, (std::vector<uint8_t>{0x49, 0x49, 0x2A, 0, 0, 0, 0, 0}));
    EXPECT_EQ(TIFFCurrentDirectory(tif), 0xFFFFFFFFu);
    EXPECT_EQ(tif->tif_curdircount, 0u);
    TIFFClose(tif);
    EXPECT_TRUE(f.closed);
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace quarvel::test
