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

[[nodiscard]] int CodecNoop(TIFF*) { return 1; }
[[nodiscard]] int CodecNoopSample(TIFF*, uint16_t) { return 1; }
void CodecNoopVoid(TIFF*) {}

// The "not implemented" reporters name the directory's codec when one is
// known for its compression value.
[[nodiscard]] int CodecNotDecoding(TIFF* tif, const char* what) {
    const TIFFCodecEntry* c = TIFFFindCODEC(tif->tif_dir.td_compression);
    if (c && c->name)
        return quarvel::fail(tif, tif->tif_name, "%s %s decoding is not implemented", c->name,
                             what);
    return quarvel::fail(tif, tif->tif_name, "Compression scheme %u %s decoding is not implemented",
                         unsigned{tif->tif_dir.td_compression}, what);
}

[[nodiscard]] int CodecNotEncoding(TIFF* tif, const char* what) {
    const TIFFCodecEntry* c = TIFFFindCODEC(tif->tif_dir.td_compression);
    if (c && c->name)
        return quarvel::failWith(-1, tif, tif->tif_name, "%s %s encoding is not implemented",
                                 c->name, what);
    return quarvel::failWith(-1, tif, tif->tif_name,
                             "Compression scheme %u %s encoding is not implemented",
                             unsigned{tif->tif_dir.td_compression}, what);
}

constexpr char kScanline[] = "scanline";
constexpr char kStrip[] = "strip";
constexpr char kTile[] = "tile";

// The default coders report the operation they cannot perform.
template <int (*kReport)(TIFF*, const char*), const char* kWhat>
[[nodiscard]] int CodecCannotCode(TIFF* tif, uint8_t*, tmsize, uint16_t) {
    return kReport(tif, kWhat);
}

[[nodiscard]] int CodecNoRowSeek(TIFF* tif, uint32_t) {
    return quarvel::fail(tif, tif->tif_name,
                         "Compression algorithm does not support random access");
}

CodecNode* CodecNodeOf(const TIFFCodecEntry* c) {
    for (CodecNode* node = gRegisteredCodecs; node; node = node->next)
        if (node->info == c) return node;
    return nullptr;
}

// Appends the entry to a zero-terminated array being built; false (with the
// array freed) when it cannot grow.
[[nodiscard]] bool CodecListAppend(TIFFCodecEntry*& list, tmsize& count,
                                   const TIFFCodecEntry& entry) {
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
    tif->tif_decoderow = CodecCannotCode<CodecNotDecoding, kScanline>;
    tif->tif_encoderow = CodecCannotCode<CodecNotEncoding, kScanline>;
    tif->tif_decodestrip = CodecCannotCode<CodecNotDecoding, kStrip>;
    tif->tif_encodestrip = CodecCannotCode<CodecNotEncoding, kStrip>;
    tif->tif_decodetile = CodecCannotCode<CodecNotDecoding, kTile>;
    tif->tif_encodetile = CodecCannotCode<CodecNotEncoding, kTile>;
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
        const char* name = !c                       ? "(null)"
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

// ---- The codec skeleton (codec.h) -------------------------------------------

namespace quarvel {

namespace {

template <typename Method>
void CodecSet(Method& slot, Method method) {
    if (method) slot = method;
}

// One direction's row, strip and tile slots: each its own method, else `code`.
template <typename Direction>
void CodecSetCoders(TIFFCodeMethod& row, TIFFCodeMethod& strip, TIFFCodeMethod& tile,
                    const Direction& d) {
    CodecSet(row, d.row ? d.row : d.code);
    CodecSet(strip, d.strip ? d.strip : d.code);
    CodecSet(tile, d.tile ? d.tile : d.code);
}

}  // namespace

void CodecInstallSlots(TIFF* tif, const CodecSlots& slots) {
    CodecSet(tif->tif_fixuptags, slots.fixuptags);
    CodecSet(tif->tif_setupdecode, slots.decode.setup);
    CodecSet(tif->tif_predecode, slots.decode.pre);
    CodecSetCoders(tif->tif_decoderow, tif->tif_decodestrip, tif->tif_decodetile, slots.decode);
    CodecSet(tif->tif_setupencode, slots.encode.setup);
    CodecSet(tif->tif_preencode, slots.encode.pre);
    CodecSet(tif->tif_postencode, slots.encode.post);
    CodecSetCoders(tif->tif_encoderow, tif->tif_encodestrip, tif->tif_encodetile, slots.encode);
    CodecSet(tif->tif_rowseek, slots.rowseek);
    CodecSet(tif->tif_codecclose, slots.codecclose);
    CodecSet(tif->tif_codeccleanup, slots.codeccleanup);
}

int CodecMergeFields(TIFF* tif, std::span<const TIFFField> fields, const char* module,
                     const char* message) {
    if (!_TIFFMergeFields(tif, fields.data(), static_cast<uint32_t>(fields.size())))
        return fail(tif, module, "%s", message);
    return 1;
}

void CodecChainTags(TIFF* tif, CodecTagChain& chain, const CodecTagMethods& mine) {
    if (!mine.vsetfield) return;
    TIFFTagMethods& methods = tif->tif_tagmethods;
    chain.vgetparent = methods.vgetfield;
    methods.vgetfield = mine.vgetfield;
    chain.vsetparent = methods.vsetfield;
    methods.vsetfield = mine.vsetfield;
    chain.printdir_chained = mine.printdir != nullptr;
    if (chain.printdir_chained) {
        chain.printdirparent = methods.printdir;
        methods.printdir = mine.printdir;
    }
}

void CodecRestoreTags(TIFF* tif, const CodecTagChain& chain) {
    if (!chain.vsetparent) return;
    TIFFTagMethods& methods = tif->tif_tagmethods;
    methods.vgetfield = chain.vgetparent;
    methods.vsetfield = chain.vsetparent;
    if (chain.printdir_chained) methods.printdir = chain.printdirparent;
}

bool CodecFlushOutput(TIFF* tif, uint8_t* end) {
    tif->tif_rawleft = end - tif->tif_rawdata;
    tif->tif_rawpos = end;
    return _TIFFFlushRawData(tif) != 0;
}

}  // namespace quarvel
