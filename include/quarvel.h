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
/* For lookups: any data type. */
#define TIFF_ANY TIFF_NOTYPE

/* Header constants. */
#define TIFF_VERSION_CLASSIC 42
#define TIFF_VERSION_BIG     43
#define TIFF_BIGENDIAN       0x4d4d
#define TIFF_LITTLEENDIAN    0x4949
#define MDI_LITTLEENDIAN     0x5045

/* FillOrder values. */
#define FILLORDER_MSB2LSB 1
#define FILLORDER_LSB2MSB 2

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
                     TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc, TIFFSeekProc seekproc,
                     TIFFCloseProc closeproc, TIFFSizeProc sizeproc, TIFFMapFileProc mapproc,
                     TIFFUnmapFileProc unmapproc);
TIFF *TIFFClientOpenExt(const char *name, const char *mode, thandle clientdata,
                        TIFFReadWriteProc readproc, TIFFReadWriteProc writeproc,
                        TIFFSeekProc seekproc, TIFFCloseProc closeproc, TIFFSizeProc sizeproc,
                        TIFFMapFileProc mapproc, TIFFUnmapFileProc unmapproc,
                        TIFFOpenOptions *opts);
/* Flushes a writable handle and frees it without calling the close procedure. */
void TIFFCleanup(TIFF *tif);
/* TIFFCleanup, then the close procedure.  NULL is ignored. */
void TIFFClose(TIFF *tif);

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

/* ---- Tag numbers and value constants ---------------------------------- */

/* A list of tag definitions: one of the library's static tables, or one that
 * an application merged. */
typedef struct TIFFFieldTable TIFFFieldTable;

/* The static tables of EXIF and GPS directories, for the custom-directory
 * functions.  Never NULL; the tables belong to the library and must not be
 * modified. */
const TIFFFieldTable *_TIFFGetExifFields(void);
const TIFFFieldTable *_TIFFGetGpsFields(void);

/* Tags of image directories: TIFFTAG_ and the tag's name in upper case (a
 * space becomes '_'); where applications written for this family of
 * interfaces spell a tag differently, that spelling follows the name. */
