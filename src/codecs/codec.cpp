// The codec slots' defaults, codec selection and registration.
#include <cstdio>
#include <cstring>
#include <new>

#include "codecs/codec.h"
#include "data/geometry.h"

namespace {

// One registration: the node, its entry and the name copy live in one block
// allocated without a handle, so no open file's limits count it.
struct CodecNode {
    CodecNode* next;
    TIFFCodecEntry* info;
    TIFFCodecEntry entry;
    // The name and its NUL follow the record.
};

// Newest first; searched before the built-in table.
constinit CodecNode* gRegisteredCodecs = nullptr;

// The last entry freed by TIFFUnRegisterCODEC and its name, so that removing
// it a second time can be reported without reading the freed block.
constinit const TIFFCodecEntry* gLastUnregistered = nullptr;
constinit char gLastUnregisteredName[128] = {};

int CodecNoop(TIFF*) { return 1; }
int CodecNoopSample(TIFF*, uint16_t) { return 1; }
void CodecNoopVoid(TIFF*) {}

// The "not implemented" reporters name the directory's codec when one is
// known for its compression value.
int CodecNotDecoding(TIFF* tif, const char* what) {
    const TIFFCodecEntry* c = TIFFFindCODEC(tif->tif_dir.td_compression);
    if (c && c->name)
        return quarvel::fail(tif, tif->tif_name, "%s %s decoding is not implemented", c->name, what);
    return quarvel::fail(tif, tif->tif_name, "Compression scheme %u %s decoding is not implemented",
                         unsigned{tif->tif_dir.td_compression}, what);
}

int CodecNotEncoding(TIFF* tif, const char* what) {
    const TIFFCodecEntry* c = TIFFFindCODEC(tif->tif_dir.td_compression);
    if (c && c->name)
        TIFFErrorExtR(tif, tif->tif_name, "%s %s encoding is not implemented", c->name, what);
    else
        TIFFErrorExtR(tif, tif->tif_name, "Compression scheme %u %s encoding is not implemented",
                      unsigned{tif->tif_dir.td_compression}, what);
    return -1;
}

int CodecNoDecodeRow(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotDecoding(tif, "scanline"); }
int CodecNoDecodeStrip(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotDecoding(tif, "strip"); }
int CodecNoDecodeTile(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotDecoding(tif, "tile"); }
int CodecNoEncodeRow(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotEncoding(tif, "scanline"); }
int CodecNoEncodeStrip(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotEncoding(tif, "strip"); }
int CodecNoEncodeTile(TIFF* tif, uint8_t*, tmsize, uint16_t) { return CodecNotEncoding(tif, "tile"); }

int CodecNoRowSeek(TIFF* tif, uint32_t) {
    return quarvel::fail(tif, tif->tif_name, "Compression algorithm does not support random access");
}

CodecNode* CodecNodeOf(const TIFFCodecEntry* c) {
    for (CodecNode* node = gRegisteredCodecs; node; node = node->next)
        if (node->info == c) return node;
    return nullptr;
}

// Appends the entry to a zero-terminated array being built; false (with the
// array freed) when it cannot grow.
bool CodecListAppend(TIFFCodecEntry*& list, tmsize& count, const TIFFCodecEntry& entry) {
    const tmsize grown = count + 1;
    void* p = _TIFFreallocExt(nullptr, list, grown * static_cast<tmsize>(sizeof(TIFFCodecEntry)));
    if (!p) {
        _TIFFfreeExt(nullptr, list);
        list = nullptr;
        return false;
    }
    list = static_cast<TIFFCodecEntry*>(p);
    list[count] = entry;
    count = grown;
    return true;
}

}  // namespace

void _TIFFSetDefaultCodecMethods(TIFF* tif) {
    tif->tif_fixuptags = CodecNoop;
    tif->tif_setupdecode = CodecNoop;
    tif->tif_predecode = CodecNoopSample;
    tif->tif_setupencode = CodecNoop;
    tif->tif_preencode = CodecNoopSample;
    tif->tif_postencode = CodecNoop;
    tif->tif_decoderow = CodecNoDecodeRow;
    tif->tif_encoderow = CodecNoEncodeRow;
    tif->tif_decodestrip = CodecNoDecodeStrip;
    tif->tif_encodestrip = CodecNoEncodeStrip;
    tif->tif_decodetile = CodecNoDecodeTile;
    tif->tif_encodetile = CodecNoEncodeTile;
    tif->tif_codecclose = CodecNoopVoid;
    tif->tif_rowseek = CodecNoRowSeek;
    tif->tif_codeccleanup = CodecNoopVoid;
    tif->tif_defaultstripsize = quarvel::DefaultStripSize;
    tif->tif_defaulttilesize = quarvel::DefaultTileSize;
    tif->tif_candecode = 1;
    tif->tif_canencode = 1;
    tif->tif_flags &= ~(TIFF_NOBITREV | TIFF_NORAWREAD);
}

