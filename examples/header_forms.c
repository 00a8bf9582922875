/*
 * header_forms: writes one file in each header form the library creates,
 * reopens each one reading only its header (mode "rh"), and prints the byte
 * order, the format and the header bytes it finds.
 *
 *   header_forms [DIRECTORY]
 *
 * DIRECTORY is created when missing and the files are left in it; without it a
 * fresh temporary directory is used and removed afterwards.  The exit status
 * is 1 when any file differs from what its mode asked for.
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

enum { kMaxHeader = 16, kPathMax = 4096 };

struct form {
    const char *mode;
    const char *file;
    int big_endian; /* -1: the host's byte order */
    int bigtiff;
};

static const struct form kForms[] = {
    {"w", "classic-host.tif", -1, 0}, {"wl", "classic-le.tif", 0, 0},
    {"wb", "classic-be.tif", 1, 0},   {"w8", "bigtiff-host.tif", -1, 1},
    {"w8l", "bigtiff-le.tif", 0, 1},  {"w8b", "bigtiff-be.tif", 1, 1},
};
enum { kFormCount = sizeof kForms / sizeof kForms[0] };

static int host_is_big_endian(void) {
    const uint16_t probe = 0x0102;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 0x01;
}

static void put16(unsigned char *p, unsigned v, int big_endian) {
    p[big_endian ? 0 : 1] = (unsigned char)(v >> 8);
    p[big_endian ? 1 : 0] = (unsigned char)(v & 0xff);
}

/* The header a new file of this form starts with: magic, version, and (for
 * BigTIFF) the offset size and the reserved word; the first-directory offset
 * stays 0 until a directory is written. */
static size_t expected_header(int big_endian, int bigtiff, unsigned char *out) {
    const size_t size = bigtiff ? 16 : 8;
    memset(out, 0, kMaxHeader);
    out[0] = out[1] = big_endian ? 'M' : 'I';
    put16(out + 2, bigtiff ? TIFF_VERSION_BIG : TIFF_VERSION_CLASSIC, big_endian);
    if (bigtiff) put16(out + 4, 8, big_endian);
    return size;
}

static void print_bytes(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) printf(" %02x", p[i]);
}

/* Writes, closes, reopens and checks one form; returns 1 when it is right. */
static int check_form(const char *dir, const struct form *f) {
    char path[kPathMax];
    if (snprintf(path, sizeof path, "%s/%s", dir, f->file) >= (int)sizeof path) {
        fprintf(stderr, "header_forms: path too long: %s/%s\n", dir, f->file);
        return 0;
    }
    const int big_endian = f->big_endian < 0 ? host_is_big_endian() : f->big_endian;

    TIFF *tif = TIFFOpen(path, f->mode);
    if (tif == NULL) {
        fprintf(stderr, "header_forms: TIFFOpen(\"%s\", \"%s\") failed\n", path, f->mode);
        return 0;
    }
    TIFFClose(tif);

    tif = TIFFOpen(path, "rh");
    if (tif == NULL) {
        fprintf(stderr, "header_forms: reopening %s with mode \"rh\" failed\n", path);
        return 0;
    }
    const int got_big_endian = TIFFIsBigEndian(tif) != 0;
    const int got_bigtiff = TIFFIsBigTIFF(tif) != 0;
    const int got_swapped = TIFFIsByteSwapped(tif) != 0;
    TIFFClose(tif);

    unsigned char bytes[kMaxHeader + 1];
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        fprintf(stderr, "header_forms: cannot read %s: %s\n", path, strerror(errno));
        return 0;
    }
    const size_t got_size = fread(bytes, 1, sizeof bytes, fp);
    fclose(fp);

    unsigned char want[kMaxHeader];
    const size_t want_size = expected_header(big_endian, f->bigtiff, want);

    printf("  %-4s %-17s %-13s %-7s  %2zu bytes:", f->mode, f->file,
           got_big_endian ? "big-endian" : "little-endian", got_bigtiff ? "BigTIFF" : "classic",
           got_size);
    print_bytes(bytes, got_size);
    printf("\n");

    int ok = 1;
    if (got_big_endian != big_endian || got_bigtiff != f->bigtiff) {
        fprintf(stderr, "header_forms: %s: expected %s %s\n", f->file,
                big_endian ? "big-endian" : "little-endian", f->bigtiff ? "BigTIFF" : "classic");
        ok = 0;
    }
    if (got_swapped != (big_endian != host_is_big_endian())) {
        fprintf(stderr, "header_forms: %s: TIFFIsByteSwapped is %d\n", f->file, got_swapped);
        ok = 0;
    }
    if (got_size != want_size || memcmp(bytes, want, want_size) != 0) {
        fprintf(stderr, "header_forms: %s: expected %zu bytes:", f->file, want_size);
        for (size_t i = 0; i < want_size; ++i) fprintf(stderr, " %02x", want[i]);
        fprintf(stderr, "\n");
        ok = 0;
    }
    return ok;
}

static void remove_files(const char *dir) {
    char path[kPathMax];
    for (size_t i = 0; i < kFormCount; ++i) {
        if (snprintf(path, sizeof path, "%s/%s", dir, kForms[i].file) < (int)sizeof path)
            (void)unlink(path);
    }
    (void)rmdir(dir);
}

int main(int argc, char **argv) {
    char temp_dir[kPathMax];
    const char *dir;
    const int temporary = argc < 2;

    if (argc > 2) {
        fprintf(stderr, "usage: %s [DIRECTORY]\n", argv[0]);
        return 2;
    }
    if (temporary) {
        const char *tmp = getenv("TMPDIR");
        if (tmp == NULL || *tmp == '\0') tmp = "/tmp";
        if (snprintf(temp_dir, sizeof temp_dir, "%s/quarvel-header-forms-XXXXXX", tmp) >=
                (int)sizeof temp_dir ||
            mkdtemp(temp_dir) == NULL) {
            fprintf(stderr, "header_forms: cannot create a directory in %s: %s\n", tmp,
                    strerror(errno));
            return 1;
        }
        dir = temp_dir;
    } else {
        dir = argv[1];
        if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "header_forms: cannot create %s: %s\n", dir, strerror(errno));
            return 1;
        }
    }

    const char *banner = TIFFGetVersion();
    printf("%.*s\n", (int)strcspn(banner, "\n"), banner);
    printf("Header forms written to %s%s:\n", dir, temporary ? " (removed afterwards)" : "");

    int good = 0;
    for (size_t i = 0; i < kFormCount; ++i) good += check_form(dir, &kForms[i]);

    if (temporary) remove_files(dir);
    printf("%d of %d header forms as expected\n", good, (int)kFormCount);
    return good == (int)kFormCount ? 0 : 1;
}