#define TIFFTAG_SUBFILETYPE                         254
#define TIFFTAG_OLDSUBFILETYPE                      255
#define TIFFTAG_OSUBFILETYPE                        255
#define TIFFTAG_IMAGEWIDTH                          256
#define TIFFTAG_IMAGELENGTH                         257
#define TIFFTAG_BITSPERSAMPLE                       258
#define TIFFTAG_COMPRESSION                         259
#define TIFFTAG_PHOTOMETRICINTERPRETATION           262
#define TIFFTAG_PHOTOMETRIC                         262
#define TIFFTAG_THRESHHOLDING                       263
#define TIFFTAG_CELLWIDTH                           264
#define TIFFTAG_CELLLENGTH                          265
#define TIFFTAG_FILLORDER                           266
#define TIFFTAG_DOCUMENTNAME                        269
#define TIFFTAG_IMAGEDESCRIPTION                    270
#define TIFFTAG_MAKE                                271
#define TIFFTAG_MODEL                               272
#define TIFFTAG_STRIPOFFSETS                        273
#define TIFFTAG_ORIENTATION                         274
#define TIFFTAG_SAMPLESPERPIXEL                     277
#define TIFFTAG_ROWSPERSTRIP                        278
#define TIFFTAG_STRIPBYTECOUNTS                     279
#define TIFFTAG_MINSAMPLEVALUE                      280
#define TIFFTAG_MAXSAMPLEVALUE                      281
#define TIFFTAG_XRESOLUTION                         282
#define TIFFTAG_YRESOLUTION                         283
#define TIFFTAG_PLANARCONFIGURATION                 284
#define TIFFTAG_PLANARCONFIG                        284
#define TIFFTAG_PAGENAME                            285
#define TIFFTAG_XPOSITION                           286
#define TIFFTAG_YPOSITION                           287
#define TIFFTAG_FREEOFFSETS                         288
#define TIFFTAG_FREEBYTECOUNTS                      289
#define TIFFTAG_GRAYRESPONSEUNIT                    290
#define TIFFTAG_GRAYRESPONSECURVE                   291
#define TIFFTAG_RESOLUTIONUNIT                      296
#define TIFFTAG_PAGENUMBER                          297
#define TIFFTAG_COLORRESPONSEUNIT                   300
#define TIFFTAG_TRANSFERFUNCTION                    301
#define TIFFTAG_SOFTWARE                            305
#define TIFFTAG_DATETIME                            306
#define TIFFTAG_ARTIST                              315
#define TIFFTAG_HOSTCOMPUTER                        316
#define TIFFTAG_WHITEPOINT                          318
#define TIFFTAG_PRIMARYCHROMATICITIES               319
#define TIFFTAG_COLORMAP                            320
#define TIFFTAG_HALFTONEHINTS                       321
#define TIFFTAG_TILEWIDTH                           322
#define TIFFTAG_TILELENGTH                          323
#define TIFFTAG_TILEOFFSETS                         324
#define TIFFTAG_TILEBYTECOUNTS                      325
#define TIFFTAG_SUBIFD                              330
#define TIFFTAG_INKSET                              332
#define TIFFTAG_INKNAMES                            333
#define TIFFTAG_NUMBEROFINKS                        334
#define TIFFTAG_DOTRANGE                            336
#define TIFFTAG_TARGETPRINTER                       337
#define TIFFTAG_EXTRASAMPLES                        338
#define TIFFTAG_SAMPLEFORMAT                        339
#define TIFFTAG_SMINSAMPLEVALUE                     340
#define TIFFTAG_SMAXSAMPLEVALUE                     341
#define TIFFTAG_CLIPPATH                            343
#define TIFFTAG_XCLIPPATHUNITS                      344
#define TIFFTAG_YCLIPPATHUNITS                      345
#define TIFFTAG_YCBCRCOEFFICIENTS                   529
#define TIFFTAG_YCBCRSUBSAMPLING                    530
#define TIFFTAG_YCBCRPOSITIONING                    531
#define TIFFTAG_REFERENCEBLACKWHITE                 532
#define TIFFTAG_XMLPACKET                           700
#define TIFFTAG_MATTEING                            32995
#define TIFFTAG_DATATYPE                            32996
#define TIFFTAG_IMAGEDEPTH                          32997
#define TIFFTAG_TILEDEPTH                           32998
#define TIFFTAG_IMAGEFULLWIDTH                      33300
#define TIFFTAG_PIXAR_IMAGEFULLWIDTH                33300
#define TIFFTAG_IMAGEFULLLENGTH                     33301
#define TIFFTAG_PIXAR_IMAGEFULLLENGTH               33301
#define TIFFTAG_TEXTUREFORMAT                       33302
#define TIFFTAG_PIXAR_TEXTUREFORMAT                 33302
#define TIFFTAG_TEXTUREWRAPMODES                    33303
#define TIFFTAG_PIXAR_WRAPMODES                     33303
#define TIFFTAG_FIELDOFVIEWCOTANGENT                33304
#define TIFFTAG_PIXAR_FOVCOT                        33304
#define TIFFTAG_MATRIXWORLDTOSCREEN                 33305
#define TIFFTAG_PIXAR_MATRIX_WORLDTOSCREEN          33305
#define TIFFTAG_MATRIXWORLDTOCAMERA                 33306
#define TIFFTAG_PIXAR_MATRIX_WORLDTOCAMERA          33306
#define TIFFTAG_COPYRIGHT                           33432
#define TIFFTAG_RICHTIFFIPTC                        33723
#define TIFFTAG_PHOTOSHOP                           34377
#define TIFFTAG_EXIFIFDOFFSET                       34665
#define TIFFTAG_EXIFIFD                             34665
#define TIFFTAG_ICC_PROFILE                         34675
#define TIFFTAG_ICCPROFILE                          34675
#define TIFFTAG_GPSIFDOFFSET                        34853
#define TIFFTAG_GPSIFD                              34853
#define TIFFTAG_FAXRECVPARAMS                       34908
#define TIFFTAG_FAXSUBADDRESS                       34909
#define TIFFTAG_FAXRECVTIME                         34910
#define TIFFTAG_FAXDCS                              34911
#define TIFFTAG_STONITS                             37439
#define TIFFTAG_ADOBE_PHOTOSHOP_DOCUMENT_DATA_BLOCK 37724
#define TIFFTAG_IMAGESOURCEDATA                     37724
#define TIFFTAG_INTEROPERABILITYIFDOFFSET           40965
#define TIFFTAG_INTEROPERABILITYIFD                 40965
#define TIFFTAG_DNGVERSION                          50706
#define TIFFTAG_DNGBACKWARDVERSION                  50707
#define TIFFTAG_UNIQUECAMERAMODEL                   50708
#define TIFFTAG_LOCALIZEDCAMERAMODEL                50709
#define TIFFTAG_CFAPLANECOLOR                       50710
#define TIFFTAG_CFALAYOUT                           50711
#define TIFFTAG_LINEARIZATIONTABLE                  50712
#define TIFFTAG_BLACKLEVELREPEATDIM                 50713
#define TIFFTAG_BLACKLEVEL                          50714
#define TIFFTAG_BLACKLEVELDELTAH                    50715
#define TIFFTAG_BLACKLEVELDELTAV                    50716
#define TIFFTAG_WHITELEVEL                          50717
#define TIFFTAG_DEFAULTSCALE                        50718
#define TIFFTAG_BESTQUALITYSCALE                    50780
#define TIFFTAG_DEFAULTCROPORIGIN                   50719
#define TIFFTAG_DEFAULTCROPSIZE                     50720
#define TIFFTAG_COLORMATRIX1                        50721
#define TIFFTAG_COLORMATRIX2                        50722
#define TIFFTAG_CAMERACALIBRATION1                  50723
#define TIFFTAG_CAMERACALIBRATION2                  50724
#define TIFFTAG_REDUCTIONMATRIX1                    50725
#define TIFFTAG_REDUCTIONMATRIX2                    50726
#define TIFFTAG_ANALOGBALANCE                       50727
#define TIFFTAG_ASSHOTNEUTRAL                       50728
#define TIFFTAG_ASSHOTWHITEXY                       50729
#define TIFFTAG_BASELINEEXPOSURE                    50730
#define TIFFTAG_BASELINENOISE                       50731
#define TIFFTAG_BASELINESHARPNESS                   50732
#define TIFFTAG_BAYERGREENSPLIT                     50733
#define TIFFTAG_LINEARRESPONSELIMIT                 50734
#define TIFFTAG_CAMERASERIALNUMBER                  50735
#define TIFFTAG_LENSINFO                            50736
#define TIFFTAG_CHROMABLURRADIUS                    50737
#define TIFFTAG_ANTIALIASSTRENGTH                   50738
#define TIFFTAG_SHADOWSCALE                         50739
#define TIFFTAG_DNGPRIVATEDATA                      50740
#define TIFFTAG_MAKERNOTESAFETY                     50741
#define TIFFTAG_CALIBRATIONILLUMINANT1              50778
#define TIFFTAG_CALIBRATIONILLUMINANT2              50779
#define TIFFTAG_RAWDATAUNIQUEID                     50781
#define TIFFTAG_ORIGINALRAWFILENAME                 50827
#define TIFFTAG_ORIGINALRAWFILEDATA                 50828
#define TIFFTAG_ACTIVEAREA                          50829
#define TIFFTAG_MASKEDAREAS                         50830
#define TIFFTAG_ASSHOTICCPROFILE                    50831
#define TIFFTAG_ASSHOTPREPROFILEMATRIX              50832
#define TIFFTAG_CURRENTICCPROFILE                   50833
#define TIFFTAG_CURRENTPREPROFILEMATRIX             50834
#define TIFFTAG_PERSAMPLE                           65563
#define TIFFTAG_EP_CFAREPEATPATTERNDIM              33421
#define TIFFTAG_CFAREPEATPATTERNDIM                 33421
#define TIFFTAG_EP_CFAPATTERN                       33422
#define TIFFTAG_CFAPATTERN                          33422
#define TIFFTAG_INDEXED                             346
#define TIFFTAG_GLOBALPARAMETERSIFD                 400
#define TIFFTAG_PROFILETYPE                         401
#define TIFFTAG_FAXPROFILE                          402
#define TIFFTAG_CODINGMETHODS                       403
#define TIFFTAG_VERSIONYEAR                         404
#define TIFFTAG_MODENUMBER                          405
#define TIFFTAG_DECODE                              433
#define TIFFTAG_IMAGEBASECOLOR                      434
#define TIFFTAG_T82OPTIONS                          435
#define TIFFTAG_STRIPROWCOUNTS                      559
#define TIFFTAG_IMAGELAYER                          34732

/* Tags stored in files that the codecs define for their compression schemes. */
#define TIFFTAG_GROUP3OPTIONS          292
#define TIFFTAG_T4OPTIONS              292
#define TIFFTAG_GROUP4OPTIONS          293
#define TIFFTAG_T6OPTIONS              293
#define TIFFTAG_PREDICTOR              317
#define TIFFTAG_BADFAXLINES            326
#define TIFFTAG_CLEANFAXDATA           327
#define TIFFTAG_CONSECUTIVEBADFAXLINES 328
#define TIFFTAG_JPEGTABLES             347
#define TIFFTAG_JPEGPROC               512
#define TIFFTAG_JPEGIFOFFSET           513
#define TIFFTAG_JPEGIFBYTECOUNT        514
#define TIFFTAG_JPEGRESTARTINTERVAL    515
#define TIFFTAG_JPEGQTABLES            519
#define TIFFTAG_JPEGDCTABLES           520
#define TIFFTAG_JPEGACTABLES           521
#define TIFFTAG_LERC_PARAMETERS        50674

/* Pseudo-tags of the Deflate, LZMA and ZSTD codecs (never stored in files). */
#define TIFFTAG_ZIPQUALITY          65557 /* int: -1 (zlib default), 0..12 */
#define TIFFTAG_LZMAPRESET          65562 /* int: LZMA2 preset, default 6 */
#define TIFFTAG_ZSTD_LEVEL          65564 /* int: 1..max, default 9 */
#define TIFFTAG_DEFLATE_SUBCODEC    65570 /* int: DEFLATE_SUBCODEC_* */
#define DEFLATE_SUBCODEC_ZLIB       0
#define DEFLATE_SUBCODEC_LIBDEFLATE 1

