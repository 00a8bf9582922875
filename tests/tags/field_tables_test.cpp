// The static tag tables and the public tag numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tags/tif_dir.h"

namespace quarvel::test {
namespace {

// Views a table's rows as a span of exactly `count` elements, so `fields` must point to at least
// `count` rows; the span only refers to the table's storage and copies no rows.
std::span<const TIFFField> Rows(const TIFFFieldTable* table) {
    return {table->fields, table->count};
}

// Scans the rows in order and returns the first one whose `field_name` equals `name`, or nullptr
// when none does. The uniqueness test below makes the first match the only one, so callers may
// treat it as the row for that name.
const TIFFField* RowNamed(const TIFFFieldTable* table, std::string_view name) {
    for (const TIFFField& f : Rows(table))
        if (name == f.field_name) return &f;
    return nullptr;
}

// Pairs a public tag number with the registry name of the row it must resolve to; two spellings of
// one tag appear as two entries with the same name.
struct TagMacro {
    // Public tag number as the headers define it; TagMacrosMatchTheRows requires it to equal the
    // `field_tag` of the row named by `name`.
    uint32_t tag;
    // Exact `field_name` of the matching row, spaces included as in "ICC Profile"; RowNamed
    // compares it byte for byte.
    const char* name;
};

// Every public tag number with the registry name it stands for, spellings
// of the same tag included.
constexpr TagMacro kImageTagMacros[] = {
    {TIFFTAG_SUBFILETYPE, "SubfileType"},
    {TIFFTAG_OLDSUBFILETYPE, "OldSubfileType"},
    {TIFFTAG_OSUBFILETYPE, "OldSubfileType"},
    {TIFFTAG_IMAGEWIDTH, "ImageWidth"},
    {TIFFTAG_IMAGELENGTH, "ImageLength"},
    {TIFFTAG_BITSPERSAMPLE, "BitsPerSample"},
    {TIFFTAG_COMPRESSION, "Compression"},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, "PhotometricInterpretation"},
    {TIFFTAG_PHOTOMETRIC, "PhotometricInterpretation"},
    {TIFFTAG_THRESHHOLDING, "Threshholding"},
    {TIFFTAG_CELLWIDTH, "CellWidth"},
    {TIFFTAG_CELLLENGTH, "CellLength"},
    {TIFFTAG_FILLORDER, "FillOrder"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},
    {TIFFTAG_STRIPOFFSETS, "StripOffsets"},
    {TIFFTAG_ORIENTATION, "Orientation"},
    {TIFFTAG_SAMPLESPERPIXEL, "SamplesPerPixel"},
    {TIFFTAG_ROWSPERSTRIP, "RowsPerStrip"},
    {TIFFTAG_STRIPBYTECOUNTS, "StripByteCounts"},
    {TIFFTAG_MINSAMPLEVALUE, "MinSampleValue"},
    {TIFFTAG_MAXSAMPLEVALUE, "MaxSampleValue"},
    {TIFFTAG_XRESOLUTION, "XResolution"},
    {TIFFTAG_YRESOLUTION, "YResolution"},
    {TIFFTAG_PLANARCONFIGURATION, "PlanarConfiguration"},
    {TIFFTAG_PLANARCONFIG, "PlanarConfiguration"},
    {TIFFTAG_PAGENAME, "PageName"},
    {TIFFTAG_XPOSITION, "XPosition"},
    {TIFFTAG_YPOSITION, "YPosition"},
    {TIFFTAG_FREEOFFSETS, "FreeOffsets"},
    {TIFFTAG_FREEBYTECOUNTS, "FreeByteCounts"},
    {TIFFTAG_GRAYRESPONSEUNIT, "GrayResponseUnit"},
    {TIFFTAG_GRAYRESPONSECURVE, "GrayResponseCurve"},
    {TIFFTAG_RESOLUTIONUNIT, "ResolutionUnit"},
    {TIFFTAG_PAGENUMBER, "PageNumber"},
    {TIFFTAG_COLORRESPONSEUNIT, "ColorResponseUnit"},
    {TIFFTAG_TRANSFERFUNCTION, "TransferFunction"},
    {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"},
    {TIFFTAG_WHITEPOINT, "WhitePoint"},
    {TIFFTAG_PRIMARYCHROMATICITIES, "PrimaryChromaticities"},
    {TIFFTAG_COLORMAP, "ColorMap"},
    {TIFFTAG_HALFTONEHINTS, "HalftoneHints"},
    {TIFFTAG_TILEWIDTH, "TileWidth"},
    {TIFFTAG_TILELENGTH, "TileLength"},
    {TIFFTAG_TILEOFFSETS, "TileOffsets"},
    {TIFFTAG_TILEBYTECOUNTS, "TileByteCounts"},
    {TIFFTAG_SUBIFD, "SubIFD"},
    {TIFFTAG_INKSET, "InkSet"},
    {TIFFTAG_INKNAMES, "InkNames"},
    {TIFFTAG_NUMBEROFINKS, "NumberOfInks"},
    {TIFFTAG_DOTRANGE, "DotRange"},
    {TIFFTAG_TARGETPRINTER, "TargetPrinter"},
    {TIFFTAG_EXTRASAMPLES, "ExtraSamples"},
    {TIFFTAG_SAMPLEFORMAT, "SampleFormat"},
    {TIFFTAG_SMINSAMPLEVALUE, "SMinSampleValue"},
    {TIFFTAG_SMAXSAMPLEVALUE, "SMaxSampleValue"},
    {TIFFTAG_CLIPPATH, "ClipPath"},
    {TIFFTAG_XCLIPPATHUNITS, "XClipPathUnits"},
    {TIFFTAG_YCLIPPATHUNITS, "YClipPathUnits"},
    {TIFFTAG_YCBCRCOEFFICIENTS, "YCbCrCoefficients"},
    {TIFFTAG_YCBCRSUBSAMPLING, "YCbCrSubsampling"},
    {TIFFTAG_YCBCRPOSITIONING, "YCbCrPositioning"},
    {TIFFTAG_REFERENCEBLACKWHITE, "ReferenceBlackWhite"},
    {TIFFTAG_XMLPACKET, "XMLPacket"},
    {TIFFTAG_MATTEING, "Matteing"},
    {TIFFTAG_DATATYPE, "DataType"},
    {TIFFTAG_IMAGEDEPTH, "ImageDepth"},
    {TIFFTAG_TILEDEPTH, "TileDepth"},
    {TIFFTAG_IMAGEFULLWIDTH, "ImageFullWidth"},
    {TIFFTAG_PIXAR_IMAGEFULLWIDTH, "ImageFullWidth"},
    {TIFFTAG_IMAGEFULLLENGTH, "ImageFullLength"},
    {TIFFTAG_PIXAR_IMAGEFULLLENGTH, "ImageFullLength"},
    {TIFFTAG_TEXTUREFORMAT, "TextureFormat"},
    {TIFFTAG_PIXAR_TEXTUREFORMAT, "TextureFormat"},
    {TIFFTAG_TEXTUREWRAPMODES, "TextureWrapModes"},
    {TIFFTAG_PIXAR_WRAPMODES, "TextureWrapModes"},
    {TIFFTAG_FIELDOFVIEWCOTANGENT, "FieldOfViewCotangent"},
    {TIFFTAG_PIXAR_FOVCOT, "FieldOfViewCotangent"},
    {TIFFTAG_MATRIXWORLDTOSCREEN, "MatrixWorldToScreen"},
    {TIFFTAG_PIXAR_MATRIX_WORLDTOSCREEN, "MatrixWorldToScreen"},
    {TIFFTAG_MATRIXWORLDTOCAMERA, "MatrixWorldToCamera"},
    {TIFFTAG_PIXAR_MATRIX_WORLDTOCAMERA, "MatrixWorldToCamera"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_RICHTIFFIPTC, "RichTIFFIPTC"},
    {TIFFTAG_PHOTOSHOP, "Photoshop"},
    {TIFFTAG_EXIFIFDOFFSET, "EXIFIFDOffset"},
    {TIFFTAG_EXIFIFD, "EXIFIFDOffset"},
    {TIFFTAG_ICC_PROFILE, "ICC Profile"},
    {TIFFTAG_ICCPROFILE, "ICC Profile"},
    {TIFFTAG_GPSIFDOFFSET, "GPSIFDOffset"},
    {TIFFTAG_GPSIFD, "GPSIFDOffset"},
    {TIFFTAG_FAXRECVPARAMS, "FaxRecvParams"},
    {TIFFTAG_FAXSUBADDRESS, "FaxSubAddress"},
    {TIFFTAG_FAXRECVTIME, "FaxRecvTime"},
    {TIFFTAG_FAXDCS, "FaxDcs"},
    {TIFFTAG_STONITS, "StoNits"},
    {TIFFTAG_ADOBE_PHOTOSHOP_DOCUMENT_DATA_BLOCK, "Adobe Photoshop Document Data Block"},
    {TIFFTAG_IMAGESOURCEDATA, "Adobe Photoshop Document Data Block"},
    {TIFFTAG_INTEROPERABILITYIFDOFFSET, "InteroperabilityIFDOffset"},
    {TIFFTAG_INTEROPERABILITYIFD, "InteroperabilityIFDOffset"},
    {TIFFTAG_DNGVERSION, "DNGVersion"},
    {TIFFTAG_DNGBACKWARDVERSION, "DNGBackwardVersion"},
    {TIFFTAG_UNIQUECAMERAMODEL, "UniqueCameraModel"},
    {TIFFTAG_LOCALIZEDCAMERAMODEL, "LocalizedCameraModel"},
    {TIFFTAG_CFAPLANECOLOR, "CFAPlaneColor"},
    {TIFFTAG_CFALAYOUT, "CFALayout"},
    {TIFFTAG_LINEARIZATIONTABLE, "LinearizationTable"},
    {TIFFTAG_BLACKLEVELREPEATDIM, "BlackLevelRepeatDim"},
    {TIFFTAG_BLACKLEVEL, "BlackLevel"},
    {TIFFTAG_BLACKLEVELDELTAH, "BlackLevelDeltaH"},
    {TIFFTAG_BLACKLEVELDELTAV, "BlackLevelDeltaV"},
    {TIFFTAG_WHITELEVEL, "WhiteLevel"},
    {TIFFTAG_DEFAULTSCALE, "DefaultScale"},
    {TIFFTAG_BESTQUALITYSCALE, "BestQualityScale"},
    {TIFFTAG_DEFAULTCROPORIGIN, "DefaultCropOrigin"},
    {TIFFTAG_DEFAULTCROPSIZE, "DefaultCropSize"},
    {TIFFTAG_COLORMATRIX1, "ColorMatrix1"},
    {TIFFTAG_COLORMATRIX2, "ColorMatrix2"},
    {TIFFTAG_CAMERACALIBRATION1, "CameraCalibration1"},
    {TIFFTAG_CAMERACALIBRATION2, "CameraCalibration2"},
    {TIFFTAG_REDUCTIONMATRIX1, "ReductionMatrix1"},
    {TIFFTAG_REDUCTIONMATRIX2, "ReductionMatrix2"},
    {TIFFTAG_ANALOGBALANCE, "AnalogBalance"},
    {TIFFTAG_ASSHOTNEUTRAL, "AsShotNeutral"},
    {TIFFTAG_ASSHOTWHITEXY, "AsShotWhiteXY"},
    {TIFFTAG_BASELINEEXPOSURE, "BaselineExposure"},
    {TIFFTAG_BASELINENOISE, "BaselineNoise"},
    {TIFFTAG_BASELINESHARPNESS, "BaselineSharpness"},
    {TIFFTAG_BAYERGREENSPLIT, "BayerGreenSplit"},
    {TIFFTAG_LINEARRESPONSELIMIT, "LinearResponseLimit"},
    {TIFFTAG_CAMERASERIALNUMBER, "CameraSerialNumber"},
    {TIFFTAG_LENSINFO, "LensInfo"},
    {TIFFTAG_CHROMABLURRADIUS, "ChromaBlurRadius"},
    {TIFFTAG_ANTIALIASSTRENGTH, "AntiAliasStrength"},
    {TIFFTAG_SHADOWSCALE, "ShadowScale"},
    {TIFFTAG_DNGPRIVATEDATA, "DNGPrivateData"},
    {TIFFTAG_MAKERNOTESAFETY, "MakerNoteSafety"},
    {TIFFTAG_CALIBRATIONILLUMINANT1, "CalibrationIlluminant1"},
    {TIFFTAG_CALIBRATIONILLUMINANT2, "CalibrationIlluminant2"},
    {TIFFTAG_RAWDATAUNIQUEID, "RawDataUniqueID"},
    {TIFFTAG_ORIGINALRAWFILENAME, "OriginalRawFileName"},
    {TIFFTAG_ORIGINALRAWFILEDATA, "OriginalRawFileData"},
    {TIFFTAG_ACTIVEAREA, "ActiveArea"},
    {TIFFTAG_MASKEDAREAS, "MaskedAreas"},
    {TIFFTAG_ASSHOTICCPROFILE, "AsShotICCProfile"},
    {TIFFTAG_ASSHOTPREPROFILEMATRIX, "AsShotPreProfileMatrix"},
    {TIFFTAG_CURRENTICCPROFILE, "CurrentICCProfile"},
    {TIFFTAG_CURRENTPREPROFILEMATRIX, "CurrentPreProfileMatrix"},
    {TIFFTAG_PERSAMPLE, "PerSample"},
    {TIFFTAG_EP_CFAREPEATPATTERNDIM, "EP CFARepeatPatternDim"},
    {TIFFTAG_CFAREPEATPATTERNDIM, "EP CFARepeatPatternDim"},
    {TIFFTAG_EP_CFAPATTERN, "EP CFAPattern"},
    {TIFFTAG_CFAPATTERN, "EP CFAPattern"},
    {TIFFTAG_INDEXED, "Indexed"},
    {TIFFTAG_GLOBALPARAMETERSIFD, "GlobalParametersIFD"},
    {TIFFTAG_PROFILETYPE, "ProfileType"},
    {TIFFTAG_FAXPROFILE, "FaxProfile"},
    {TIFFTAG_CODINGMETHODS, "CodingMethods"},
    {TIFFTAG_VERSIONYEAR, "VersionYear"},
    {TIFFTAG_MODENUMBER, "ModeNumber"},
    {TIFFTAG_DECODE, "Decode"},
    {TIFFTAG_IMAGEBASECOLOR, "ImageBaseColor"},
    {TIFFTAG_T82OPTIONS, "T82Options"},
    {TIFFTAG_STRIPROWCOUNTS, "StripRowCounts"},
    {TIFFTAG_IMAGELAYER, "ImageLayer"},
};

// EXIF tag numbers, checked against the EXIF table the same way as the image list. EXIFTAG_OECF is
// a second spelling that resolves to the OptoelectricConversionFactor row.
constexpr TagMacro kExifTagMacros[] = {
    {EXIFTAG_EXPOSURETIME, "ExposureTime"},
    {EXIFTAG_FNUMBER, "FNumber"},
    {EXIFTAG_EXPOSUREPROGRAM, "ExposureProgram"},
    {EXIFTAG_SPECTRALSENSITIVITY, "SpectralSensitivity"},
    {EXIFTAG_ISOSPEEDRATINGS, "ISOSpeedRatings"},
    {EXIFTAG_OPTOELECTRICCONVERSIONFACTOR, "OptoelectricConversionFactor"},
    {EXIFTAG_OECF, "OptoelectricConversionFactor"},
    {EXIFTAG_SENSITIVITYTYPE, "SensitivityType"},
    {EXIFTAG_STANDARDOUTPUTSENSITIVITY, "StandardOutputSensitivity"},
    {EXIFTAG_RECOMMENDEDEXPOSUREINDEX, "RecommendedExposureIndex"},
    {EXIFTAG_ISOSPEED, "ISOSpeed"},
    {EXIFTAG_ISOSPEEDLATITUDEYYY, "ISOSpeedLatitudeyyy"},
    {EXIFTAG_ISOSPEEDLATITUDEZZZ, "ISOSpeedLatitudezzz"},
    {EXIFTAG_EXIFVERSION, "ExifVersion"},
    {EXIFTAG_DATETIMEORIGINAL, "DateTimeOriginal"},
    {EXIFTAG_DATETIMEDIGITIZED, "DateTimeDigitized"},
    {EXIFTAG_OFFSETTIME, "OffsetTime"},
    {EXIFTAG_OFFSETTIMEORIGINAL, "OffsetTimeOriginal"},
    {EXIFTAG_OFFSETTIMEDIGITIZED, "OffsetTimeDigitized"},
    {EXIFTAG_COMPONENTSCONFIGURATION, "ComponentsConfiguration"},
    {EXIFTAG_COMPRESSEDBITSPERPIXEL, "CompressedBitsPerPixel"},
    {EXIFTAG_SHUTTERSPEEDVALUE, "ShutterSpeedValue"},
    {EXIFTAG_APERTUREVALUE, "ApertureValue"},
    {EXIFTAG_BRIGHTNESSVALUE, "BrightnessValue"},
    {EXIFTAG_EXPOSUREBIASVALUE, "ExposureBiasValue"},
    {EXIFTAG_MAXAPERTUREVALUE, "MaxApertureValue"},
    {EXIFTAG_SUBJECTDISTANCE, "SubjectDistance"},
    {EXIFTAG_METERINGMODE, "MeteringMode"},
    {EXIFTAG_LIGHTSOURCE, "LightSource"},
    {EXIFTAG_FLASH, "Flash"},
    {EXIFTAG_FOCALLENGTH, "FocalLength"},
    {EXIFTAG_SUBJECTAREA, "SubjectArea"},
    {EXIFTAG_MAKERNOTE, "MakerNote"},
    {EXIFTAG_USERCOMMENT, "UserComment"},
    {EXIFTAG_SUBSECTIME, "SubSecTime"},
    {EXIFTAG_SUBSECTIMEORIGINAL, "SubSecTimeOriginal"},
    {EXIFTAG_SUBSECTIMEDIGITIZED, "SubSecTimeDigitized"},
    {EXIFTAG_TEMPERATURE, "Temperature"},
    {EXIFTAG_HUMIDITY, "Humidity"},
    {EXIFTAG_PRESSURE, "Pressure"},
    {EXIFTAG_WATERDEPTH, "WaterDepth"},
    {EXIFTAG_ACCELERATION, "Acceleration"},
    {EXIFTAG_CAMERAELEVATIONANGLE, "CameraElevationAngle"},
    {EXIFTAG_FLASHPIXVERSION, "FlashpixVersion"},
    {EXIFTAG_COLORSPACE, "ColorSpace"},
    {EXIFTAG_PIXELXDIMENSION, "PixelXDimension"},
    {EXIFTAG_PIXELYDIMENSION, "PixelYDimension"},
    {EXIFTAG_RELATEDSOUNDFILE, "RelatedSoundFile"},
    {EXIFTAG_FLASHENERGY, "FlashEnergy"},
    {EXIFTAG_SPATIALFREQUENCYRESPONSE, "SpatialFrequencyResponse"},
    {EXIFTAG_FOCALPLANEXRESOLUTION, "FocalPlaneXResolution"},
    {EXIFTAG_FOCALPLANEYRESOLUTION, "FocalPlaneYResolution"},
    {EXIFTAG_FOCALPLANERESOLUTIONUNIT, "FocalPlaneResolutionUnit"},
    {EXIFTAG_SUBJECTLOCATION, "SubjectLocation"},
    {EXIFTAG_EXPOSUREINDEX, "ExposureIndex"},
    {EXIFTAG_SENSINGMETHOD, "SensingMethod"},
    {EXIFTAG_FILESOURCE, "FileSource"},
    {EXIFTAG_SCENETYPE, "SceneType"},
    {EXIFTAG_CFAPATTERN, "CFAPattern"},
    {EXIFTAG_CUSTOMRENDERED, "CustomRendered"},
    {EXIFTAG_EXPOSUREMODE, "ExposureMode"},
    {EXIFTAG_WHITEBALANCE, "WhiteBalance"},
    {EXIFTAG_DIGITALZOOMRATIO, "DigitalZoomRatio"},
    {EXIFTAG_FOCALLENGTHIN35MMFILM, "FocalLengthIn35mmFilm"},
    {EXIFTAG_SCENECAPTURETYPE, "SceneCaptureType"},
    {EXIFTAG_GAINCONTROL, "GainControl"},
    {EXIFTAG_CONTRAST, "Contrast"},
    {EXIFTAG_SATURATION, "Saturation"},
    {EXIFTAG_SHARPNESS, "Sharpness"},
    {EXIFTAG_DEVICESETTINGDESCRIPTION, "DeviceSettingDescription"},
    {EXIFTAG_SUBJECTDISTANCERANGE, "SubjectDistanceRange"},
    {EXIFTAG_IMAGEUNIQUEID, "ImageUniqueID"},
    {EXIFTAG_CAMERAOWNERNAME, "CameraOwnerName"},
    {EXIFTAG_BODYSERIALNUMBER, "BodySerialNumber"},
    {EXIFTAG_LENSSPECIFICATION, "LensSpecification"},
    {EXIFTAG_LENSMAKE, "LensMake"},
    {EXIFTAG_LENSMODEL, "LensModel"},
    {EXIFTAG_LENSSERIALNUMBER, "LensSerialNumber"},
    {EXIFTAG_GAMMA, "Gamma"},
    {EXIFTAG_COMPOSITEIMAGE, "CompositeImage"},
    {EXIFTAG_SOURCEIMAGENUMBEROFCOMPOSITEIMAGE, "SourceImageNumberOfCompositeImage"},
    {EXIFTAG_SOURCEEXPOSURETIMESOFCOMPOSITEIMAGE, "SourceExposureTimesOfCompositeImage"},
};

// GPS tag numbers; the last two entries are two spellings of the HorizontalPositioningError row,
// so the GPS table has one row fewer than this list has entries.
constexpr TagMacro kGpsTagMacros[] = {
    {GPSTAG_VERSIONID, "VersionID"},
    {GPSTAG_LATITUDEREF, "LatitudeRef"},
    {GPSTAG_LATITUDE, "Latitude"},
    {GPSTAG_LONGITUDEREF, "LongitudeRef"},
    {GPSTAG_LONGITUDE, "Longitude"},
    {GPSTAG_ALTITUDEREF, "AltitudeRef"},
    {GPSTAG_ALTITUDE, "Altitude"},
    {GPSTAG_TIMESTAMP, "TimeStamp"},
    {GPSTAG_SATELLITES, "Satellites"},
    {GPSTAG_STATUS, "Status"},
    {GPSTAG_MEASUREMODE, "MeasureMode"},
    {GPSTAG_DOP, "DOP"},
    {GPSTAG_SPEEDREF, "SpeedRef"},
    {GPSTAG_SPEED, "Speed"},
    {GPSTAG_TRACKREF, "TrackRef"},
    {GPSTAG_TRACK, "Track"},
    {GPSTAG_IMGDIRECTIONREF, "ImgDirectionRef"},
    {GPSTAG_IMGDIRECTION, "ImgDirection"},
    {GPSTAG_MAPDATUM, "MapDatum"},
    {GPSTAG_DESTLATITUDEREF, "DestLatitudeRef"},
    {GPSTAG_DESTLATITUDE, "DestLatitude"},
    {GPSTAG_DESTLONGITUDEREF, "DestLongitudeRef"},
    {GPSTAG_DESTLONGITUDE, "DestLongitude"},
    {GPSTAG_DESTBEARINGREF, "DestBearingRef"},
    {GPSTAG_DESTBEARING, "DestBearing"},
    {GPSTAG_DESTDISTANCEREF, "DestDistanceRef"},
    {GPSTAG_DESTDISTANCE, "DestDistance"},
    {GPSTAG_PROCESSINGMETHOD, "ProcessingMethod"},
    {GPSTAG_AREAINFORMATION, "AreaInformation"},
    {GPSTAG_DATESTAMP, "DateStamp"},
    {GPSTAG_DIFFERENTIAL, "Differential"},
    {GPSTAG_HORIZONTALPOSITIONINGERROR, "HorizontalPositioningError"},
    {GPSTAG_GPSHPOSITIONINGERROR, "HorizontalPositioningError"},
};

// Groups one table with a label for failure traces and the tag-number list it is checked against,
// so the loops below can treat image, EXIF and GPS alike.
struct NamedTable {
    const char* label;
    const TIFFFieldTable* table;
    std::span<const TagMacro> macros;
};

// Builds a fresh vector on each call, in the order image, EXIF, GPS; each `macros` span refers to
// a constexpr array with static storage, so it stays valid after the vector is gone.
std::vector<NamedTable> AllTables() {
    return {{"image", _TIFFGetCoreFields(), kImageTagMacros},
            {"EXIF", _TIFFGetExifFields(), kExifTagMacros},
            {"GPS", _TIFFGetGpsFields(), kGpsTagMacros}};
}

// Pins each table's kind, row count and first and last names, plus the positions of a few rows, so
// that rows added, dropped or reordered show up here first.
TEST(FieldTables, ShapesAndOrder) {
    const TIFFFieldTable* core = _TIFFGetCoreFields();
    const TIFFFieldTable* exif = _TIFFGetExifFields();
    const TIFFFieldTable* gps = _TIFFGetGpsFields();
    // ASSERT rather than EXPECT, because every later line dereferences these pointers and must not
    // run on null.
    ASSERT_NE(core, nullptr);
    ASSERT_NE(exif, nullptr);
    ASSERT_NE(gps, nullptr);
    // A second call must return the same pointer, so the table is one static object and not
    // rebuilt on each call.
    EXPECT_EQ(core, _TIFFGetCoreFields());

    // Expected facts about one table: its `field_array_type`, its row count, and the names of its
    // first and last rows.
    struct Shape {
        const TIFFFieldTable* table;
        int kind;
        uint32_t count;
        const char* first;
        const char* last;
    };
    // The counts are rows, not tag numbers. The image list above has more entries than 153 because
    // several tags have two spellings; for example, TIFFTAG_PHOTOMETRIC and
    // TIFFTAG_PHOTOMETRICINTERPRETATION both name one row.
    const Shape shapes[] = {
        {core, tfiatImage, 153, "SubfileType", "ImageLayer"},
        {exif, tfiatExif, 81, "ExposureTime", "SourceExposureTimesOfCompositeImage"},
        {gps, tfiatGps, 32, "VersionID", "HorizontalPositioningError"},
    };
    for (const Shape& s : shapes) {
        // Labels every failure in this iteration with the table's first row name, so a wrong count
        // can be traced to its table.
        SCOPED_TRACE(s.first);
        EXPECT_EQ(s.table->field_array_type, s.kind);
        // Each of the three tables must report an `allocated_size` of zero.
        EXPECT_EQ(s.table->allocated_size, 0u);
        // ASSERT, because the next lines index `fields[count - 1]`; with a wrong count that index
        // could fall outside the array.
        ASSERT_EQ(s.table->count, s.count);
        ASSERT_NE(s.table->fields, nullptr);
        EXPECT_STREQ(s.table->fields[0].field_name, s.first);
        // The last row differs for each table: for the core table, `s.count - 1` is 152 and names
        // ImageLayer.
        EXPECT_STREQ(s.table->fields[s.count - 1].field_name, s.last);
    }

    // Rows that are out of tag order keep their place.
    EXPECT_STREQ(core->fields[102].field_name, "DefaultScale");
    // Indices 102 to 104 and 138 in the core table, and 77 and 78 in EXIF, pin rows whose tags are
    // not in ascending order. Sorting the table by tag would move them and fail these checks.
    EXPECT_STREQ(core->fields[103].field_name, "BestQualityScale");
    EXPECT_STREQ(core->fields[104].field_name, "DefaultCropOrigin");
    EXPECT_STREQ(core->fields[138].field_name, "PerSample");
    EXPECT_STREQ(exif->fields[77].field_name, "Gamma");
    EXPECT_STREQ(exif->fields[78].field_name, "CompositeImage");
}

// Merging skips a definition whose tag is already registered, so a repeated
// tag within one table would silently lose a row; names must be unique for
// lookups by name.
TEST(FieldTables, TagsAndNamesAreUniquePerTable) {
    // Checks each table on its own; the same tag or name may appear in two different tables
    // without failing.
    for (const NamedTable& t : AllTables()) {
        SCOPED_TRACE(t.label);
        std::set<uint32_t> tags;
        std::set<std::string> names;
        for (const TIFFField& f : Rows(t.table)) {
            // `std::set::insert` returns a pair whose `.second` is false when the key was already
            // present, so a repeated tag fails here. The tag is streamed into the message to name
            // it.
            EXPECT_TRUE(tags.insert(f.field_tag).second) << f.field_tag;
            // The same check for names; a repeated name would make RowNamed return only the
            // earlier row.
            EXPECT_TRUE(names.insert(f.field_name).second) << f.field_name;
        }
    }
}

// Checks in both directions that each tag-number entry names a row with that tag, and that each
// row is named by at least one entry.
TEST(FieldTables, TagMacrosMatchTheRows) {
    for (const NamedTable& t : AllTables()) {
        SCOPED_TRACE(t.label);
        std::set<std::string> covered;
        for (const TagMacro& m : t.macros) {
            // Lookup is by name, so both spellings of a tag reach the same row and must carry the
            // same number.
            const TIFFField* f = RowNamed(t.table, m.name);
            // ASSERT, because the next line dereferences `f`. A missing name stops the test, and
            // the name is streamed into the message.
            ASSERT_NE(f, nullptr) << m.name;
            EXPECT_EQ(f->field_tag, m.tag) << m.name;
            // Collecting names in a set folds the two spellings of one tag into a single entry.
            covered.insert(m.name);
        }
        // Reverse direction: `std::set::count` is 0 or 1. A row with no tag-number entry gives 0
        // and is reported by its name.
        for (const TIFFField& f : Rows(t.table))
            EXPECT_EQ(covered.count(f.field_name), 1u) << "no tag number for " << f.field_name;
    }
    // Spellings that differ from the upper-cased name.
    EXPECT_EQ(TIFFTAG_PHOTOMETRIC, 262);
    EXPECT_EQ(TIFFTAG_PLANARCONFIG, 284);
    EXPECT_EQ(TIFFTAG_ICC_PROFILE, 34675);
    EXPECT_EQ(TIFFTAG_ADOBE_PHOTOSHOP_DOCUMENT_DATA_BLOCK, 37724);
    EXPECT_EQ(TIFFTAG_EP_CFAPATTERN, 33422);
}

// Element of a set/get kind, in the order the kinds list them.
enum Element {
    // The enumerators must follow the order in which the set/get kinds list their elements.
    // ShapeOf turns `kind - first` straight into an Element, so inserting or moving one here
    // shifts every mapping after it.
    kAscii,
    kU8,
    kS8,
    kU16,
    kS16,
    kU32,
    kS32,
    kU64,
    kS64,
    kFloat,
    kDouble,
    // Index 11 is the last element of each family range; it is reached as `TIFF_SETGET_*_IFD8 -
    // TIFF_SETGET_*_ASCII`.
    kIfd8,
    // Lies outside every family range. It marks kinds with no element and file types that
    // ElementFor does not map.
    kNone
};
// Which group of set/get kinds a kind falls in; kOther holds every kind outside the four ranges,
// such as the pair, special and undefined kinds.
enum class Family { kScalar, kArray, kCount16, kCount32, kOther };

// A set/get kind split into its family and its element, so that KindsAgreeWithTypesAndCounts can
// check each part separately.
struct KindShape {
    Family family;
    Element element;
};

// Each family is taken as one contiguous run of kinds from its ASCII kind to its IFD8 kind, and
// the offset into the run is the element. For example, `TIFF_SETGET_COUNT16_ASCII + 3` gives
// {kCount16, kU16}, and `TIFF_SETGET_ARRAY_ASCII + 10` gives {kArray, kDouble}.
KindShape ShapeOf(uint32_t kind) {
    // Both bounds are inclusive, so the IFD8 kind at the end of each run still belongs to its
    // family.
    auto in = [kind](uint32_t first, uint32_t last) { return kind >= first && kind <= last; };
    if (in(TIFF_SETGET_ASCII, TIFF_SETGET_IFD8))
        return {Family::kScalar, static_cast<Element>(kind - TIFF_SETGET_ASCII)};
    if (in(TIFF_SETGET_ARRAY_ASCII, TIFF_SETGET_ARRAY_IFD8))
        return {Family::kArray, static_cast<Element>(kind - TIFF_SETGET_ARRAY_ASCII)};
    if (in(TIFF_SETGET_COUNT16_ASCII, TIFF_SETGET_COUNT16_IFD8))
        return {Family::kCount16, static_cast<Element>(kind - TIFF_SETGET_COUNT16_ASCII)};
    if (in(TIFF_SETGET_COUNT32_ASCII, TIFF_SETGET_COUNT32_IFD8))
        return {Family::kCount32, static_cast<Element>(kind - TIFF_SETGET_COUNT32_ASCII)};
    // Any kind outside the four runs falls through to here; the switch in
    // KindsAgreeWithTypesAndCounts then allows only the pair, undefined and special kinds.
    return {Family::kOther, kNone};
}

// The element a value of this file type travels as; RATIONAL values as
// floats, except in GPS directories, which use doubles.
Element ElementFor(uint32_t type, bool gps) {
    switch (type) {
        case TIFF_BYTE:
        // UNDEFINED data is opaque bytes and travels like BYTE. For example, the EXIF FileSource
        // row uses TIFF_UNDEFINED with TIFF_SETGET_UINT8.
        case TIFF_UNDEFINED:
            return kU8;
        case TIFF_ASCII:
            return kAscii;
        case TIFF_SHORT:
            return kU16;
        case TIFF_LONG:
            return kU32;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
            // Signed and unsigned rationals share one element; the GPS Latitude row in kRowCases
            // is RATIONAL with ARRAY_DOUBLE.
            return gps ? kDouble : kFloat;
        case TIFF_SBYTE:
            return kS8;
        case TIFF_SSHORT:
            return kS16;
        case TIFF_SLONG:
            return kS32;
        case TIFF_FLOAT:
            return kFloat;
        case TIFF_DOUBLE:
            return kDouble;
        case TIFF_IFD:
        // Both the 4-byte and 8-byte directory offset types travel as kIfd8.
        case TIFF_IFD8:
            return kIfd8;
        case TIFF_LONG8:
            return kU64;
        case TIFF_SLONG8:
            return kS64;
        default:
            // TIFF_NOTYPE and unknown types give kNone. The caller skips the element check for
            // NOTYPE, so kNone only fails for a typed row whose type is not listed here.
            return kNone;
    }
}

// Every bit value a static row may carry. KindsAgreeWithTypesAndCounts fails a row whose
// `field_bit` is not in this list.
constexpr uint16_t kNamedBits[] = {
    FIELD_IGNORE,           FIELD_IMAGEDIMENSIONS,  FIELD_TILEDIMENSIONS,   FIELD_RESOLUTION,
    FIELD_POSITION,         FIELD_SUBFILETYPE,      FIELD_BITSPERSAMPLE,    FIELD_COMPRESSION,
    FIELD_PHOTOMETRIC,      FIELD_THRESHHOLDING,    FIELD_FILLORDER,        FIELD_ORIENTATION,
    FIELD_SAMPLESPERPIXEL,  FIELD_ROWSPERSTRIP,     FIELD_MINSAMPLEVALUE,   FIELD_MAXSAMPLEVALUE,
    FIELD_PLANARCONFIG,     FIELD_RESOLUTIONUNIT,   FIELD_PAGENUMBER,       FIELD_STRIPBYTECOUNTS,
    FIELD_STRIPOFFSETS,     FIELD_COLORMAP,         FIELD_EXTRASAMPLES,     FIELD_SAMPLEFORMAT,
    FIELD_SMINSAMPLEVALUE,  FIELD_SMAXSAMPLEVALUE,  FIELD_IMAGEDEPTH,       FIELD_TILEDEPTH,
    FIELD_HALFTONEHINTS,    FIELD_YCBCRSUBSAMPLING, FIELD_YCBCRPOSITIONING, FIELD_REFBLACKWHITE,
    FIELD_TRANSFERFUNCTION, FIELD_INKNAMES,         FIELD_SUBIFD,           FIELD_NUMBEROFINKS,
    FIELD_CUSTOM,
};

// Kinds, counts and types must agree wherever the generic custom-value code
// relies on them.
TEST(FieldTables, KindsAgreeWithTypesAndCounts) {
    // Built once outside the loops so each row's bit is a single set lookup.
    const std::set<uint16_t> named_bits(std::begin(kNamedBits), std::end(kNamedBits));
    for (const NamedTable& t : AllTables()) {
        // The GPS table is the only one whose rationals travel as doubles; the flag is passed on
        // to ElementFor.
        const bool gps = t.table->field_array_type == tfiatGps;
        for (const TIFFField& f : Rows(t.table)) {
            SCOPED_TRACE(std::string(t.label) + " " + f.field_name);
            // Split the row's set/get kind into family and element before the per-family checks
            // below.
            const KindShape shape = ShapeOf(f.set_get_field_type);
            // Custom rows go through the generic value code, so some scalar checks below apply
            // only to them.
            const bool custom = f.field_bit == FIELD_CUSTOM;
            // No row in the static tables may be anonymous.
            EXPECT_EQ(f.field_anonymous, 0u);
            EXPECT_EQ(named_bits.count(f.field_bit), 1u) << f.field_bit;
            // `field_changeable` and `field_passcount` are used as flags and must be 0 or 1.
            EXPECT_LE(f.field_changeable, 1);
            EXPECT_LE(f.field_passcount, 1);
            // Skipped for NOTYPE rows and for kinds without an element. SMinSampleValue, for
            // example, is NOTYPE with a DOUBLE kind, so an element check would wrongly fail it.
            if (f.field_type != TIFF_NOTYPE && shape.family != Family::kOther) {
                EXPECT_EQ(shape.element, ElementFor(f.field_type, gps));
            }
            // A fixed ASCII value without a passed count must use the plain ASCII kind; counted
            // ASCII rows, such as InkNames, use a COUNT16 kind instead.
            if (f.field_type == TIFF_ASCII && !f.field_passcount) {
                EXPECT_EQ(f.set_get_field_type, TIFF_SETGET_ASCII);
            }
            switch (shape.family) {
                // Counted kinds pass their count with the value, and the write count must be the
                // matching variable marker. InkNames (-1) and ClipPath (-3) in kRowCases rely on
                // these two markers having those values.
                case Family::kCount16:
                    EXPECT_EQ(f.field_passcount, 1);
                    EXPECT_EQ(f.field_writecount, TIFF_COUNT_VARIABLE);
                    break;
                case Family::kCount32:
                    EXPECT_EQ(f.field_passcount, 1);
                    EXPECT_EQ(f.field_writecount, TIFF_COUNT_VARIABLE32);
                    break;
                // Fixed arrays carry no passed count and have a fixed length above one that is the
                // same for reading and writing; for example, GPS VersionID is 4 and 4.
                case Family::kArray:
                    EXPECT_EQ(f.field_passcount, 0);
                    EXPECT_GT(f.field_writecount, 1);
                    EXPECT_EQ(f.field_readcount, f.field_writecount);
                    break;
                case Family::kScalar:
                    EXPECT_EQ(f.field_passcount, 0);
                    // ASCII scalars are either variable length or fixed length above one; for
                    // example, ImageUniqueID is 33 and 33.
                    if (shape.element == kAscii) {
                        EXPECT_TRUE(
                            f.field_writecount == TIFF_COUNT_VARIABLE ||
                            (f.field_writecount > 1 && f.field_readcount == f.field_writecount));
                    } else if (custom) {
                        EXPECT_TRUE(f.field_readcount == 1 && f.field_writecount == 1);
                    }
                    break;
                case Family::kOther:
                    // The pair kind always means exactly two SHORTs set together without a count,
                    // as in PageNumber.
                    if (f.set_get_field_type == TIFF_SETGET_UINT16_PAIR) {
                        EXPECT_EQ(f.field_type, TIFF_SHORT);
                        EXPECT_EQ(f.field_writecount, 2);
                        EXPECT_EQ(f.field_passcount, 0);
                    } else {
                        // Only the directory model's own code handles these.
                        EXPECT_TRUE(f.set_get_field_type == TIFF_SETGET_UNDEFINED ||
                                    f.set_get_field_type == TIFF_SETGET_SPECIAL);
                        // Undefined and special kinds must belong to a named bit, because the
                        // generic custom path has no way to handle them.
                        EXPECT_NE(f.field_bit, FIELD_CUSTOM);
                        EXPECT_EQ(f.field_passcount, 0);
                    }
                    break;
            }
            // EXIF and GPS rows exist only as custom fields, so each must use FIELD_CUSTOM and be
            // changeable.
            if (t.table->field_array_type != tfiatImage) {
                EXPECT_EQ(f.field_bit, FIELD_CUSTOM);
                EXPECT_EQ(f.field_changeable, 1);
            }
        }
    }
}

// One expected row with all the columns checked in UnusualRows; the column order follows the
// TIFFField members compared there.
struct RowCase {
    // UnusualRows uses this value directly as an index into its array of the three tables.
    int table;  // tfiat kind
    const char* name;
    uint32_t tag;
    uint32_t type;
    // Signed counts, where negative values are markers rather than lengths; the kCount checks
    // above tie -1 to TIFF_COUNT_VARIABLE and -3 to TIFF_COUNT_VARIABLE32.
    int16_t readcount, writecount;
    uint32_t kind;
    uint16_t bit;
    uint8_t changeable, passcount;
};

// Rows with unusual columns, in full.
constexpr RowCase kRowCases[] = {
    {tfiatImage, "StripOffsets", 273, TIFF_LONG8, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_STRIPOFFSETS,
     0, 0},
    {tfiatImage, "TileByteCounts", 325, TIFF_LONG8, -1, 1, TIFF_SETGET_UNDEFINED,
     FIELD_STRIPBYTECOUNTS, 0, 0},
    {tfiatImage, "PageNumber", 297, TIFF_SHORT, 2, 2, TIFF_SETGET_UINT16_PAIR, FIELD_PAGENUMBER, 1,
     0},
    {tfiatImage, "TransferFunction", 301, TIFF_SHORT, -1, -1, TIFF_SETGET_SPECIAL,
     FIELD_TRANSFERFUNCTION, 1, 0},
    {tfiatImage, "SubIFD", 330, TIFF_IFD8, -1, -1, TIFF_SETGET_COUNT16_IFD8, FIELD_SUBIFD, 1, 1},
    {tfiatImage, "InkNames", 333, TIFF_ASCII, -1, -1, TIFF_SETGET_COUNT16_ASCII, FIELD_INKNAMES, 1,
     1},
    {tfiatImage, "SampleFormat", 339, TIFF_SHORT, -1, -1, TIFF_SETGET_UINT16, FIELD_SAMPLEFORMAT, 0,
     0},
    {tfiatImage, "SMinSampleValue", 340, TIFF_NOTYPE, -2, -1, TIFF_SETGET_DOUBLE,
     FIELD_SMINSAMPLEVALUE, 1, 0},
    {tfiatImage, "ClipPath", 343, TIFF_BYTE, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 0, 1},
    {tfiatImage, "Matteing", 32995, TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_EXTRASAMPLES, 0, 0},
    {tfiatImage, "DataType", 32996, TIFF_SHORT, -2, -1, TIFF_SETGET_UINT16, FIELD_SAMPLEFORMAT, 0,
     0},
    {tfiatImage, "ICC Profile", 34675, TIFF_UNDEFINED, -3, -3, TIFF_SETGET_COUNT32_UINT8,
     FIELD_CUSTOM, 1, 1},
    {tfiatImage, "InteroperabilityIFDOffset", 40965, TIFF_IFD8, 1, 1, TIFF_SETGET_IFD8,
     FIELD_CUSTOM, 0, 0},
    {tfiatImage, "PerSample", 65563, TIFF_SHORT, 0, 0, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0},
    {tfiatExif, "ISOSpeedRatings", 34855, TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16,
     FIELD_CUSTOM, 1, 1},
    {tfiatExif, "FileSource", 41728, TIFF_UNDEFINED, 1, 1, TIFF_SETGET_UINT8, FIELD_CUSTOM, 1, 0},
    {tfiatExif, "ImageUniqueID", 42016, TIFF_ASCII, 33, 33, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0},
    {tfiatGps, "VersionID", 0, TIFF_BYTE, 4, 4, TIFF_SETGET_ARRAY_UINT8, FIELD_CUSTOM, 1, 0},
    {tfiatGps, "Latitude", 2, TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, FIELD_CUSTOM, 1, 0},
    {tfiatGps, "Altitude", 6, TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, FIELD_CUSTOM, 1, 0},
};

// Compares every column of each row in kRowCases, so any change to these rows must be reflected
// here.
TEST(FieldTables, UnusualRows) {
    // Indexed by `c.table`, so this order (image, EXIF, GPS) must match the tfiat values used in
    // kRowCases.
    const TIFFFieldTable* tables[] = {_TIFFGetCoreFields(), _TIFFGetExifFields(),
                                      _TIFFGetGpsFields()};
    for (const RowCase& c : kRowCases) {
        SCOPED_TRACE(c.name);
        // ASSERT, because all the following lines read through `f`; a renamed row stops this case
        // with its name in the trace.
        const TIFFField* f = RowNamed(tables[c.table], c.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->field_tag, c.tag);
        EXPECT_EQ(f->field_type, c.type);
        EXPECT_EQ(f->field_readcount, c.readcount);
        EXPECT_EQ(f->field_writecount, c.writecount);
        EXPECT_EQ(f->set_get_field_type, c.kind);
        EXPECT_EQ(f->field_bit, c.bit);
        EXPECT_EQ(f->field_changeable, c.changeable);
        EXPECT_EQ(f->field_passcount, c.passcount);
    }
}

// SubIFDs are image directories; the EXIF and GPS offsets lead to their own
// tables.  No other row has a sub-directory table.
TEST(FieldTables, SubdirectoryTables) {
    // Only three core rows may point to a sub-directory table; every other row in all three tables
    // must have none.
    const TIFFFieldTable* core = _TIFFGetCoreFields();
    // SubIFD points back to the core table, so its child directories are read with the same rows
    // as the parent.
    EXPECT_EQ(RowNamed(core, "SubIFD")->field_subtable, core);
    EXPECT_EQ(RowNamed(core, "EXIFIFDOffset")->field_subtable, _TIFFGetExifFields());
    EXPECT_EQ(RowNamed(core, "GPSIFDOffset")->field_subtable, _TIFFGetGpsFields());
    // Names of the three core rows whose subtables were checked above; they are excluded from the
    // null check below.
    const std::set<std::string_view> with_subtable = {"SubIFD", "EXIFIFDOffset", "GPSIFDOffset"};
    for (const NamedTable& t : AllTables()) {
        for (const TIFFField& f : Rows(t.table)) {
            // A row is exempt only if it is in the core table and is one of the three names. An
            // EXIF or GPS row with one of these names would still have to have a null subtable.
            if (t.table != core || with_subtable.count(f.field_name) == 0) {
                EXPECT_EQ(f.field_subtable, nullptr) << t.label << " " << f.field_name;
            }
        }
    }
}

}  // namespace
}  // namespace quarvel::test
