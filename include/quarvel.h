/*
 * quarvel.h: the public C interface of the Quarvel TIFF and BigTIFF library.
 *
 * Every function returns its failure value (0, -1 or NULL, as documented
 * beside it) after reporting the reason through the error handlers.  Memory
 * returned by the library belongs to the handle unless stated otherwise.
 * This header must stay valid C.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUARVEL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define QUARVEL_PRINTF(fmt, first)
#endif

#define QUARVEL_VERSION_STRING "4.7.1"

/* Everything declared below is part of the exported interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* ---- Basic types ------------------------------------------------------- */

/* Signed byte count or memory size; a negative value reports failure. */
typedef int64_t tmsize;
/* Unsigned file offset or file size. */
typedef uint64_t toff;
/* Opaque client handle, the first argument of every client procedure. */
typedef void *thandle;

/* Spellings used by applications written for this family of interfaces. */
typedef tmsize tmsize_t;
typedef toff toff_t;
typedef thandle thandle_t;

/* The open-file handle. */
typedef struct tiff TIFF;
/* Options for the *Ext open functions; see TIFFOpenOptionsAlloc. */
typedef struct TIFFOpenOptions TIFFOpenOptions;

/* Client procedures.  read/write return the count transferred or -1; seek
 * returns the new offset or all ones; map returns 1 when the whole file was
 * mapped read-only. */
typedef tmsize (*TIFFReadWriteProc)(thandle, void *, tmsize);
typedef toff (*TIFFSeekProc)(thandle, toff, int);
typedef int (*TIFFCloseProc)(thandle);
typedef toff (*TIFFSizeProc)(thandle);
typedef int (*TIFFMapFileProc)(thandle, void **base, toff *size);
typedef void (*TIFFUnmapFileProc)(thandle, void *base, toff size);

/* Reporting handlers: they receive the module, a printf format and its
 * arguments.  A per-handle (ExtR) handler that returns non-zero stops the
 * message from reaching the process-wide handlers. */
typedef void (*TIFFErrorHandler)(const char *module, const char *fmt, va_list ap);
typedef void (*TIFFErrorHandlerExt)(thandle, const char *module, const char *fmt, va_list ap);
typedef int (*TIFFErrorHandlerExtR)(TIFF *, void *user_data, const char *module, const char *fmt,
                                    va_list ap);

/* TIFF data types (the numbers stored in directory entries). */
typedef enum {
    TIFF_NOTYPE = 0,
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
    TIFF_IFD = 13,
    TIFF_LONG8 = 16,
    TIFF_SLONG8 = 17,
    TIFF_IFD8 = 18
} TIFFDataType;

/* Header constants. */
#define TIFF_VERSION_CLASSIC 42
#define TIFF_VERSION_BIG 43
#define TIFF_BIGENDIAN 0x4d4d
#define TIFF_LITTLEENDIAN 0x4949
#define MDI_LITTLEENDIAN 0x5045

/* FillOrder values. */
#define FILLORDER_MSB2LSB 1
#define FILLORDER_LSB2MSB 2

/* ---- Tag numbers and value constants ---------------------------------- */

/* ---- Tag registry and tag access --------------------------------------- */

/* ---- Codecs ------------------------------------------------------------ */

/* Installs the codec for a compression value in the handle's slots; 1, or 0
 * when the codec's initialisation failed. */
int TIFFSetCompressionScheme(TIFF *tif, int scheme);

/* ---- Strip and tile geometry ------------------------------------------- */

/* ---- Opening and closing ---------------------------------------------- */

/* Opens a file by name.  Mode: first letter r, w or a, then modifiers
 * (b l 8 B L H M m C c h D O).  Returns NULL after reporting on failure. */
TIFF *TIFFOpen(const char *name, const char *mode);
/* As TIFFOpen, with options (may be NULL) that are read only during the call. */
TIFF *TIFFOpenExt(const char *name, const char *mode, TIFFOpenOptions *opts);
/* Wraps an open descriptor; the name serves messages only.  On failure the
 * descriptor stays open and the caller's; on success TIFFClose closes it. */
TIFF *TIFFFdOpen(int fd, const char *name, const char *mode);
TIFF *TIFFFdOpenExt(int fd, const char *name, const char *mode, TIFFOpenOptions *opts);
/* Opens through client procedures; map and unmap may be NULL. */
TIFF *TIFFClientOpen(const char *name, const char *mode, thandle clientdata,
                     TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                     TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                     TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc);
TIFF *TIFFClientOpenExt(const char *name, const char *mode, thandle clientdata,
                        TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                        TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                        TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc,
                        TIFFOpenOptions *opts);
/* Flushes a writable handle and frees it without calling the close procedure. */
void TIFFCleanup(TIFF *tif);
/* TIFFCleanup, then the close procedure.  NULL is ignored. */
void TIFFClose(TIFF *tif);

/* ---- Handle accessors -------------------------------------------------- */