/* Pseudo-tags of the fax codecs (compression 2, 3, 4, 32771). */
#define TIFFTAG_FAXMODE      65536  /* int: FAXMODE_* bits */
#define TIFFTAG_FAXFILLFUNC  65540  /* TIFFFaxFillFunc: paints one decoded row */
#define FAXMODE_NO_RTC       0x0001 /* no return-to-control at the end */
#define FAXMODE_NO_EOL       0x0002 /* rows without EOL codes */
#define FAXMODE_BYTE_ALIGNED 0x0004 /* rows start on a byte boundary */
#define FAXMODE_WORD_ALIGNED 0x0008 /* rows start on a 16-bit boundary */
/* Receives each decoded row as run lengths (white, black, white ...) from
 * runs up to erun, for a row of width pixels in buf.  The list may hold an
 * odd number of runs; one more entry after erun may be written. */
typedef void (*TIFFFaxFillFunc)(unsigned char *buf, uint32_t *runs, uint32_t *erun, uint32_t width);

/* Pseudo-tags of the JPEG codec (never stored in files). */
#define TIFFTAG_JPEGQUALITY    65537  /* int: 0..100, default 75 */
#define TIFFTAG_JPEGCOLORMODE  65538  /* int: JPEGCOLORMODE_* */
#define JPEGCOLORMODE_RAW      0      /* YCbCr as stored, subsampled */
#define JPEGCOLORMODE_RGB      1      /* YCbCr converted to and from RGB */
#define TIFFTAG_JPEGTABLESMODE 65539  /* int: JPEGTABLESMODE_* bits */
#define JPEGTABLESMODE_QUANT   0x0001 /* quantisation tables in JPEGTables */
#define JPEGTABLESMODE_HUFF    0x0002 /* Huffman tables in JPEGTables */

/* Pseudo-tags of the WebP codec (never stored in files). */
#define TIFFTAG_WEBP_LEVEL          65568 /* int: lossy quality 1..100, default 75 */
#define TIFFTAG_WEBP_LOSSLESS       65569 /* int: 0 lossy (default), else lossless */
#define TIFFTAG_WEBP_LOSSLESS_EXACT 65571 /* int: keep RGB under transparent alpha, default 1 */

/* Tags of EXIF directories. */
#define EXIFTAG_EXPOSURETIME                        33434
#define EXIFTAG_FNUMBER                             33437
#define EXIFTAG_EXPOSUREPROGRAM                     34850
#define EXIFTAG_SPECTRALSENSITIVITY                 34852
#define EXIFTAG_ISOSPEEDRATINGS                     34855
#define EXIFTAG_OPTOELECTRICCONVERSIONFACTOR        34856
#define EXIFTAG_OECF                                34856
#define EXIFTAG_SENSITIVITYTYPE                     34864
#define EXIFTAG_STANDARDOUTPUTSENSITIVITY           34865
#define EXIFTAG_RECOMMENDEDEXPOSUREINDEX            34866
#define EXIFTAG_ISOSPEED                            34867
#define EXIFTAG_ISOSPEEDLATITUDEYYY                 34868
#define EXIFTAG_ISOSPEEDLATITUDEZZZ                 34869
#define EXIFTAG_EXIFVERSION                         36864
#define EXIFTAG_DATETIMEORIGINAL                    36867
#define EXIFTAG_DATETIMEDIGITIZED                   36868
#define EXIFTAG_OFFSETTIME                          36880
#define EXIFTAG_OFFSETTIMEORIGINAL                  36881
#define EXIFTAG_OFFSETTIMEDIGITIZED                 36882
#define EXIFTAG_COMPONENTSCONFIGURATION             37121
#define EXIFTAG_COMPRESSEDBITSPERPIXEL              37122
#define EXIFTAG_SHUTTERSPEEDVALUE                   37377
#define EXIFTAG_APERTUREVALUE                       37378
#define EXIFTAG_BRIGHTNESSVALUE                     37379
#define EXIFTAG_EXPOSUREBIASVALUE                   37380
#define EXIFTAG_MAXAPERTUREVALUE                    37381
#define EXIFTAG_SUBJECTDISTANCE                     37382
#define EXIFTAG_METERINGMODE                        37383
#define EXIFTAG_LIGHTSOURCE                         37384
#define EXIFTAG_FLASH                               37385
#define EXIFTAG_FOCALLENGTH                         37386
#define EXIFTAG_SUBJECTAREA                         37396
#define EXIFTAG_MAKERNOTE                           37500
#define EXIFTAG_USERCOMMENT                         37510
#define EXIFTAG_SUBSECTIME                          37520
#define EXIFTAG_SUBSECTIMEORIGINAL                  37521
#define EXIFTAG_SUBSECTIMEDIGITIZED                 37522
#define EXIFTAG_TEMPERATURE                         37888
#define EXIFTAG_HUMIDITY                            37889
#define EXIFTAG_PRESSURE                            37890
#define EXIFTAG_WATERDEPTH                          37891
#define EXIFTAG_ACCELERATION                        37892
#define EXIFTAG_CAMERAELEVATIONANGLE                37893
#define EXIFTAG_FLASHPIXVERSION                     40960
#define EXIFTAG_COLORSPACE                          40961
#define EXIFTAG_PIXELXDIMENSION                     40962
#define EXIFTAG_PIXELYDIMENSION                     40963
#define EXIFTAG_RELATEDSOUNDFILE                    40964
#define EXIFTAG_FLASHENERGY                         41483
#define EXIFTAG_SPATIALFREQUENCYRESPONSE            41484
#define EXIFTAG_FOCALPLANEXRESOLUTION               41486
#define EXIFTAG_FOCALPLANEYRESOLUTION               41487
#define EXIFTAG_FOCALPLANERESOLUTIONUNIT            41488
#define EXIFTAG_SUBJECTLOCATION                     41492
#define EXIFTAG_EXPOSUREINDEX                       41493
#define EXIFTAG_SENSINGMETHOD                       41495
#define EXIFTAG_FILESOURCE                          41728
#define EXIFTAG_SCENETYPE                           41729
#define EXIFTAG_CFAPATTERN                          41730
#define EXIFTAG_CUSTOMRENDERED                      41985
#define EXIFTAG_EXPOSUREMODE                        41986
#define EXIFTAG_WHITEBALANCE                        41987
#define EXIFTAG_DIGITALZOOMRATIO                    41988
#define EXIFTAG_FOCALLENGTHIN35MMFILM               41989
#define EXIFTAG_SCENECAPTURETYPE                    41990
#define EXIFTAG_GAINCONTROL                         41991
#define EXIFTAG_CONTRAST                            41992
#define EXIFTAG_SATURATION                          41993
#define EXIFTAG_SHARPNESS                           41994
#define EXIFTAG_DEVICESETTINGDESCRIPTION            41995
#define EXIFTAG_SUBJECTDISTANCERANGE                41996
#define EXIFTAG_IMAGEUNIQUEID                       42016
#define EXIFTAG_CAMERAOWNERNAME                     42032
#define EXIFTAG_BODYSERIALNUMBER                    42033
#define EXIFTAG_LENSSPECIFICATION                   42034
#define EXIFTAG_LENSMAKE                            42035
#define EXIFTAG_LENSMODEL                           42036
#define EXIFTAG_LENSSERIALNUMBER                    42037
#define EXIFTAG_GAMMA                               42240
#define EXIFTAG_COMPOSITEIMAGE                      42080
#define EXIFTAG_SOURCEIMAGENUMBEROFCOMPOSITEIMAGE   42081
#define EXIFTAG_SOURCEEXPOSURETIMESOFCOMPOSITEIMAGE 42082

