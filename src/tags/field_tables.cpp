// The static tag tables: image directories, EXIF directories and GPS
// directories.
//
// The registry keeps pointers to these rows and never writes through them or
// frees them (allocated_size 0 marks a static table).  Row order is the order
// in which definitions are merged; lookups sort pointers, so rows need not be
// sorted by tag.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "tags/tif_dir.h"

namespace {

// TIFFField::field_name and the table pointers are non-const because the
// registry also holds definitions it allocated (anonymous tags, merged
// application tables).  The rows here are compile-time constants; the casts
// only adapt them to those members, and nothing writes through them.
constexpr TIFFField Field(uint32_t tag, const char* name, TIFFDataType type, int16_t readcount,
                          int16_t writecount, TIFFSetGetFieldType kind, uint16_t bit,
                          uint8_t changeable, uint8_t passcount,
                          const TIFFFieldTable* subtable = nullptr) {
    // Aggregate initialization is positional, so the order here has to follow the member order of
    // TIFFField: tag, read count, write count, the data type widened to uint32_t, a member left 0
    // for every static row, the set/get kind, the field bit, the changeable flag, the pass-count
    // flag, the name and the subtable. Reordering the parameters without reordering this list
    // would still compile whenever the types happen to convert, and it would silently scramble
    // every row.
    return TIFFField{tag,
                     readcount,
                     writecount,
                     static_cast<uint32_t>(type),
                     0,
                     kind,
                     bit,
                     changeable,
                     passcount,
                     const_cast<char*>(name),
                     const_cast<TIFFFieldTable*>(subtable)};
}

// EXIF and GPS tags are all kept in the custom value list and may change
// while image data is written.
constexpr TIFFField CustomField(uint32_t tag, const char* name, TIFFDataType type,
                                int16_t readcount, int16_t writecount, TIFFSetGetFieldType kind,
                                uint8_t passcount) {
    // The field bit is always FIELD_CUSTOM and changeable is always 1. The subtable keeps its null
    // default, so no EXIF or GPS row leads into a nested directory. Only passcount varies. Every
    // row here that passes 1 pairs it with a COUNT16 set/get kind, as ISOSpeedRatings does with
    // TIFF_SETGET_COUNT16_UINT16 and a read and write count of -1.
    return Field(tag, name, type, readcount, writecount, kind, FIELD_CUSTOM, 1, passcount);
}

// N is deduced from the array reference, so each table's row count comes from the array itself and
// cannot drift from a hand-written number.
template <size_t N>
constexpr TIFFFieldTable StaticTable(TIFFFieldArrayType kind, const TIFFField (&fields)[N]) {
    // The count member is 32-bit. This assertion makes sure the narrowing cast below cannot
    // truncate, and it fails at compile time rather than producing a table that hides rows.
    static_assert(N <= UINT32_MAX);
    // The members are positional: the directory kind, then a zero (the static-table mark described
    // at the top of the file), then the row count N, then the first row. The const_cast only
    // adapts the row pointer to the non-const member, as in Field.
    return TIFFFieldTable{kind, 0, static_cast<uint32_t>(N), const_cast<TIFFField*>(fields)};
}

// Lookups by (tag, type) and by name must be unambiguous within one table;
// special counts stay within -3 .. -1, and a count of 0 only marks an ignored
// tag; static tables use no codec field bits.
// Stops at the first difference, which keeps the pairwise check below within
// the compilers' constant-evaluation limits.
constexpr bool SameName(const char* a, const char* b) {
    // Both pointers advance together while the characters match and a has not ended. Because *a ==
    // *b at that point, b has not ended either, so neither string is read past its terminator. For
    // "Make" against "Model" the loop stops after one step, at 'a' against 'o'.
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // True only when both strings end at the same place. For a prefix pair such as "Speed" and
    // "SpeedRef", a stops at its terminator while b is at 'R', so the names count as different.
    // The comparison is case-sensitive, so "Make" and "make" would also count as different.
    return *a == *b;
}

// This only runs inside the static_asserts that follow each table. Any row that breaks a rule
// makes the function return false there, so the build stops instead of a bad table reaching the
// registry.
template <size_t N>
constexpr bool RowsAreConsistent(const TIFFField (&fields)[N]) {
    // Each row is first checked on its own, and then against every later row. For the 153 core
    // rows that is 153 × 152 / 2 = 11628 pairs, which is why SameName stops at the first
    // difference.
    for (size_t i = 0; i < N; ++i) {
        const TIFFField& a = fields[i];
        // Counts below TIFF_COUNT_VARIABLE32 are rejected for both reading and writing. The rows
        // that use -3, such as ClipPath, XMLPacket and ICC Profile, pass this check, so -3 stays
        // accepted. A typo such as -4 would fail the build.
        if (a.field_readcount < TIFF_COUNT_VARIABLE32 || a.field_writecount < TIFF_COUNT_VARIABLE32)
            return false;
        // A zero count is allowed only on a FIELD_IGNORE row. PerSample has 0 and 0 with
        // FIELD_IGNORE and passes. The same counts on a row carrying a real field bit would be
        // rejected.
        if ((a.field_readcount == 0 || a.field_writecount == 0) && a.field_bit != FIELD_IGNORE)
            return false;
        // Bits above FIELD_CUSTOM (65) are refused, so FIELD_CODEC (66) and any higher codec bit
        // cannot appear in these tables. Names must be non-null and non-empty, because SameName
        // dereferences them without a null test and lookups by name need something to match.
        if (a.field_bit > FIELD_CUSTOM || a.field_name == nullptr || a.field_name[0] == '\0')
            return false;
        // The inner loop starts at i + 1, so each unordered pair is compared exactly once and a
        // row is never compared with itself.
        for (size_t j = i + 1; j < N; ++j) {
            const TIFFField& b = fields[j];
            // Two rows may share a tag if their types differ, but the same tag with the same type
            // is rejected, because a (tag, type) lookup would then be ambiguous. Rows may share a
            // field bit: XResolution and YResolution both use FIELD_RESOLUTION, and StripOffsets
            // and TileOffsets both use FIELD_STRIPOFFSETS.
            if (a.field_tag == b.field_tag && a.field_type == b.field_type) return false;
            // Names must be unique within a table regardless of tag or type. Uniqueness across
            // tables is not checked here: EXIF, GPS and core are each tested separately.
            if (SameName(a.field_name, b.field_name)) return false;
        }
    }
    // Reached only when no row or pair failed a check.
    return true;
}

// The rows are listed in merge order, not by tag. For example, Gamma (42240) comes before
// CompositeImage (42080), which the pointer sort at lookup time allows. Fixed-length ASCII rows
// give their count including the terminator slot, such as 20 for DateTimeOriginal. The -1 rows
// accept any length.
constexpr TIFFField kExifFields[] = {
    CustomField(33434, "ExposureTime", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(33437, "FNumber", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(34850, "ExposureProgram", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(34852, "SpectralSensitivity", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(34855, "ISOSpeedRatings", TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16, 1),
    CustomField(34856, "OptoelectricConversionFactor", TIFF_UNDEFINED, -1, -1,
                TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(34864, "SensitivityType", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(34865, "StandardOutputSensitivity", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(34866, "RecommendedExposureIndex", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(34867, "ISOSpeed", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(34868, "ISOSpeedLatitudeyyy", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(34869, "ISOSpeedLatitudezzz", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(36864, "ExifVersion", TIFF_UNDEFINED, 4, 4, TIFF_SETGET_ARRAY_UINT8, 0),
    CustomField(36867, "DateTimeOriginal", TIFF_ASCII, 20, 20, TIFF_SETGET_ASCII, 0),
    CustomField(36868, "DateTimeDigitized", TIFF_ASCII, 20, 20, TIFF_SETGET_ASCII, 0),
    CustomField(36880, "OffsetTime", TIFF_ASCII, 7, 7, TIFF_SETGET_ASCII, 0),
    CustomField(36881, "OffsetTimeOriginal", TIFF_ASCII, 7, 7, TIFF_SETGET_ASCII, 0),
    CustomField(36882, "OffsetTimeDigitized", TIFF_ASCII, 7, 7, TIFF_SETGET_ASCII, 0),
    CustomField(37121, "ComponentsConfiguration", TIFF_UNDEFINED, 4, 4, TIFF_SETGET_ARRAY_UINT8, 0),
    CustomField(37122, "CompressedBitsPerPixel", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37377, "ShutterSpeedValue", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37378, "ApertureValue", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37379, "BrightnessValue", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37380, "ExposureBiasValue", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37381, "MaxApertureValue", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37382, "SubjectDistance", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37383, "MeteringMode", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(37384, "LightSource", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(37385, "Flash", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(37386, "FocalLength", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37396, "SubjectArea", TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16, 1),
    CustomField(37500, "MakerNote", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(37510, "UserComment", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(37520, "SubSecTime", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(37521, "SubSecTimeOriginal", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(37522, "SubSecTimeDigitized", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(37888, "Temperature", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37889, "Humidity", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37890, "Pressure", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37891, "WaterDepth", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37892, "Acceleration", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(37893, "CameraElevationAngle", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(40960, "FlashpixVersion", TIFF_UNDEFINED, 4, 4, TIFF_SETGET_ARRAY_UINT8, 0),
    CustomField(40961, "ColorSpace", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(40962, "PixelXDimension", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(40963, "PixelYDimension", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, 0),
    CustomField(40964, "RelatedSoundFile", TIFF_ASCII, 13, 13, TIFF_SETGET_ASCII, 0),
    CustomField(41483, "FlashEnergy", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41484, "SpatialFrequencyResponse", TIFF_UNDEFINED, -1, -1,
                TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(41486, "FocalPlaneXResolution", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41487, "FocalPlaneYResolution", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41488, "FocalPlaneResolutionUnit", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41492, "SubjectLocation", TIFF_SHORT, 2, 2, TIFF_SETGET_ARRAY_UINT16, 0),
    CustomField(41493, "ExposureIndex", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41495, "SensingMethod", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41728, "FileSource", TIFF_UNDEFINED, 1, 1, TIFF_SETGET_UINT8, 0),
    CustomField(41729, "SceneType", TIFF_UNDEFINED, 1, 1, TIFF_SETGET_UINT8, 0),
    CustomField(41730, "CFAPattern", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(41985, "CustomRendered", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41986, "ExposureMode", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41987, "WhiteBalance", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41988, "DigitalZoomRatio", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41989, "FocalLengthIn35mmFilm", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41990, "SceneCaptureType", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41991, "GainControl", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(41992, "Contrast", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41993, "Saturation", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41994, "Sharpness", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(41995, "DeviceSettingDescription", TIFF_UNDEFINED, -1, -1,
                TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(41996, "SubjectDistanceRange", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(42016, "ImageUniqueID", TIFF_ASCII, 33, 33, TIFF_SETGET_ASCII, 0),
    CustomField(42032, "CameraOwnerName", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(42033, "BodySerialNumber", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(42034, "LensSpecification", TIFF_RATIONAL, 4, 4, TIFF_SETGET_ARRAY_FLOAT, 0),
    CustomField(42035, "LensMake", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(42036, "LensModel", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(42037, "LensSerialNumber", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(42240, "Gamma", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, 0),
    CustomField(42080, "CompositeImage", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(42081, "SourceImageNumberOfCompositeImage", TIFF_SHORT, 2, 2,
                TIFF_SETGET_ARRAY_UINT16, 0),
    CustomField(42082, "SourceExposureTimesOfCompositeImage", TIFF_UNDEFINED, -1, -1,
                TIFF_SETGET_COUNT16_UINT8, 1),
};
// Adding or removing a row requires updating this number. A row lost in an edit, or a duplicated
// paste that RowsAreConsistent would not catch because it differs only in name and tag, then stops
// the build.
static_assert(std::size(kExifFields) == 81);
// This applies the per-row and pairwise rules at compile time to all 81 EXIF rows.
static_assert(RowsAreConsistent(kExifFields));

// RATIONAL values of GPS tags are exchanged as doubles (EXIF uses floats).
constexpr TIFFField kGpsFields[] = {
    CustomField(0, "VersionID", TIFF_BYTE, 4, 4, TIFF_SETGET_ARRAY_UINT8, 0),
    CustomField(1, "LatitudeRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(2, "Latitude", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, 0),
    CustomField(3, "LongitudeRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(4, "Longitude", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, 0),
    CustomField(5, "AltitudeRef", TIFF_BYTE, 1, 1, TIFF_SETGET_UINT8, 0),
    CustomField(6, "Altitude", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(7, "TimeStamp", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, 0),
    CustomField(8, "Satellites", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(9, "Status", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(10, "MeasureMode", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(11, "DOP", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(12, "SpeedRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(13, "Speed", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(14, "TrackRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(15, "Track", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(16, "ImgDirectionRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(17, "ImgDirection", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(18, "MapDatum", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, 0),
    CustomField(19, "DestLatitudeRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(20, "DestLatitude", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, 0),
    CustomField(21, "DestLongitudeRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(22, "DestLongitude", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_DOUBLE, 0),
    CustomField(23, "DestBearingRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(24, "DestBearing", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(25, "DestDistanceRef", TIFF_ASCII, 2, 2, TIFF_SETGET_ASCII, 0),
    CustomField(26, "DestDistance", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
    CustomField(27, "ProcessingMethod", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(28, "AreaInformation", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8, 1),
    CustomField(29, "DateStamp", TIFF_ASCII, 11, 11, TIFF_SETGET_ASCII, 0),
    CustomField(30, "Differential", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, 0),
    CustomField(31, "HorizontalPositioningError", TIFF_RATIONAL, 1, 1, TIFF_SETGET_DOUBLE, 0),
};
// GPS tags run from 0 through 31, each once, which gives these 32 rows.
static_assert(std::size(kGpsFields) == 32);
// The GPS rows get the same compile-time checks. Tag 0 is valid here, because only counts, bits
// and names are constrained, not tag values.
static_assert(RowsAreConsistent(kGpsFields));

// These tables are defined before kCoreFields because the EXIFIFDOffset row stores the address of
// kExifTable as its subtable, and that address must name an object already declared.
constexpr TIFFFieldTable kExifTable = StaticTable(tfiatExif, kExifFields);
// The GPSIFDOffset row in the core table stores this table's address as its subtable.
constexpr TIFFFieldTable kGpsTable = StaticTable(tfiatGps, kGpsFields);

// SubIFD points back at the image table: SubIFDs are image directories.
extern const TIFFFieldTable kCoreTable;

// SMinSampleValue and SMaxSampleValue have no type of their own (NOTYPE): the
// directory writer chooses their file type from the directory.
constexpr TIFFField kCoreFields[] = {
    Field(254, "SubfileType", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_SUBFILETYPE, 1, 0),
    Field(255, "OldSubfileType", TIFF_SHORT, 1, 1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0),
    Field(256, "ImageWidth", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_IMAGEDIMENSIONS, 0, 0),
    Field(257, "ImageLength", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_IMAGEDIMENSIONS, 1, 0),
    Field(258, "BitsPerSample", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_BITSPERSAMPLE, 0, 0),
    Field(259, "Compression", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_COMPRESSION, 0, 0),
    Field(262, "PhotometricInterpretation", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_PHOTOMETRIC,
          0, 0),
    Field(263, "Threshholding", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_THRESHHOLDING, 1, 0),
    Field(264, "CellWidth", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0),
    Field(265, "CellLength", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0),
    Field(266, "FillOrder", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_FILLORDER, 0, 0),
    Field(269, "DocumentName", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(270, "ImageDescription", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(271, "Make", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(272, "Model", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(273, "StripOffsets", TIFF_LONG8, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_STRIPOFFSETS, 0, 0),
    Field(274, "Orientation", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_ORIENTATION, 0, 0),
    Field(277, "SamplesPerPixel", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_SAMPLESPERPIXEL, 0,
          0),
    Field(278, "RowsPerStrip", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_ROWSPERSTRIP, 0, 0),
    Field(279, "StripByteCounts", TIFF_LONG8, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_STRIPBYTECOUNTS,
          0, 0),
    Field(280, "MinSampleValue", TIFF_SHORT, -2, -1, TIFF_SETGET_UINT16, FIELD_MINSAMPLEVALUE, 1,
          0),
    Field(281, "MaxSampleValue", TIFF_SHORT, -2, -1, TIFF_SETGET_UINT16, FIELD_MAXSAMPLEVALUE, 1,
          0),
    Field(282, "XResolution", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_RESOLUTION, 1, 0),
    Field(283, "YResolution", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_RESOLUTION, 1, 0),
    Field(284, "PlanarConfiguration", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_PLANARCONFIG, 0,
          0),
    Field(285, "PageName", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(286, "XPosition", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_POSITION, 1, 0),
    Field(287, "YPosition", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_POSITION, 1, 0),
    Field(288, "FreeOffsets", TIFF_LONG8, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 0, 0),
    Field(289, "FreeByteCounts", TIFF_LONG8, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 0, 0),
    Field(290, "GrayResponseUnit", TIFF_SHORT, 1, 1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0),
    Field(291, "GrayResponseCurve", TIFF_SHORT, -1, -1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0),
    Field(296, "ResolutionUnit", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_RESOLUTIONUNIT, 1, 0),
    Field(297, "PageNumber", TIFF_SHORT, 2, 2, TIFF_SETGET_UINT16_PAIR, FIELD_PAGENUMBER, 1, 0),
    Field(300, "ColorResponseUnit", TIFF_SHORT, 1, 1, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0),
    Field(301, "TransferFunction", TIFF_SHORT, -1, -1, TIFF_SETGET_SPECIAL, FIELD_TRANSFERFUNCTION,
          1, 0),
    Field(305, "Software", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(306, "DateTime", TIFF_ASCII, 20, 20, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(315, "Artist", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(316, "HostComputer", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(318, "WhitePoint", TIFF_RATIONAL, 2, 2, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(319, "PrimaryChromaticities", TIFF_RATIONAL, 6, 6, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM,
          1, 0),
    Field(320, "ColorMap", TIFF_SHORT, -1, -1, TIFF_SETGET_SPECIAL, FIELD_COLORMAP, 1, 0),
    Field(321, "HalftoneHints", TIFF_SHORT, 2, 2, TIFF_SETGET_UINT16_PAIR, FIELD_HALFTONEHINTS, 1,
          0),
    Field(322, "TileWidth", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_TILEDIMENSIONS, 0, 0),
    Field(323, "TileLength", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_TILEDIMENSIONS, 0, 0),
    Field(324, "TileOffsets", TIFF_LONG8, -1, 1, TIFF_SETGET_UNDEFINED, FIELD_STRIPOFFSETS, 0, 0),
    Field(325, "TileByteCounts", TIFF_LONG8, -1, 1, TIFF_SETGET_UNDEFINED, FIELD_STRIPBYTECOUNTS, 0,
          0),
    Field(330, "SubIFD", TIFF_IFD8, -1, -1, TIFF_SETGET_COUNT16_IFD8, FIELD_SUBIFD, 1, 1,
          &kCoreTable),
    Field(332, "InkSet", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 0, 0),
    Field(333, "InkNames", TIFF_ASCII, -1, -1, TIFF_SETGET_COUNT16_ASCII, FIELD_INKNAMES, 1, 1),
    Field(334, "NumberOfInks", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_NUMBEROFINKS, 1, 0),
    Field(336, "DotRange", TIFF_SHORT, 2, 2, TIFF_SETGET_UINT16_PAIR, FIELD_CUSTOM, 0, 0),
    Field(337, "TargetPrinter", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(338, "ExtraSamples", TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16, FIELD_EXTRASAMPLES,
          0, 1),
    Field(339, "SampleFormat", TIFF_SHORT, -1, -1, TIFF_SETGET_UINT16, FIELD_SAMPLEFORMAT, 0, 0),
    Field(340, "SMinSampleValue", TIFF_NOTYPE, -2, -1, TIFF_SETGET_DOUBLE, FIELD_SMINSAMPLEVALUE, 1,
          0),
    Field(341, "SMaxSampleValue", TIFF_NOTYPE, -2, -1, TIFF_SETGET_DOUBLE, FIELD_SMAXSAMPLEVALUE, 1,
          0),
    Field(343, "ClipPath", TIFF_BYTE, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 0, 1),
    Field(344, "XClipPathUnits", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 0, 0),
    Field(345, "YClipPathUnits", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 0, 0),
    Field(529, "YCbCrCoefficients", TIFF_RATIONAL, 3, 3, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 0,
          0),
    Field(530, "YCbCrSubsampling", TIFF_SHORT, 2, 2, TIFF_SETGET_UINT16_PAIR,
          FIELD_YCBCRSUBSAMPLING, 0, 0),
    Field(531, "YCbCrPositioning", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_YCBCRPOSITIONING, 0,
          0),
    Field(532, "ReferenceBlackWhite", TIFF_RATIONAL, 6, 6, TIFF_SETGET_ARRAY_FLOAT,
          FIELD_REFBLACKWHITE, 1, 0),
    Field(700, "XMLPacket", TIFF_BYTE, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 1, 1),
    Field(32995, "Matteing", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_EXTRASAMPLES, 0, 0),
    Field(32996, "DataType", TIFF_SHORT, -2, -1, TIFF_SETGET_UINT16, FIELD_SAMPLEFORMAT, 0, 0),
    Field(32997, "ImageDepth", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_IMAGEDEPTH, 0, 0),
    Field(32998, "TileDepth", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_TILEDEPTH, 0, 0),
    Field(33300, "ImageFullWidth", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(33301, "ImageFullLength", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(33302, "TextureFormat", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(33303, "TextureWrapModes", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(33304, "FieldOfViewCotangent", TIFF_FLOAT, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(33305, "MatrixWorldToScreen", TIFF_FLOAT, 16, 16, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM,
          1, 0),
    Field(33306, "MatrixWorldToCamera", TIFF_FLOAT, 16, 16, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM,
          1, 0),
    Field(33432, "Copyright", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(33723, "RichTIFFIPTC", TIFF_UNDEFINED, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 1,
          1),
    Field(34377, "Photoshop", TIFF_BYTE, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 1, 1),
    Field(34665, "EXIFIFDOffset", TIFF_IFD8, 1, 1, TIFF_SETGET_IFD8, FIELD_CUSTOM, 1, 0,
          &kExifTable),
    Field(34675, "ICC Profile", TIFF_UNDEFINED, -3, -3, TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 1,
          1),
    Field(34853, "GPSIFDOffset", TIFF_IFD8, 1, 1, TIFF_SETGET_IFD8, FIELD_CUSTOM, 1, 0, &kGpsTable),
    Field(34908, "FaxRecvParams", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(34909, "FaxSubAddress", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(34910, "FaxRecvTime", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(34911, "FaxDcs", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(37439, "StoNits", TIFF_DOUBLE, 1, 1, TIFF_SETGET_DOUBLE, FIELD_CUSTOM, 0, 0),
    Field(37724, "Adobe Photoshop Document Data Block", TIFF_UNDEFINED, -3, -3,
          TIFF_SETGET_COUNT32_UINT8, FIELD_CUSTOM, 1, 1),
    Field(40965, "InteroperabilityIFDOffset", TIFF_IFD8, 1, 1, TIFF_SETGET_IFD8, FIELD_CUSTOM, 0,
          0),
    Field(50706, "DNGVersion", TIFF_BYTE, 4, 4, TIFF_SETGET_ARRAY_UINT8, FIELD_CUSTOM, 1, 0),
    Field(50707, "DNGBackwardVersion", TIFF_BYTE, 4, 4, TIFF_SETGET_ARRAY_UINT8, FIELD_CUSTOM, 1,
          0),
    Field(50708, "UniqueCameraModel", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(50709, "LocalizedCameraModel", TIFF_BYTE, -1, -1, TIFF_SETGET_COUNT16_UINT8, FIELD_CUSTOM,
          1, 1),
    Field(50710, "CFAPlaneColor", TIFF_BYTE, -1, -1, TIFF_SETGET_COUNT16_UINT8, FIELD_CUSTOM, 1, 1),
    Field(50711, "CFALayout", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0),
    Field(50712, "LinearizationTable", TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16, FIELD_CUSTOM,
          1, 1),
    Field(50713, "BlackLevelRepeatDim", TIFF_SHORT, 2, 2, TIFF_SETGET_ARRAY_UINT16, FIELD_CUSTOM, 1,
          0),
    Field(50714, "BlackLevel", TIFF_RATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1,
          1),
    Field(50715, "BlackLevelDeltaH", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50716, "BlackLevelDeltaV", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50717, "WhiteLevel", TIFF_LONG, -1, -1, TIFF_SETGET_COUNT16_UINT32, FIELD_CUSTOM, 1, 1),
    Field(50718, "DefaultScale", TIFF_RATIONAL, 2, 2, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50780, "BestQualityScale", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50719, "DefaultCropOrigin", TIFF_RATIONAL, 2, 2, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1,
          0),
    Field(50720, "DefaultCropSize", TIFF_RATIONAL, 2, 2, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1,
          0),
    Field(50721, "ColorMatrix1", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1,
          1),
    Field(50722, "ColorMatrix2", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1,
          1),
    Field(50723, "CameraCalibration1", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50724, "CameraCalibration2", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50725, "ReductionMatrix1", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50726, "ReductionMatrix2", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50727, "AnalogBalance", TIFF_RATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1,
          1),
    Field(50728, "AsShotNeutral", TIFF_RATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1,
          1),
    Field(50729, "AsShotWhiteXY", TIFF_RATIONAL, 2, 2, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50730, "BaselineExposure", TIFF_SRATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50731, "BaselineNoise", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50732, "BaselineSharpness", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50733, "BayerGreenSplit", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(50734, "LinearResponseLimit", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50735, "CameraSerialNumber", TIFF_ASCII, -1, -1, TIFF_SETGET_ASCII, FIELD_CUSTOM, 1, 0),
    Field(50736, "LensInfo", TIFF_RATIONAL, 4, 4, TIFF_SETGET_ARRAY_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50737, "ChromaBlurRadius", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50738, "AntiAliasStrength", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50739, "ShadowScale", TIFF_RATIONAL, 1, 1, TIFF_SETGET_FLOAT, FIELD_CUSTOM, 1, 0),
    Field(50740, "DNGPrivateData", TIFF_BYTE, -1, -1, TIFF_SETGET_COUNT16_UINT8, FIELD_CUSTOM, 1,
          1),
    Field(50741, "MakerNoteSafety", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0),
    Field(50778, "CalibrationIlluminant1", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1,
          0),
    Field(50779, "CalibrationIlluminant2", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1,
          0),
    Field(50781, "RawDataUniqueID", TIFF_BYTE, 16, 16, TIFF_SETGET_ARRAY_UINT8, FIELD_CUSTOM, 1, 0),
    Field(50827, "OriginalRawFileName", TIFF_BYTE, -1, -1, TIFF_SETGET_COUNT16_UINT8, FIELD_CUSTOM,
          1, 1),
    Field(50828, "OriginalRawFileData", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8,
          FIELD_CUSTOM, 1, 1),
    Field(50829, "ActiveArea", TIFF_LONG, 4, 4, TIFF_SETGET_ARRAY_UINT32, FIELD_CUSTOM, 1, 0),
    Field(50830, "MaskedAreas", TIFF_LONG, -1, -1, TIFF_SETGET_COUNT16_UINT32, FIELD_CUSTOM, 1, 1),
    Field(50831, "AsShotICCProfile", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8,
          FIELD_CUSTOM, 1, 1),
    Field(50832, "AsShotPreProfileMatrix", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(50833, "CurrentICCProfile", TIFF_UNDEFINED, -1, -1, TIFF_SETGET_COUNT16_UINT8,
          FIELD_CUSTOM, 1, 1),
    Field(50834, "CurrentPreProfileMatrix", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT,
          FIELD_CUSTOM, 1, 1),
    Field(65563, "PerSample", TIFF_SHORT, 0, 0, TIFF_SETGET_UNDEFINED, FIELD_IGNORE, 1, 0),
    Field(33421, "EP CFARepeatPatternDim", TIFF_SHORT, 2, 2, TIFF_SETGET_ARRAY_UINT16, FIELD_CUSTOM,
          1, 0),
    Field(33422, "EP CFAPattern", TIFF_BYTE, -1, -1, TIFF_SETGET_COUNT16_UINT8, FIELD_CUSTOM, 1, 1),
    Field(346, "Indexed", TIFF_SHORT, 1, 1, TIFF_SETGET_UINT16, FIELD_CUSTOM, 1, 0),
    Field(400, "GlobalParametersIFD", TIFF_IFD8, 1, 1, TIFF_SETGET_IFD8, FIELD_CUSTOM, 1, 0),
    Field(401, "ProfileType", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(402, "FaxProfile", TIFF_BYTE, 1, 1, TIFF_SETGET_UINT8, FIELD_CUSTOM, 1, 0),
    Field(403, "CodingMethods", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(404, "VersionYear", TIFF_BYTE, 4, 4, TIFF_SETGET_ARRAY_UINT8, FIELD_CUSTOM, 1, 0),
    Field(405, "ModeNumber", TIFF_BYTE, 1, 1, TIFF_SETGET_UINT8, FIELD_CUSTOM, 1, 0),
    Field(433, "Decode", TIFF_SRATIONAL, -1, -1, TIFF_SETGET_COUNT16_FLOAT, FIELD_CUSTOM, 1, 1),
    Field(434, "ImageBaseColor", TIFF_SHORT, -1, -1, TIFF_SETGET_COUNT16_UINT16, FIELD_CUSTOM, 1,
          1),
    Field(435, "T82Options", TIFF_LONG, 1, 1, TIFF_SETGET_UINT32, FIELD_CUSTOM, 1, 0),
    Field(559, "StripRowCounts", TIFF_LONG, -1, -1, TIFF_SETGET_COUNT16_UINT32, FIELD_CUSTOM, 1, 1),
    Field(34732, "ImageLayer", TIFF_LONG, 2, 2, TIFF_SETGET_ARRAY_UINT32, FIELD_CUSTOM, 1, 0),
};
// Among the 153 rows, BestQualityScale (50780) sits before DefaultCropOrigin (50719), which the
// sorted lookups allow. PerSample uses 65563, which is above the 0xFFFF bound that DirPseudoPrefix
// in dir_model.h tests.
static_assert(std::size(kCoreFields) == 153);
// The core table is checked the same way. Its SampleFormat row (339) and DataType row (32996)
// share FIELD_SAMPLEFORMAT, and this is accepted because the tags differ.
static_assert(RowsAreConsistent(kCoreFields));

// This defines the object that the earlier extern declaration named. The SubIFD row already holds
// its address, so a SubIFD's subtable is this same image table.
constexpr TIFFFieldTable kCoreTable = StaticTable(tfiatImage, kCoreFields);

}  // namespace

// Returns the address of a table with static storage. The pointer stays valid for the whole run.
// Since the table is marked static by its zero size field, the registry must never free it or
// write through it.
const TIFFFieldTable* _TIFFGetCoreFields() { return &kCoreTable; }

// This has C linkage, so C callers can reach it. It returns the EXIF table, whose rows all use
// FIELD_CUSTOM, with the same lifetime and no-free rule as the core table.
extern "C" const TIFFFieldTable* _TIFFGetExifFields(void) { return &kExifTable; }

// Also C-callable. It returns the GPS table, whose RATIONAL values are exchanged as doubles,
// unlike the float exchange used by the EXIF rows.
extern "C" const TIFFFieldTable* _TIFFGetGpsFields(void) { return &kGpsTable; }