const char *TIFFFileName(TIFF *);
/* Stores the pointer without copying; returns the previous one. */
const char *TIFFSetFileName(TIFF *, const char *);
int TIFFFileno(TIFF *);
int TIFFSetFileno(TIFF *, int);
thandle TIFFClientdata(TIFF *);
thandle TIFFSetClientdata(TIFF *, thandle);
int TIFFGetMode(TIFF *);
int TIFFSetMode(TIFF *, int);
int TIFFIsTiled(TIFF *);
int TIFFIsByteSwapped(TIFF *);
int TIFFIsUpSampled(TIFF *);
int TIFFIsMSB2LSB(TIFF *);
int TIFFIsBigEndian(TIFF *);
int TIFFIsBigTIFF(TIFF *);
uint32_t TIFFCurrentRow(TIFF *);
uint32_t TIFFCurrentDirectory(TIFF *);
uint32_t TIFFCurrentStrip(TIFF *);
uint32_t TIFFCurrentTile(TIFF *);
TIFFReadWriteProc TIFFGetReadProc(TIFF *);
TIFFReadWriteProc TIFFGetWriteProc(TIFF *);
TIFFSeekProc TIFFGetSeekProc(TIFF *);
TIFFCloseProc TIFFGetCloseProc(TIFF *);
TIFFSizeProc TIFFGetSizeProc(TIFF *);
TIFFMapFileProc TIFFGetMapFileProc(TIFF *);
TIFFUnmapFileProc TIFFGetUnmapFileProc(TIFF *);

/* ---- Reporting --------------------------------------------------------- */

void TIFFError(const char *module, const char *fmt, ...) QUARVEL_PRINTF(2, 3);
void TIFFErrorExt(thandle, const char *module, const char *fmt, ...) QUARVEL_PRINTF(3, 4);
/* Per-handle handler first (tif may be NULL), then the process-wide ones. */
void TIFFErrorExtR(TIFF *, const char *module, const char *fmt, ...) QUARVEL_PRINTF(3, 4);
void TIFFWarning(const char *module, const char *fmt, ...) QUARVEL_PRINTF(2, 3);
void TIFFWarningExt(thandle, const char *module, const char *fmt, ...) QUARVEL_PRINTF(3, 4);
void TIFFWarningExtR(TIFF *, const char *module, const char *fmt, ...) QUARVEL_PRINTF(3, 4);
/* Each setter stores the handler (NULL means none) and returns the previous one. */
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler);
TIFFErrorHandlerExt TIFFSetErrorHandlerExt(TIFFErrorHandlerExt);
TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler);
TIFFErrorHandlerExt TIFFSetWarningHandlerExt(TIFFErrorHandlerExt);

/* ---- Open options ------------------------------------------------------ */

/* Returns a zeroed record owned by the caller, or NULL when out of memory. */
TIFFOpenOptions *TIFFOpenOptionsAlloc(void);
void TIFFOpenOptionsFree(TIFFOpenOptions *);
/* Largest single allocation for the handle; 0 or negative: no limit. */
void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions *opts, tmsize max_single_mem_alloc);
/* Largest total of live allocations for the handle; 0 or negative: no limit. */
void TIFFOpenOptionsSetMaxCumulatedMemAlloc(TIFFOpenOptions *opts, tmsize max_cumulated_mem_alloc);
/* Non-zero: warn about tags the registry does not know while reading. */
void TIFFOpenOptionsSetWarnAboutUnknownTags(TIFFOpenOptions *opts, int warn_about_unknown_tags);
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions *opts, TIFFErrorHandlerExtR handler,
                                        void *errorhandler_user_data);
void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions *opts, TIFFErrorHandlerExtR handler,
                                          void *warnhandler_user_data);

/* ---- Memory ------------------------------------------------------------ */

/* Plain allocator: size 0 gives NULL.  Blocks are freed with _TIFFfree. */
void *_TIFFmalloc(tmsize s);
void *_TIFFcalloc(tmsize nmemb, tmsize siz);
void *_TIFFrealloc(void *p, tmsize s);
void _TIFFfree(void *p);
void _TIFFmemset(void *p, int v, tmsize c);
void _TIFFmemcpy(void *d, const void *s, tmsize c);
int _TIFFmemcmp(const void *p1, const void *p2, tmsize c);

/* Overflow-checked (re)allocation through the handle's accounting; reports
 * "Failed to allocate memory for <what> ..." and returns NULL on failure. */
void *_TIFFCheckMalloc(TIFF *, tmsize nmemb, tmsize elem_size, const char *what);
void *_TIFFCheckRealloc(TIFF *, void *buffer, tmsize nmemb, tmsize elem_size, const char *what);
/* Products that report "Integer overflow in <where>" and return 0. */
uint32_t _TIFFMultiply32(TIFF *, uint32_t first, uint32_t second, const char *where);
uint64_t _TIFFMultiply64(TIFF *, uint64_t first, uint64_t second, const char *where);
/* Negative gives 0; above 4294967295 or NaN gives 4294967295; else truncated. */
uint32_t _TIFFClampDoubleToUInt32(double);

/* ---- Byte order, bit order, version ------------------------------------ */

void TIFFSwabShort(uint16_t *);
void TIFFSwabLong(uint32_t *);
void TIFFSwabLong8(uint64_t *);
void TIFFSwabFloat(float *);
void TIFFSwabDouble(double *);
void TIFFSwabArrayOfShort(uint16_t *wp, tmsize n);
void TIFFSwabArrayOfTriples(uint8_t *tp, tmsize n);
void TIFFSwabArrayOfLong(uint32_t *lp, tmsize n);
void TIFFSwabArrayOfLong8(uint64_t *lp, tmsize n);
void TIFFSwabArrayOfFloat(float *fp, tmsize n);
void TIFFSwabArrayOfDouble(double *dp, tmsize n);
void TIFFReverseBits(uint8_t *cp, tmsize n);
/* The static bit-reversal table when reversed is non-zero, else the identity. */
const unsigned char *TIFFGetBitRevTable(int reversed);
/* A static banner whose first line is "QUARVEL, Version 4.7.1". */
const char *TIFFGetVersion(void);

/* Bytes in one value of a data type; 0 for unknown types. */
int TIFFDataWidth(TIFFDataType);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUARVEL_H */