/* Tags of GPS directories. */
#define GPSTAG_VERSIONID                  0
#define GPSTAG_LATITUDEREF                1
#define GPSTAG_LATITUDE                   2
#define GPSTAG_LONGITUDEREF               3
#define GPSTAG_LONGITUDE                  4
#define GPSTAG_ALTITUDEREF                5
#define GPSTAG_ALTITUDE                   6
#define GPSTAG_TIMESTAMP                  7
#define GPSTAG_SATELLITES                 8
#define GPSTAG_STATUS                     9
#define GPSTAG_MEASUREMODE                10
#define GPSTAG_DOP                        11
#define GPSTAG_SPEEDREF                   12
#define GPSTAG_SPEED                      13
#define GPSTAG_TRACKREF                   14
#define GPSTAG_TRACK                      15
#define GPSTAG_IMGDIRECTIONREF            16
#define GPSTAG_IMGDIRECTION               17
#define GPSTAG_MAPDATUM                   18
#define GPSTAG_DESTLATITUDEREF            19
#define GPSTAG_DESTLATITUDE               20
#define GPSTAG_DESTLONGITUDEREF           21
#define GPSTAG_DESTLONGITUDE              22
#define GPSTAG_DESTBEARINGREF             23
#define GPSTAG_DESTBEARING                24
#define GPSTAG_DESTDISTANCEREF            25
#define GPSTAG_DESTDISTANCE               26
#define GPSTAG_PROCESSINGMETHOD           27
#define GPSTAG_AREAINFORMATION            28
#define GPSTAG_DATESTAMP                  29
#define GPSTAG_DIFFERENTIAL               30
#define GPSTAG_HORIZONTALPOSITIONINGERROR 31
#define GPSTAG_GPSHPOSITIONINGERROR       31

/* SubfileType bits. */
#define FILETYPE_REDUCEDIMAGE 0x1
#define FILETYPE_PAGE         0x2
#define FILETYPE_MASK         0x4

/* OldSubfileType values. */
#define OFILETYPE_IMAGE        1
#define OFILETYPE_REDUCEDIMAGE 2
#define OFILETYPE_PAGE         3

/* Compression values. */
#define COMPRESSION_NONE          1
#define COMPRESSION_CCITTRLE      2
#define COMPRESSION_CCITTFAX3     3
#define COMPRESSION_CCITT_T4      3
#define COMPRESSION_CCITTFAX4     4
#define COMPRESSION_CCITT_T6      4
#define COMPRESSION_LZW           5
#define COMPRESSION_OJPEG         6
#define COMPRESSION_JPEG          7
#define COMPRESSION_ADOBE_DEFLATE 8
#define COMPRESSION_T85           9
#define COMPRESSION_T43           10
#define COMPRESSION_NEXT          32766
#define COMPRESSION_CCITTRLEW     32771
#define COMPRESSION_PACKBITS      32773
#define COMPRESSION_THUNDERSCAN   32809
#define COMPRESSION_IT8CTPAD      32895
#define COMPRESSION_IT8LW         32896
#define COMPRESSION_IT8MP         32897
#define COMPRESSION_IT8BL         32898
#define COMPRESSION_PIXARFILM     32908
#define COMPRESSION_PIXARLOG      32909
#define COMPRESSION_DEFLATE       32946
#define COMPRESSION_DCS           32947
#define COMPRESSION_JBIG          34661
#define COMPRESSION_SGILOG        34676
#define COMPRESSION_SGILOG24      34677
#define COMPRESSION_JP2000        34712
#define COMPRESSION_LERC          34887
#define COMPRESSION_LZMA          34925
#define COMPRESSION_ZSTD          50000
#define COMPRESSION_WEBP          50001
#define COMPRESSION_JXL           50002

/* PhotometricInterpretation values. */
#define PHOTOMETRIC_MINISWHITE 0
#define PHOTOMETRIC_MINISBLACK 1
#define PHOTOMETRIC_RGB        2
#define PHOTOMETRIC_PALETTE    3
#define PHOTOMETRIC_MASK       4
#define PHOTOMETRIC_SEPARATED  5
#define PHOTOMETRIC_YCBCR      6
#define PHOTOMETRIC_CIELAB     8
#define PHOTOMETRIC_ICCLAB     9
#define PHOTOMETRIC_ITULAB     10
#define PHOTOMETRIC_CFA        32803
#define PHOTOMETRIC_LOGL       32844
#define PHOTOMETRIC_LOGLUV     32845
#define PHOTOMETRIC_LINEARRAW  34892

/* Threshholding values. */
#define THRESHHOLD_BILEVEL      1
#define THRESHHOLD_HALFTONE     2
#define THRESHHOLD_ERRORDIFFUSE 3

/* Orientation values: where row 0 and column 0 lie. */
#define ORIENTATION_TOPLEFT  1
#define ORIENTATION_TOPRIGHT 2
#define ORIENTATION_BOTRIGHT 3
#define ORIENTATION_BOTLEFT  4
#define ORIENTATION_LEFTTOP  5
#define ORIENTATION_RIGHTTOP 6
#define ORIENTATION_RIGHTBOT 7
#define ORIENTATION_LEFTBOT  8

/* PlanarConfiguration values. */
#define PLANARCONFIG_CONTIG   1
#define PLANARCONFIG_SEPARATE 2

/* GrayResponseUnit values: the curve's unit is 10^-n. */
#define GRAYRESPONSEUNIT_10S     1
#define GRAYRESPONSEUNIT_100S    2
#define GRAYRESPONSEUNIT_1000S   3
#define GRAYRESPONSEUNIT_10000S  4
#define GRAYRESPONSEUNIT_100000S 5

/* ColorResponseUnit values. */
#define COLORRESPONSEUNIT_10S     1
#define COLORRESPONSEUNIT_100S    2
#define COLORRESPONSEUNIT_1000S   3
#define COLORRESPONSEUNIT_10000S  4
#define COLORRESPONSEUNIT_100000S 5

/* Group3Options bits. */
#define GROUP3OPT_2DENCODING   0x1
#define GROUP3OPT_UNCOMPRESSED 0x2
#define GROUP3OPT_FILLBITS     0x4

/* Group4Options bits. */
#define GROUP4OPT_UNCOMPRESSED 0x2

