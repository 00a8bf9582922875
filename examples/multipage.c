/*
 * multipage: writes a small three-page TIFF (an 8-bit grey page written by
 * scanlines, an RGB page written by strips, a 16-bit grey page written by
 * tiles), reads it back and checks every sample.
 *
 *   multipage [DIRECTORY]
 *
 * DIRECTORY is created when missing and multipage.tif is left in it; without
 * it a fresh temporary directory is used and removed afterwards.  The exit
 * status is 1 when anything read back differs from what was written.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarvel.h"

/* kPages sizes kPageList and is also recorded as the total in each page's PAGENUMBER. */
enum { kPathMax = 4096, kPages = 3 };

/* Each entry gives one page's geometry and layout; write_page and check_page both work from it. */
struct page {
    const char *what;
    uint32_t width, length;
    uint16_t samples, bits;
    uint32_t rows_per_strip; /* 0: tiled */
    uint32_t tile_width, tile_length;
};

/* Page 1 has 30 rows in 8-row strips, so 4 strips. Page 2 covers 50x40 with 32x16 tiles: 2 across
   and 3 down, 6 tiles, with the edge tiles padded. */
static const struct page kPageList[kPages] = {
    {"grey 8-bit, scanlines", 64, 48, 1, 8, 16, 0, 0},
    {"RGB 8-bit, strips", 40, 30, 3, 8, 8, 0, 0},
    {"grey 16-bit, tiles", 50, 40, 1, 16, 0, 32, 16},
};

/* The sample at (x, y, s) of page p: a pattern that differs between pages. */
static uint32_t sample_value(int p, uint32_t x, uint32_t y, uint16_t s) {
    /* For page 2, multiplying by 257 fills both bytes: x = 1, y = 0, s = 0 gives (3 + 202) * 257 =
       52685. The 8-bit pages keep only the low byte, so page 1 at (39, 29, 2) gives 443 & 0xFF =
       187. */
    const uint32_t v = (x * 3u + y * 7u + s * 11u + (uint32_t)p * 101u) * (p == 2 ? 257u : 1u);
    return kPageList[p].bits == 16 ? v & 0xFFFFu : v & 0xFFu;
}

/* store and load mirror each other. index counts samples, not bytes. 16-bit samples are copied in
   host byte order through memcpy. */
static void store(unsigned char *buf, size_t index, uint16_t bits, uint32_t v) {
    if (bits == 16) {
        const uint16_t v16 = (uint16_t)v;
        memcpy(buf + index * 2, &v16, 2);
    } else {
        buf[index] = (unsigned char)v;
    }
}

static uint32_t load(const unsigned char *buf, size_t index, uint16_t bits) {
    if (bits == 16) {
        uint16_t v16;
        memcpy(&v16, buf + index * 2, 2);
        return v16;
    }
    return buf[index];
}

/* Fills buf with the rows [y0, y0 + rows) and columns [x0, x0 + cols) of page
 * p, rows of `stride` pixels; pixels outside the image are 0. */
static void fill_block(int p, unsigned char *buf, uint32_t x0, uint32_t y0, uint32_t cols,
                       uint32_t rows, uint32_t stride) {
    const struct page *pg = &kPageList[p];
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x)
            for (uint16_t s = 0; s < pg->samples; ++s) {
                /* An edge tile is zero-padded: page 2's tile at x0 = 32 covers columns 32 to 63,
                   but only columns 32 to 49 exist. */
                const int inside = x0 + x < pg->width && y0 + y < pg->length;
                /* stride is counted in pixels, so the row offset is multiplied by the sample count
                   as well. */
                const size_t index = ((size_t)y * stride + x) * pg->samples + s;
                store(buf, index, pg->bits, inside ? sample_value(p, x0 + x, y0 + y, s) : 0);
            }
}

