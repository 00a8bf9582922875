/* Uses the installed library: checks the version banner, then writes a
 * BigTIFF header to the file named by the first argument and reopens it. */
#include <quarvel.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *banner = TIFFGetVersion();
    const char *want = "QUARVEL, Version " QUARVEL_VERSION_STRING;
    if (banner == NULL || strncmp(banner, want, strlen(want)) != 0) {
        fprintf(stderr, "unexpected version banner: %s\n", banner ? banner : "(null)");
        return 1;
    }
    if (argc > 1) {
        TIFF *tif = TIFFOpen(argv[1], "w8");
        if (tif == NULL) return 1;
        TIFFClose(tif);
        tif = TIFFOpen(argv[1], "rh");
        if (tif == NULL) return 1;
        const int big = TIFFIsBigTIFF(tif);
        TIFFClose(tif);
        if (!big) {
            fprintf(stderr, "%s: not reopened as BigTIFF\n", argv[1]);
            return 1;
        }
    }
    printf("consumer: %s\n", want);
    return 0;
}