/* ResolutionUnit values. */
#define RESUNIT_NONE       1
#define RESUNIT_INCH       2
#define RESUNIT_CENTIMETER 3

/* Predictor values. */
#define PREDICTOR_NONE          1
#define PREDICTOR_HORIZONTAL    2
#define PREDICTOR_FLOATINGPOINT 3

/* CleanFaxData values. */
#define CLEANFAXDATA_CLEAN       0
#define CLEANFAXDATA_REGENERATED 1
#define CLEANFAXDATA_UNCLEAN     2

/* InkSet values. */
#define INKSET_CMYK     1
#define INKSET_MULTIINK 2

/* ExtraSamples values. */
#define EXTRASAMPLE_UNSPECIFIED 0
#define EXTRASAMPLE_ASSOCALPHA  1
#define EXTRASAMPLE_UNASSALPHA  2

/* SampleFormat values. */
#define SAMPLEFORMAT_UINT          1
#define SAMPLEFORMAT_INT           2
#define SAMPLEFORMAT_IEEEFP        3
#define SAMPLEFORMAT_VOID          4
#define SAMPLEFORMAT_COMPLEXINT    5
#define SAMPLEFORMAT_COMPLEXIEEEFP 6

/* YCbCrPositioning values. */
#define YCBCRPOSITION_CENTERED 1
#define YCBCRPOSITION_COSITED  2

/* ---- Tag registry and tag access --------------------------------------- */

/* One tag definition of a handle's registry; read it with the TIFFField...
 * accessors.  Definitions belong to the library or to the table they came
 * from. */
typedef struct TIFFField TIFFField;

/* Special read and write counts of a definition. */
enum {
    TIFF_COUNT_VARIABLE = -1,   /* any number; a 16-bit count is passed */
    TIFF_COUNT_PER_SAMPLE = -2, /* one value per sample */
    TIFF_COUNT_VARIABLE32 = -3  /* any number; a 32-bit count is passed */
};
/* Field bit of tags kept in the directory's list of custom values. */
enum { FIELD_CUSTOM = 65 };

/* An application's tag description for TIFFMergeFieldInfo. */
typedef struct TIFFFieldInfo {
    uint32_t field_tag;
    int16_t field_readcount;  /* count, or one of the special counts */
    int16_t field_writecount; /* count, or one of the special counts */
    TIFFDataType field_type;
    uint16_t field_bit;       /* FIELD_CUSTOM for application tags */
    uint8_t field_oktochange; /* 1: may change after image data was written */
    uint8_t field_passcount;  /* 1: a count precedes the values */
    char *field_name;         /* kept, not copied; NULL means "" */
} TIFFFieldInfo;

/* The procedures behind TIFFVSetField, TIFFVGetField and the codec part of
 * TIFFPrintDirectory.  A codec or application that replaces one keeps the
 * previous procedure and passes every tag it does not handle on to it. */
typedef int (*TIFFVSetMethod)(TIFF *, uint32_t tag, va_list ap);
typedef int (*TIFFVGetMethod)(TIFF *, uint32_t tag, va_list ap);
typedef void (*TIFFPrintMethod)(TIFF *, FILE *, long flags);
typedef struct TIFFTagMethods {
    TIFFVSetMethod vsetfield;
    TIFFVGetMethod vgetfield;
    TIFFPrintMethod printdir;
} TIFFTagMethods;

/* The definition of tag with data type type (any type when type is 0), or
 * NULL. */
const TIFFField *TIFFFindField(TIFF *, uint32_t tag, TIFFDataType type);
/* The definition of tag (any type); NULL after a warning when unknown. */
const TIFFField *TIFFFieldWithTag(TIFF *, uint32_t tag);
/* The first definition named name; NULL after a warning when unknown. */
const TIFFField *TIFFFieldWithName(TIFF *, const char *name);

/* Members of a definition; 0 (NULL for the name) for a NULL definition. */
uint32_t TIFFFieldTag(const TIFFField *);
const char *TIFFFieldName(const TIFFField *);
TIFFDataType TIFFFieldDataType(const TIFFField *);
int TIFFFieldPassCount(const TIFFField *);
int TIFFFieldReadCount(const TIFFField *);
int TIFFFieldWriteCount(const TIFFField *);
/* 1 for a definition made for a tag that nobody declared, else 0. */
int TIFFFieldIsAnonymous(const TIFFField *);
/* Bytes of one value as TIFFGetField hands it out for a custom tag; 0 for
 * NULL or when the tag has no generic passing. */
int TIFFFieldSetGetSize(const TIFFField *);
/* Bytes of the count argument that precedes the values (0, 2 or 4); 0 for
 * NULL. */
int TIFFFieldSetGetCountSize(const TIFFField *);

/* Adds n application tag definitions to the handle's registry until the
 * directory is next reset (call it from a tag extender to keep them).  Tags
 * already known keep their definition.  0, or -1 after reporting. */
int TIFFMergeFieldInfo(TIFF *, const TIFFFieldInfo info[], uint32_t n);

/* Sets a tag of the current directory.  Values follow the tag: 8- and
 * 16-bit values as int, 32-bit as uint32_t, 64-bit as uint64_t, floating
 * values as double, arrays as pointers (copied).  1, or 0 after reporting. */
int TIFFSetField(TIFF *, uint32_t tag, ...);
int TIFFVSetField(TIFF *, uint32_t tag, va_list ap);
/* Gets a tag of the current directory through pointers to variables of the
 * tag's type; 1 when delivered, 0 when the tag is not set.  Array pointers
 * point into the directory and stay valid until the tag is set again or the
 * directory is freed. */
int TIFFGetField(TIFF *, uint32_t tag, ...);
int TIFFVGetField(TIFF *, uint32_t tag, va_list ap);
/* Marks a tag as not set (a custom value is freed); 1, or 0 for a tag the
 * registry does not know. */
int TIFFUnsetField(TIFF *, uint32_t tag);

/* Number of custom values in the current directory. */
int TIFFGetTagListCount(TIFF *);
/* Tag of the custom value at index; 0xFFFFFFFF when index is out of range. */
uint32_t TIFFGetTagListEntry(TIFF *, int index);
/* The handle's tag procedures, for codecs and applications to extend. */
TIFFTagMethods *TIFFAccessTagMethods(TIFF *);

/* Releases everything the current directory owns, codec state included. */
void TIFFFreeDirectory(TIFF *);
/* Replaces the current directory with a new, empty image directory in
 * memory; returns 0. */
int TIFFCreateDirectory(TIFF *);
/* Replaces the current directory with a new, empty directory whose tags are
 * those of table (for instance _TIFFGetExifFields()); returns 0. */
int TIFFCreateCustomDirectory(TIFF *, const TIFFFieldTable *table);
/* TIFFCreateCustomDirectory with the EXIF or the GPS table; return 0. */
int TIFFCreateEXIFDirectory(TIFF *);
int TIFFCreateGPSDirectory(TIFF *);

/* ---- Tag defaults, tag extender, client information -------------------- */

/* As TIFFGetField, but an unset tag yields the default the TIFF rules imply
 * (1 when a value was delivered, 0 otherwise). */