static int write_page(TIFF *tif, int p) {
    const struct page *pg = &kPageList[p];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pg->width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pg->length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, pg->bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, pg->samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 pg->samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    /* The first page gets a subfile type of 0 and every later page gets FILETYPE_PAGE. */
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, p == 0 ? 0u : (uint32_t)FILETYPE_PAGE);
    /* PAGENUMBER takes two uint16 values: this page's number and the total page count. */
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, (uint16_t)p, (uint16_t)kPages);
    if (pg->rows_per_strip == 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, pg->tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, pg->tile_length);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, pg->rows_per_strip);
    }

    /* The buffer holds one whole strip or tile. Page 0's scanline writes use only its first row. */
    const tmsize block = pg->rows_per_strip == 0 ? TIFFTileSize(tif) : TIFFStripSize(tif);
    /* A non-positive size leaves buf NULL, and the page fails before anything is written. */
    unsigned char *buf = block > 0 ? malloc((size_t)block) : NULL;
    if (buf == NULL) return 0;
    int ok = 1;
    if (p == 0) {
        for (uint32_t y = 0; y < pg->length && ok; ++y) {
            fill_block(p, buf, 0, y, pg->width, 1, pg->width);
            /* TIFFWriteScanline returns 1 on success; rows go in order, 0 to length - 1. */
            ok = TIFFWriteScanline(tif, buf, y, 0) == 1;
        }
    } else if (pg->rows_per_strip != 0) {
        for (uint32_t strip = 0; strip < TIFFNumberOfStrips(tif) && ok; ++strip) {
            const uint32_t y0 = strip * pg->rows_per_strip;
            const uint32_t rows =
                pg->length - y0 < pg->rows_per_strip ? pg->length - y0 : pg->rows_per_strip;
            fill_block(p, buf, 0, y0, pg->width, rows, pg->width);
            /* With 6 rows this is 6 * 40 * 3 = 720 bytes, so only the rows present are written. */
            const tmsize size = TIFFVStripSize(tif, rows);
            ok = TIFFWriteEncodedStrip(tif, strip, buf, size) == size;
        }
    } else {
        for (uint32_t y = 0; y < pg->length && ok; y += pg->tile_length)
            for (uint32_t x = 0; x < pg->width && ok; x += pg->tile_width) {
                fill_block(p, buf, x, y, pg->tile_width, pg->tile_length, pg->tile_width);
                /* Every tile, including the edge ones, must take the full block of 32 * 16 * 2 =
                   1024 bytes. */
                ok = TIFFWriteTile(tif, buf, x, y, 0, 0) == block;
            }
    }
    free(buf);
    /* main calls this once per page on the same handle. It depends on this call finishing the page
       before the next page's fields are set. */
    return ok && TIFFWriteDirectory(tif);
}

/* Reads page p (the current directory) back and compares every sample. */
static int check_page(TIFF *tif, int p) {
    const struct page *pg = &kPageList[p];
    uint32_t width = 0, length = 0;
    uint16_t samples = 0, bits = 0;
    /* Rejects the page before any sample is read if its description disagrees with kPageList. */
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) ||
        !TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
        !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) || width != pg->width ||
        length != pg->length || samples != pg->samples || bits != pg->bits) {
        fprintf(stderr, "multipage: page %d: unexpected image description\n", p);
        return 0;
    }
    const int tiled = TIFFIsTiled(tif);
    /* A page counts as tiled exactly when its rows_per_strip is 0. */
    if (tiled != (pg->rows_per_strip == 0)) {
        fprintf(stderr, "multipage: page %d: unexpected layout\n", p);
        return 0;
    }
    /* Both strip pages are read back by scanline, including page 1, which was written by strips. */
    const tmsize line = TIFFScanlineSize(tif);
    const tmsize tile = tiled ? TIFFTileSize(tif) : 0;
    unsigned char *buf = malloc((size_t)(tiled ? tile : line));
    if (buf == NULL) return 0;
    int ok = 1;
    if (!tiled) {
        for (uint32_t y = 0; y < length && ok; ++y) {
            /* TIFFReadScanline returns 1 on success. The sample checks stop at the first mismatch
               because ok guards every loop. */
            ok = TIFFReadScanline(tif, buf, y, 0) == 1;
            for (uint32_t x = 0; x < width && ok; ++x)
                for (uint16_t s = 0; s < samples && ok; ++s)
                    ok = load(buf, (size_t)x * samples + s, bits) == sample_value(p, x, y, s);
        }
    } else {
        for (uint32_t y0 = 0; y0 < length && ok; y0 += pg->tile_length)
            for (uint32_t x0 = 0; x0 < width && ok; x0 += pg->tile_width) {
                /* The reader returns a full tile even at the edges. The loops below stop at the
                   image bounds, so the padding is never compared. */
                ok = TIFFReadTile(tif, buf, x0, y0, 0, 0) == tile;
                for (uint32_t y = 0; y < pg->tile_length && y0 + y < length && ok; ++y)
                    for (uint32_t x = 0; x < pg->tile_width && x0 + x < width && ok; ++x)
                        ok = load(buf, (size_t)y * pg->tile_width + x, bits) ==
                             sample_value(p, x0 + x, y0 + y, 0);
            }
    }
    free(buf);
    if (!ok) fprintf(stderr, "multipage: page %d: samples differ\n", p);
    return ok;
}

