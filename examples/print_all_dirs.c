/*
 * print_all_dirs: prints every directory of a TIFF file: the image
 * directories of the main chain, the SubIFDs each of them lists, and the
 * EXIF and GPS directories that image directories point at.
 *
 *   print_all_dirs FILE.tif     prints FILE.tif
 *   print_all_dirs [DIRECTORY]  writes a small sample (two pages, the first
 *                               with a SubIFD, an EXIF and a GPS directory)
 *                               as print_all_dirs.tif into DIRECTORY (the
 *                               current directory without it) and prints it
 *
 * The exit status is 1 when the file cannot be opened or a directory it
 * points at cannot be read.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "quarvel.h"

enum { kPathMax = 4096, kMaxSubIFDs = 64 };

/* The EXIF and GPS directories of the current image directory: their
 * offsets are taken before either is read, since reading one replaces the
 * current directory. */
static int print_custom_dirs(TIFF *tif, const char *owner) {
    uint64_t exif = 0, gps = 0;
    int ok = 1;
    const int has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif);
    const int has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps);
    if (has_exif) {
        printf("\n=== EXIF directory of %s at offset %llu ===\n", owner, (unsigned long long)exif);
        if (TIFFReadEXIFDirectory(tif, exif))
            TIFFPrintDirectory(tif, stdout, 0);
        else
            ok = 0;
    }
    if (has_gps) {
        printf("\n=== GPS directory of %s at offset %llu ===\n", owner, (unsigned long long)gps);
        if (TIFFReadGPSDirectory(tif, gps))
            TIFFPrintDirectory(tif, stdout, 0);
        else
            ok = 0;
    }
    return ok;
}

/* The SubIFDs listed by the current image directory, with the directories
 * chained behind each and their own EXIF and GPS directories.  The offsets
 * are gathered first: printing an EXIF directory leaves the chain. */
static int print_subifds(TIFF *tif, uint32_t dirn) {
    uint16_t count = 0;
    uint64_t *listed = NULL;
    uint64_t offsets[kMaxSubIFDs];
    uint32_t n = 0, i;
    int ok = 1;
    if (!TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &listed)) return 1;
    for (i = 0; i < count && n < kMaxSubIFDs; ++i) offsets[n++] = listed[i];
    /* Each listed SubIFD may be followed by a chain of its own. */
    for (i = 0; i < count && i < kMaxSubIFDs; ++i) {
        if (!TIFFSetSubDirectory(tif, offsets[i])) {
            ok = 0;
            continue;
        }
        while (n < kMaxSubIFDs && TIFFReadDirectory(tif)) offsets[n++] = TIFFCurrentDirOffset(tif);
    }
    for (i = 0; i < n; ++i) {
        char owner[48];
        if (!TIFFSetSubDirectory(tif, offsets[i])) {
            ok = 0;
            continue;
        }
        snprintf(owner, sizeof owner, "SubIFD %u of directory %u", (unsigned)i, (unsigned)dirn);
        printf("\n=== %s at offset %llu ===\n", owner, (unsigned long long)offsets[i]);
        TIFFPrintDirectory(tif, stdout, 0);
        if (!print_custom_dirs(tif, owner)) ok = 0;
    }
    return ok;
}

static int print_file(const char *path) {
    TIFF *tif = TIFFOpen(path, "r");
    uint32_t dirn;
    uint32_t count;
    int ok = 1;
    if (!tif) return 0;
    count = TIFFNumberOfDirectories(tif);
    for (dirn = 0; dirn < count; ++dirn) {
        char owner[32];
        if (!TIFFSetDirectory(tif, dirn)) {
            ok = 0;
            break;
        }
        snprintf(owner, sizeof owner, "directory %u", (unsigned)dirn);
        printf("\n=== Directory %u at offset %llu ===\n", (unsigned)dirn,
               (unsigned long long)TIFFCurrentDirOffset(tif));
        TIFFPrintDirectory(tif, stdout, 0);
        if (!print_custom_dirs(tif, owner)) ok = 0;
        if (!TIFFSetDirectory(tif, dirn) || !print_subifds(tif, dirn)) ok = 0;
    }
    TIFFClose(tif);
    return ok;
}

/* One 4x2 8-bit grey image with its pixels. */
static int write_image(TIFF *tif, uint8_t first) {
    uint8_t pixels[8];
    int i;
    for (i = 0; i < 8; ++i) pixels[i] = (uint8_t)(first + i);
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2) &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
           TIFFWriteEncodedStrip(tif, 0, pixels, sizeof pixels) == (tmsize)sizeof pixels;
}

/* The EXIF and GPS directories go first, since the image directory that
 * points at them must know their offsets. */
static int write_sample(const char *path) {
    static const uint8_t kGpsVersion[4] = {2, 3, 0, 0};
    static const double kLatitude[3] = {48, 51, 24.5};
    uint64_t exif = 0, gps = 0, no_offset = 0;
    TIFF *tif = TIFFOpen(path, "w");
    int ok;
    if (!tif) return 0;
    ok = TIFFCreateEXIFDirectory(tif) == 0 && TIFFSetField(tif, EXIFTAG_FNUMBER, 4.0) &&
         TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.0078125) &&
         TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:16 10:11:12") &&
         TIFFWriteCustomDirectory(tif, &exif);
    ok = ok && TIFFCreateGPSDirectory(tif) == 0 &&
         TIFFSetField(tif, GPSTAG_VERSIONID, kGpsVersion) &&
         TIFFSetField(tif, GPSTAG_LATITUDEREF, "N") &&
         TIFFSetField(tif, GPSTAG_LATITUDE, kLatitude) && TIFFWriteCustomDirectory(tif, &gps);
    /* Page 0 with one SubIFD (a reduced image) written right after it. */
    ok = ok && TIFFCreateDirectory(tif) == 0 && write_image(tif, 0) &&
         TIFFSetField(tif, TIFFTAG_EXIFIFD, exif) && TIFFSetField(tif, TIFFTAG_GPSIFD, gps) &&
         TIFFSetField(tif, TIFFTAG_SUBIFD, 1, &no_offset) && TIFFWriteDirectory(tif);
    ok = ok && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) &&
         write_image(tif, 100) && TIFFWriteDirectory(tif);
    ok = ok && write_image(tif, 200) && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return ok;
}

/* A name that is meant as a file to print, even when it does not exist. */
static int looks_like_tiff(const char *name) {
    const size_t n = strlen(name);
    return (n >= 4 && strcmp(name + n - 4, ".tif") == 0) ||
           (n >= 5 && strcmp(name + n - 5, ".tiff") == 0);
}

int main(int argc, char **argv) {
    struct stat st;
    char path[kPathMax];
    if (argc > 2) {
        fprintf(stderr, "usage: %s [FILE.tif | DIRECTORY]\n", argv[0]);
        return 2;
    }
    if (argc == 2 && (stat(argv[1], &st) == 0 ? !S_ISDIR(st.st_mode) : looks_like_tiff(argv[1])))
        return print_file(argv[1]) ? 0 : 1;
    if (argc == 2 && stat(argv[1], &st) != 0 && mkdir(argv[1], 0777) != 0) {
        perror(argv[1]);
        return 1;
    }
    snprintf(path, sizeof path, "%s/print_all_dirs.tif", argc == 2 ? argv[1] : ".");
    if (!write_sample(path)) {
        fprintf(stderr, "%s: cannot write the sample\n", path);
        return 1;
    }
    return print_file(path) ? 0 : 1;
}