int TIFFGetFieldDefaulted(TIFF *, uint32_t tag, ...);
int TIFFVGetFieldDefaulted(TIFF *, uint32_t tag, va_list ap);

/* Called on every reset of a directory to defaults, so an application can
 * merge its own tags; an extender should call the one it replaced. */
typedef void (*TIFFExtendProc)(TIFF *);
/* Installs the extender and returns the previous one (NULL the first time). */
TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc extender);

/* Named pointers an application hangs on a handle; the library never frees
 * the data.  Get returns NULL for a name never set. */
void *TIFFGetClientInfo(TIFF *, const char *name);
void TIFFSetClientInfo(TIFF *, void *data, const char *name);

/* ---- Reading directories ---- */

/* Reads the next directory of the chain (the first one after opening) into
 * the current directory, repairing common faults with warnings.  1 when the
 * directory is ready for data access; 0 at the end of the chain (no message)
 * or after reporting a failure. */
int TIFFReadDirectory(TIFF *);
/* Reads the directory at diroff, which holds no image but the tags of table
 * (EXIF, GPS or an application's own): it replaces the current directory and
 * tag registry.  The chain position is kept; TIFFSetDirectory returns to an
 * image directory.  1, or 0 after reporting. */
int TIFFReadCustomDirectory(TIFF *, uint64_t diroff, const TIFFFieldTable *table);
/* TIFFReadCustomDirectory with the EXIF or the GPS table. */
int TIFFReadEXIFDirectory(TIFF *, uint64_t diroff);
int TIFFReadGPSDirectory(TIFF *, uint64_t diroff);

/* ---- Directory chain and strip/tile arrays ---- */

/* Number of directories in the main chain; a looping or broken chain counts
 * the directories met before the fault. */
uint32_t TIFFNumberOfDirectories(TIFF *);
/* Makes directory dirn (0 for the first) of the main chain current; 1 or 0. */
int TIFFSetDirectory(TIFF *, uint32_t dirn);
/* Makes the directory at diroff current (a SubIFD or another directory off
 * the main chain); 0 turns the current directory into a fresh one and
 * returns 0. */
int TIFFSetSubDirectory(TIFF *, uint64_t diroff);
/* File offset of the current directory (0 when it is not on disk). */
uint64_t TIFFCurrentDirOffset(TIFF *);
/* 1 when the current directory is the last of its chain. */
int TIFFLastDirectory(TIFF *);
/* Removes directory dirn, counted from 1, from the main chain by rewriting
 * the link that points at it; the handle is then left ready for appending.
 * 1 or 0. */
int TIFFUnlinkDirectory(TIFF *, uint32_t dirn);

/* Offset and byte count of a strip or tile of the current directory, 0 when
 * unavailable; the WithErr forms also set *err (may be NULL) to 1 then,
 * else 0. */
uint64_t TIFFGetStrileOffset(TIFF *, uint32_t strile);
uint64_t TIFFGetStrileByteCount(TIFF *, uint32_t strile);
uint64_t TIFFGetStrileOffsetWithErr(TIFF *, uint32_t strile, int *err);
uint64_t TIFFGetStrileByteCountWithErr(TIFF *, uint32_t strile, int *err);

/* ---- Writing directories ---- */

/* Finishes the image data of the current directory, writes the directory at
 * the end of the file (or over its old place when it still fits), links it
 * into the chain and starts a fresh directory; 1 or 0. */
int TIFFWriteDirectory(TIFF *);
/* Writes the current directory while its image is still being written; the
 * directory stays current.  1 or 0. */
int TIFFCheckpointDirectory(TIFF *);
/* Writes the current directory, which is already in the file, anew at the
 * end of the file and relinks the chain to it; 1 or 0. */
int TIFFRewriteDirectory(TIFF *);
/* Before the first write of the directory: write placeholder entries for the
 * strip or tile arrays, to be filled by TIFFForceStrileArrayWriting.  1 or 0. */
int TIFFDeferStrileArrayWriting(TIFF *);
/* Fills the placeholder strip or tile array entries of a directory written
 * with deferred arrays, once its image data is complete; 1 or 0. */
int TIFFForceStrileArrayWriting(TIFF *);
/* Overwrites the values of entry `tag` of the current directory in the file
 * with count values of type in_datatype; 1 or 0. */
int _TIFFRewriteField(TIFF *, uint16_t tag, TIFFDataType in_datatype, tmsize count, void *data);
/* Writes the current custom directory (TIFFCreateCustomDirectory ...) at the
 * end of the file, or over its old place when it still fits, without linking
 * it anywhere; *pdiroff (may be NULL) receives its offset, for the caller to
 * store in an image directory's tag.  The directory stays current.  1 or 0
 * (also for a file opened read-only). */
int TIFFWriteCustomDirectory(TIFF *, uint64_t *pdiroff);

/* ---- Strip and tile geometry ------------------------------------------- */

/* All sizes are computed from the current directory.  The ...64 forms return
 * 0 after reporting on overflow or invalid values; the others return the same
 * size as a signed memory size, 0 when it does not fit. */

/* The strip holding row (and sample, for separate planes); 0 on error. */
uint32_t TIFFComputeStrip(TIFF *, uint32_t row, uint16_t sample);
/* Strips in the image, all planes counted; 0 on error. */
uint32_t TIFFNumberOfStrips(TIFF *);
/* Bytes of one decoded scanline of one plane. */
uint64_t TIFFScanlineSize64(TIFF *);
tmsize TIFFScanlineSize(TIFF *);
/* Bytes of a decoded strip of nrows rows (0xFFFFFFFF: ImageLength rows). */
uint64_t TIFFVStripSize64(TIFF *, uint32_t nrows);
tmsize TIFFVStripSize(TIFF *, uint32_t nrows);
/* Bytes of a full decoded strip. */
uint64_t TIFFStripSize64(TIFF *);
tmsize TIFFStripSize(TIFF *);
/* The strip's stored byte count; all ones (-1 for the signed form) after
 * reporting a count of 0. */
uint64_t TIFFRawStripSize64(TIFF *, uint32_t strip);
tmsize TIFFRawStripSize(TIFF *, uint32_t strip);
/* Bytes of one scanline with all samples of a pixel, whatever the planar
 * configuration. */
uint64_t TIFFRasterScanlineSize64(TIFF *);
tmsize TIFFRasterScanlineSize(TIFF *);
/* Rows per strip for writing: request when positive, else the codec's
 * default (strips of about 8 KiB without a codec of its own). */
uint32_t TIFFDefaultStripSize(TIFF *, uint32_t request);

