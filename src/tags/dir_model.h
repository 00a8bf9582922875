// Shared by the units of the directory model: setting fields, getting
// fields, custom values, and the gate, reset and release in tif_dir.cpp.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/handle.h"
#include "core/owned_buffer.h"
#include "tags/tif_dir.h"

namespace quarvel::dirmodel {

inline constexpr char kSetModule[] = "_TIFFVSetField";
inline constexpr char kGetModule[] = "_TIFFVGetField";
inline constexpr char kCustomValueReason[] = "custom tag binary object";

inline const char* DirPseudoPrefix(uint32_t tag) { return tag > 0xFFFF ? "pseudo-" : ""; }
inline const char* DirTagName(const TIFFField* fip) { return quarvel::FieldNameOr(fip, "Unknown"); }

// Application definitions may carry any 16-bit field bit; the mask has 128.
inline bool DirFieldIsSet(const TIFF* tif, unsigned bit) {
    return bit <= FIELD_LAST && TIFFFieldSet(tif, bit);
}
inline void DirSetBit(TIFF* tif, unsigned bit) {
    if (bit <= FIELD_LAST) TIFFSetFieldBit(tif, bit);
}
inline void DirClrBit(TIFF* tif, unsigned bit) {
    if (bit <= FIELD_LAST) TIFFClrFieldBit(tif, bit);
}

// 8- and 16-bit values travel promoted to int; only the low 16 bits count.
// Arguments are read with va_arg in the function that owns the list: where a
// va_list is passed by value (AArch64), a callee's va_arg does not advance
// the caller's list.
constexpr uint16_t DirLow16(int v) { return static_cast<uint16_t>(v); }

inline int DirBadValue(TIFF* tif, const TIFFField* fip, uint32_t value) {
    return quarvel::fail(tif, kSetModule, "%s: Bad value %u for \"%s\" tag", tif->tif_name, value,
                         DirTagName(fip));
}

inline int DirBadValueDouble(TIFF* tif, const TIFFField* fip, double value) {
    return quarvel::fail(tif, kSetModule, "%s: Bad value %f for \"%s\" tag", tif->tif_name, value,
                         DirTagName(fip));
}

inline int DirNullValue(TIFF* tif, const TIFFField* fip) {
    return quarvel::fail(tif, kSetModule, "%s: Null pointer value for \"%s\" tag", tif->tif_name,
                         DirTagName(fip));
}

inline int DirBadFieldType(TIFF* tif, const TIFFField* fip) {
    return quarvel::fail(tif, kSetModule, "%s: Bad field type %d for \"%s\"", tif->tif_name,
                         static_cast<int>(fip->field_type), DirTagName(fip));
}

template <typename T>
inline void DirFree(TIFF* tif, T*& member) {
    _TIFFfreeExt(tif, member);
    member = nullptr;
}

// A private copy of count values.  count 0 gives null and succeeds; a null
// source for a non-empty array fails, as does the allocation.
template <typename T>
[[nodiscard]] bool DirCopyArray(TIFF* tif, const TIFFField* fip, const T* src, uint64_t count,
                                T*& out) {
    out = nullptr;
    if (count == 0) return true;
    if (!src) return DirNullValue(tif, fip);
    if (count > static_cast<uint64_t>(std::numeric_limits<tmsize>::max()))
        return DirBadValue(tif, fip, std::numeric_limits<uint32_t>::max());
    out = static_cast<T*>(
        _TIFFCheckMalloc(tif, static_cast<tmsize>(count), sizeof(T), DirTagName(fip)));
    if (!out) return false;
    std::memcpy(out, src, static_cast<size_t>(count) * sizeof(T));
    return true;
}

inline void DirFreeTransferFunction(TIFF* tif) {
    for (uint16_t*& table : tif->tif_dir.td_transferfunction) DirFree(tif, table);
}

// Setting (set_field.cpp) and getting (get_field.cpp) the tags kept in
// TIFFDir members; 1, or 0 after reporting.
[[nodiscard]] int DirSetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap);
[[nodiscard]] int DirGetStandard(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap);

// Custom values (custom_values.cpp).
// Index of the custom value of tag, or -1.
int DirFindCustom(const TIFFDir& td, uint32_t tag);
[[nodiscard]] int DirSetCustom(TIFF* tif, const TIFFField* fip, va_list ap);
[[nodiscard]] int DirGetCustom(TIFF* tif, const TIFFField* fip, uint32_t tag, va_list ap);

}  // namespace quarvel::dirmodel