extern "C" {

int TIFFSetCompressionScheme(TIFF* tif, int scheme) {
    const TIFFCodecEntry* c = TIFFFindCODEC(static_cast<uint16_t>(scheme));
    // A codec still installed (the directory model cleans up before calling,
    // a direct caller may not) would leak its state, and its tag procedures
    // would be chained under the new codec's and read the new state.
    if (tif->tif_codecstate && tif->tif_codeccleanup) tif->tif_codeccleanup(tif);
    // A freshly installed codec has never run its setup.
    tif->tif_flags &= ~TIFF_CODERREADY;
    _TIFFSetDefaultCodecMethods(tif);
    if (!c || !c->init) return 1;
    const int ok = c->init(tif, scheme);
    if (!ok) _TIFFSetDefaultCodecMethods(tif);
    return ok;
}

const TIFFCodecEntry* TIFFFindCODEC(uint16_t scheme) {
    for (const CodecNode* node = gRegisteredCodecs; node; node = node->next)
        if (node->info->scheme == scheme) return node->info;
    for (const TIFFCodecEntry& c : quarvel::BuiltinCodecs())
        if (c.scheme == scheme) return &c;
    return nullptr;
}

TIFFCodecEntry* TIFFRegisterCODEC(uint16_t scheme, const char* name, TIFFInitMethod init) {
    if (!name) name = "";
    const size_t length = std::strlen(name);
    void* block = _TIFFmallocExt(nullptr, static_cast<tmsize>(sizeof(CodecNode) + length + 1));
    if (!block) {
        TIFFErrorExt(nullptr, "TIFFRegisterCODEC", "No space to register compression scheme %s",
                     name);
        return nullptr;
    }
    auto* node = new (block) CodecNode{};
    char* copy = reinterpret_cast<char*>(node + 1);
    std::memcpy(copy, name, length + 1);
    node->info = &node->entry;
    node->entry = {copy, scheme, init};
    node->next = gRegisteredCodecs;
    gRegisteredCodecs = node;
    if (gLastUnregistered == node->info) gLastUnregistered = nullptr;
    return node->info;
}

void TIFFUnRegisterCODEC(TIFFCodecEntry* c) {
    CodecNode* node = CodecNodeOf(c);
    if (!node) {
        // c may be the entry this function freed last; its name was kept.
        const char* name = !c                        ? "(null)"
                           : c == gLastUnregistered ? gLastUnregisteredName
                           : c->name                ? c->name
                                                    : "";
        TIFFErrorExt(nullptr, "TIFFUnRegisterCODEC",
                     "Cannot remove compression scheme %s; not registered", name);
        return;
    }
    for (CodecNode** link = &gRegisteredCodecs; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            break;
        }
    }
    gLastUnregistered = c;
    std::snprintf(gLastUnregisteredName, sizeof gLastUnregisteredName, "%s", node->entry.name);
    _TIFFfreeExt(nullptr, node);
}

int TIFFIsCODECConfigured(uint16_t scheme) {
    const TIFFCodecEntry* c = TIFFFindCODEC(scheme);
    return c && c->init && c->init != TIFFInitNotConfigured ? 1 : 0;
}

TIFFCodecEntry* TIFFGetConfiguredCODECs(void) {
    TIFFCodecEntry* list = nullptr;
    tmsize count = 0;
    for (const CodecNode* node = gRegisteredCodecs; node; node = node->next)
        if (!CodecListAppend(list, count, *node->info)) return nullptr;
    for (const TIFFCodecEntry& c : quarvel::BuiltinCodecs())
        if (TIFFIsCODECConfigured(c.scheme) && !CodecListAppend(list, count, c)) return nullptr;
    if (!CodecListAppend(list, count, TIFFCodecEntry{nullptr, 0, nullptr})) return nullptr;
    return list;
}

}  // extern "C"