/* The tile holding the pixel (x, y, z) of sample; no range check. */
uint32_t TIFFComputeTile(TIFF *, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* 1 when the coordinates lie inside the image, else 0 after reporting. */
int TIFFCheckTile(TIFF *, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* Tiles in the image, all planes counted; 0 on error. */
uint32_t TIFFNumberOfTiles(TIFF *);
/* Bytes of one row of a decoded tile. */
uint64_t TIFFTileRowSize64(TIFF *);
tmsize TIFFTileRowSize(TIFF *);
/* Bytes of a decoded tile of nrows rows. */
uint64_t TIFFVTileSize64(TIFF *, uint32_t nrows);
tmsize TIFFVTileSize(TIFF *, uint32_t nrows);
/* Bytes of a full decoded tile. */
uint64_t TIFFTileSize64(TIFF *);
tmsize TIFFTileSize(TIFF *);
/* Adjusts a requested tile size in place: values that are not positive
 * become the codec's default, others are rounded up to multiples of 16. */
void TIFFDefaultTileSize(TIFF *, uint32_t *width, uint32_t *length);

/* ---- Reading image data ---- */

/* Decodes row `row` (of plane `sample` with PlanarConfiguration 2) into buf,
 * which must hold TIFFScanlineSize bytes; 1, or -1 after reporting. */
int TIFFReadScanline(TIFF *, void *buf, uint32_t row, uint16_t sample);
/* Decode a strip or tile into buf; size -1 asks for all of it, a smaller
 * size decodes only that many bytes.  The bytes decoded, or -1. */
tmsize TIFFReadEncodedStrip(TIFF *, uint32_t strip, void *buf, tmsize size);
tmsize TIFFReadEncodedTile(TIFF *, uint32_t tile, void *buf, tmsize size);
/* Decodes the tile holding pixel (x, y, z) of `sample` into buf, which must
 * hold TIFFTileSize bytes; the bytes decoded, or -1. */
tmsize TIFFReadTile(TIFF *, void *buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* Copy the stored (still encoded) bytes of a strip or tile, at most size
 * (-1: all); the bytes copied, or -1. */
tmsize TIFFReadRawStrip(TIFF *, uint32_t strip, void *buf, tmsize size);
tmsize TIFFReadRawTile(TIFF *, uint32_t tile, void *buf, tmsize size);
/* Makes buf (size bytes, kept by the caller) the raw data buffer, or with
 * buf NULL allocates one of size bytes rounded up to 1024; 1 or 0. */
int TIFFReadBufferSetup(TIFF *, void *buf, tmsize size);
/* Decodes the encoded bytes of strip or tile `strile` held by the caller in
 * inbuf into outbuf; inbuf comes back unchanged.  1 or 0. */
int TIFFReadFromUserBuffer(TIFF *, uint32_t strile, void *inbuf, tmsize insize, void *outbuf,
                           tmsize outsize);

/* ---- Writing image data ---- */

/* Checks that the current directory is ready for writing data (tiles when
 * `tiles` is non-zero) and sets up its strip arrays and sizes; module names
 * the caller in messages.  1 or 0. */
int TIFFWriteCheck(TIFF *, int tiles, const char *module);
/* Makes buf (size bytes, kept by the caller) the output buffer, or with buf
 * NULL allocates size bytes; size -1 picks the strip or tile size plus a
 * tenth, at least 8192 bytes.  1 or 0. */
int TIFFWriteBufferSetup(TIFF *, void *buf, tmsize size);
/* Replaces the strip or tile offset and byte-count arrays with zeroed ones
 * sized for the current directory; 1 or 0. */
int TIFFSetupStrips(TIFF *);
/* Encodes row `row` (of plane `sample` with PlanarConfiguration 2) from buf,
 * which holds TIFFScanlineSize bytes; rows past ImageLength grow the image.
 * The encoder's result (1), or -1.  buf may be byte-swapped in place. */
int TIFFWriteScanline(TIFF *, void *buf, uint32_t row, uint16_t sample);
/* Encode cc bytes of data as strip `strip` or tile `tile` (cc below 1 for a
 * tile: the whole tile); the bytes taken, or -1.  data may be byte-swapped
 * or bit-reversed in place. */
tmsize TIFFWriteEncodedStrip(TIFF *, uint32_t strip, void *data, tmsize cc);
tmsize TIFFWriteEncodedTile(TIFF *, uint32_t tile, void *data, tmsize cc);
/* Encodes the tile holding pixel (x, y, z) of `sample` from buf, which holds
 * TIFFTileSize bytes; the bytes taken, or -1. */
tmsize TIFFWriteTile(TIFF *, void *buf, uint32_t x, uint32_t y, uint32_t z, uint16_t sample);
/* Append cc already encoded bytes to strip `strip` or tile `tile` unchanged;
 * cc, or -1. */
tmsize TIFFWriteRawStrip(TIFF *, uint32_t strip, void *data, tmsize cc);
tmsize TIFFWriteRawTile(TIFF *, uint32_t tile, void *data, tmsize cc);
/* Sets the file offset for the next bytes of the current strip or tile; 0
 * lets the next write choose the place afresh. */
void TIFFSetWriteOffset(TIFF *, toff offset);
/* Finishes encoding and writes the buffered bytes of the current strip or
 * tile; 1 or 0. */
int TIFFFlushData(TIFF *);
/* Writes pending data and, when changed, the directory of a writable handle;
 * 1 (at once for a read-only handle) or 0. */
int TIFFFlush(TIFF *);

/* ---- Codecs ------------------------------------------------------------ */

/* A codec initialiser: installs the codec for scheme in the handle's slots;
 * 1 when installed, 0 after reporting a failure. */
typedef int (*TIFFInitMethod)(TIFF *, int scheme);

/* One entry of the codec table: a compression value and its initialiser. */
typedef struct TIFFCodecEntry {
    const char *name;
    uint16_t scheme;
    TIFFInitMethod init;
} TIFFCodecEntry;
/* Spelling used by applications written for this family of interfaces. */
typedef TIFFCodecEntry TIFFCodec;

/* Installs the codec for a compression value in the handle's slots (the
 * defaults when no codec has the value); 1, or 0 when the codec's
 * initialisation failed. */
int TIFFSetCompressionScheme(TIFF *tif, int scheme);
/* The registered codec for scheme, else the built-in one, else NULL.  The
 * entry belongs to the library. */
const TIFFCodecEntry *TIFFFindCODEC(uint16_t scheme);
/* Registers a codec that takes precedence over earlier ones with the same
 * scheme; the name is copied.  NULL after reporting when out of memory. */
TIFFCodecEntry *TIFFRegisterCODEC(uint16_t scheme, const char *name, TIFFInitMethod init);
/* Removes and frees the entry that TIFFRegisterCODEC returned; reports an
 * entry that is not registered. */
void TIFFUnRegisterCODEC(TIFFCodecEntry *c);
/* 1 when a codec with an encoder or decoder answers for scheme, else 0. */
int TIFFIsCODECConfigured(uint16_t scheme);
/* The registered codecs, then the configured built-in ones, then an entry of
 * zeros.  The caller frees the array with _TIFFfree; NULL when out of memory. */
TIFFCodecEntry *TIFFGetConfiguredCODECs(void);

/* ---- Colour conversion and the RGBA reader ----------------------------- */

/* The display that L*a*b* is converted for: rows of the XYZ to channel
 * luminance matrix (red, green, blue), each channel's light and pixel value
 * for reference white, its light for black, and its gamma. */
typedef struct {
    float d_mat[3][3];
    float d_whiteY[3];
    uint32_t d_whiteV[3];
    float d_blackY[3];
    float d_gamma[3];
} TIFFDisplay;

#define CIELABTORGB_TABLE_RANGE 1500

typedef struct {
    int range;                 /* always CIELABTORGB_TABLE_RANGE */
    float rstep, gstep, bstep; /* luminance per table step */
    float whiteX, whiteY, whiteZ;
    TIFFDisplay dispinfo;
    float table_r[CIELABTORGB_TABLE_RANGE + 1];
    float table_g[CIELABTORGB_TABLE_RANGE + 1];
    float table_b[CIELABTORGB_TABLE_RANGE + 1];
} TIFFCIELabToRGB;

/* The head of one caller-allocated block that also holds the tables: the
 * record rounded up to 8 bytes, 1024 bytes of clamp table, then five tables
 * of 256 int32 (TIFFYCbCrToRGBInit fills the block). */
typedef struct {
    uint8_t *clamptab;
    int32_t *cr_r;
    int32_t *cb_b;
    int32_t *cr_g;
    int32_t *cb_g;
    int32_t *y_tab;
} TIFFYCbCrToRGB;

/* Fill the state for a display and a reference white (X, Y, Z); returns 0. */
int TIFFCIELabToRGBInit(TIFFCIELabToRGB *, const TIFFDisplay *, float *refWhite);
/* 8-bit L*a*b* (L 0..255, a and b -128..127) to XYZ. */
void TIFFCIELabToXYZ(TIFFCIELabToRGB *, uint32_t l, int32_t a, int32_t b, float *X, float *Y,
                     float *Z);
void TIFFXYZToRGB(TIFFCIELabToRGB *, float X, float Y, float Z, uint32_t *r, uint32_t *g,
                  uint32_t *b);
/* Build the tables from the luma coefficients (red, green, blue) and the six
 * ReferenceBlackWhite values; returns 0. */
int TIFFYCbCrToRGBInit(TIFFYCbCrToRGB *, float *luma, float *refBlackWhite);
void TIFFYCbCrtoRGB(TIFFYCbCrToRGB *, uint32_t Y, int32_t Cb, int32_t Cr, uint32_t *r, uint32_t *g,
                    uint32_t *b);

/* The RGBA reader delivers an image as 32-bit pixels: red in bits 0-7,
 * green 8-15, blue 16-23, alpha 24-31. */
#define TIFFGetR(abgr) ((abgr)&0xff)
#define TIFFGetG(abgr) (((abgr) >> 8) & 0xff)
#define TIFFGetB(abgr) (((abgr) >> 16) & 0xff)
#define TIFFGetA(abgr) (((abgr) >> 24) & 0xff)

typedef struct _TIFFRGBAImage TIFFRGBAImage;

/* Converts w x h decoded samples into raster pixels starting at cp; after
 * each row the input skips fromskew pixels and the raster toskew pixels. */
typedef void (*TIFFRGBAContigPut)(TIFFRGBAImage *, uint32_t *cp, uint32_t x, uint32_t y, uint32_t w,
                                  uint32_t h, int32_t fromskew, int32_t toskew, unsigned char *pp);
/* The same over separate planes; a is NULL without alpha. */
typedef void (*TIFFRGBASeparatePut)(TIFFRGBAImage *, uint32_t *cp, uint32_t x, uint32_t y,
                                    uint32_t w, uint32_t h, int32_t fromskew, int32_t toskew,
                                    unsigned char *r, unsigned char *g, unsigned char *b,
                                    unsigned char *a);

struct _TIFFRGBAImage {
    TIFF *tif;
    int stop_on_error; /* stop at the first strip or tile that fails */
    int contiguous;    /* interleaved samples (or one sample) */
    int alpha;         /* 0 none, EXTRASAMPLE_ASSOCALPHA or EXTRASAMPLE_UNASSALPHA */
    uint32_t width;
    uint32_t height;
    uint16_t bitspersample;
    uint16_t samplesperpixel;
    uint16_t orientation;
    uint16_t wanted_orientation; /* of the raster; ORIENTATION_BOTLEFT by default */
    uint16_t photometric;        /* as read, after any conversion the codec does */
    uint16_t *cmap_red;          /* private copies of the ColorMap */
    uint16_t *cmap_green;
    uint16_t *cmap_blue;
    int (*get)(TIFFRGBAImage *, uint32_t *raster, uint32_t w, uint32_t h);
    union {
        void (*any)(TIFFRGBAImage *);
        TIFFRGBAContigPut contig;
        TIFFRGBASeparatePut separate;
    } put;
    uint8_t *samplemap;    /* sample value to 0..255 */
    uint32_t **greymap;    /* input byte to the grey pixels it unpacks to */
    uint32_t **palettemap; /* the same for palette images */
    TIFFYCbCrToRGB *ycbcr;
    TIFFCIELabToRGB *cielab;
    uint8_t *UaToAa;        /* [alpha * 256 + value]: value premultiplied */
    uint8_t *Bitdepth16To8; /* 16-bit value to 8 bits, rounded */
    int row_offset;         /* first image row and column to read */
    int col_offset;
};

/* 1 when the current directory can be read as RGBA, else 0 with the reason
 * in emsg (1024 bytes). */
int TIFFRGBAImageOK(TIFF *, char emsg[1024]);
int TIFFRGBAImageBegin(TIFFRGBAImage *, TIFF *, int stop_on_error, char emsg[1024]);
/* Reads into a raster of w x h pixels; 1, or 0 on failure. */
int TIFFRGBAImageGet(TIFFRGBAImage *, uint32_t *raster, uint32_t w, uint32_t h);
void TIFFRGBAImageEnd(TIFFRGBAImage *);
/* The whole image; the first raster row is the bottom image row. */
int TIFFReadRGBAImage(TIFF *, uint32_t w, uint32_t h, uint32_t *raster, int stop_on_error);
int TIFFReadRGBAImageOriented(TIFF *, uint32_t w, uint32_t h, uint32_t *raster, int orientation,
                              int stop_on_error);
/* The strip that starts at row, bottom row first, ImageWidth pixels a row. */
int TIFFReadRGBAStrip(TIFF *, uint32_t row, uint32_t *raster);
int TIFFReadRGBAStripExt(TIFF *, uint32_t row, uint32_t *raster, int stop_on_error);
/* The tile at (col, row) as a full-tile raster, the image at its bottom left. */
int TIFFReadRGBATile(TIFF *, uint32_t col, uint32_t row, uint32_t *raster);
int TIFFReadRGBATileExt(TIFF *, uint32_t col, uint32_t row, uint32_t *raster, int stop_on_error);

/* ---- Directory printing ------------------------------------------------ */

/* Flag bits of TIFFPrintDirectory: which tables are printed in full. */
#define TIFFPRINT_NONE     0x0
#define TIFFPRINT_STRIPS   0x1 /* strip or tile offsets and byte counts */
#define TIFFPRINT_CURVES   0x2 /* transfer function values */
#define TIFFPRINT_COLORMAP 0x4 /* colormap values */

/* Writes a readable description of the current directory to fd: the set
 * tags, the custom values, the codec's tags and the tables flags ask for.
 * Nothing is written for a NULL handle or stream. */
void TIFFPrintDirectory(TIFF *, FILE *fd, long flags);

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