int main(int argc, char **argv) {
    char temp_dir[kPathMax], path[kPathMax];
    const char *dir;
    const int temporary = argc < 2;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [DIRECTORY]\n", argv[0]);
        return 2;
    }
    if (temporary) {
        const char *tmp = getenv("TMPDIR");
        if (tmp == NULL || *tmp == '\0') tmp = "/tmp";
        if (snprintf(temp_dir, sizeof temp_dir, "%s/quarvel-multipage-XXXXXX", tmp) >=
                (int)sizeof temp_dir ||
            mkdtemp(temp_dir) == NULL) {
            fprintf(stderr, "multipage: cannot create a directory in %s: %s\n", tmp,
                    strerror(errno));
            return 1;
        }
        dir = temp_dir;
    } else {
        dir = argv[1];
        if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "multipage: cannot create %s: %s\n", dir, strerror(errno));
            return 1;
        }
    }
    if (snprintf(path, sizeof path, "%s/multipage.tif", dir) >= (int)sizeof path) {
        fprintf(stderr, "multipage: path too long: %s\n", dir);
        return 1;
    }

    int good = 0;
    TIFF *tif = TIFFOpen(path, "w");
    if (tif == NULL) {
        fprintf(stderr, "multipage: cannot create %s\n", path);
        return 1;
    }
    int written = 1;
    /* Writing stops at the first page that fails, but the file is still closed. */
    for (int p = 0; p < kPages && written; ++p) written = write_page(tif, p);
    TIFFClose(tif);
    if (!written) fprintf(stderr, "multipage: writing %s failed\n", path);

    /* The file is read back only when every page was written; otherwise good stays 0. */
    tif = written ? TIFFOpen(path, "r") : NULL;
    if (tif != NULL) {
        const uint32_t pages = TIFFNumberOfDirectories(tif);
        printf("%s: %u pages\n", path, pages);
        /* The loop is bounded both by kPages and by the directories actually present, so a missing
           page counts as a failure. */
        for (int p = 0; p < kPages && (uint32_t)p < pages; ++p) {
            /* TIFFSetDirectory selects page p by its index; if that fails, the loop stops. */
            if (!TIFFSetDirectory(tif, (uint32_t)p)) break;
            const int ok = check_page(tif, p);
            printf("  page %d: %-24s %ux%u  %s\n", p, kPageList[p].what, kPageList[p].width,
                   kPageList[p].length, ok ? "read back intact" : "DIFFERS");
            good += ok;
        }
        TIFFClose(tif);
    }

    /* The file must be removed before rmdir can remove the temporary directory; a named directory
       keeps its file. */
    if (temporary) {
        (void)unlink(path);
        (void)rmdir(dir);
    }
    printf("%d of %d pages as written\n", good, kPages);
    /* The exit status is 0 only when all 3 pages read back intact. */
    return good == kPages ? 0 : 1;
}
