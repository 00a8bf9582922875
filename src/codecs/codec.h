// The codec slots' defaults, the codec table, the codec initialisers and the
// skeleton every codec file is built on.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "core/handle.h"
#include "data/image_data.h"
#include "tags/tif_dir.h"

// Codec initialisers: called after the defaults are installed, they fill the
// slots they implement; 1, or 0 after reporting.
extern "C" {
[[nodiscard]] int TIFFInitNone(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitNotConfigured(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitLZW(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitPackBits(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitThunderScan(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitNeXT(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitJPEG(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitOJPEG(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitCCITTRLE(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitCCITTRLEW(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitCCITTFax3(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitCCITTFax4(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitZIP(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitPixarLog(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitSGILog(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitLZMA(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitZSTD(TIFF* tif, int scheme);
[[nodiscard]] int TIFFInitWebP(TIFF* tif, int scheme);
}

struct PredictorState;

// The "Predictor" filter (predict.h), started and ended by the codec skeleton
// for a state whose first member is `PredictorState predict`.
//
// Merges the "Predictor" tag, takes over the tag procedures and wraps the
// codec's setup slots (which must be installed already); 1, or 0 after
// reporting.  The state must be zero-filled before the call.
[[nodiscard]] int TIFFPredictorInit(TIFF* tif);
// Puts back the procedures TIFFPredictorInit replaced and frees the
// predictor's buffer; returns 1.
[[nodiscard]] int TIFFPredictorCleanup(TIFF* tif);

namespace quarvel {

// The built-in codec table, without its terminating row of zeros.
std::span<const TIFFCodecEntry> BuiltinCodecs();

// ---- The codec skeleton ----------------------------------------------------
//
// A codec file holds its state struct, its slot functions, one constexpr
// CodecSlots record and TIFFInit<Name>, which merges the codec's pseudo-tag
// fields (CodecMergeFields), allocates the state (CodecStateAlloc), sets the
// state's first values and ends with CodecInstall.  Its cleanup slot is
// CodecCleanup with the function that lets go of what the state holds.

// The tag procedures a codec puts in front of the handle's when vsetfield is
// set; the replaced ones are kept in its state's `tags`.
struct CodecTagMethods {
    TIFFVSetMethod vsetfield = nullptr;
    TIFFVGetMethod vgetfield = nullptr;
    TIFFPrintMethod printdir = nullptr;  // replaced only when set
};

// The slots of one direction.  `code` fills the row, strip and tile slots
// where those are null.
struct CodecDecodeSlots {
    TIFFBoolMethod setup = nullptr;
    TIFFPreMethod pre = nullptr;
    TIFFCodeMethod code = nullptr;
    TIFFCodeMethod row = nullptr, strip = nullptr, tile = nullptr;
};
struct CodecEncodeSlots {
    TIFFBoolMethod setup = nullptr;
    TIFFPreMethod pre = nullptr;
    TIFFCodeMethod code = nullptr;
    TIFFBoolMethod post = nullptr;
    TIFFCodeMethod row = nullptr, strip = nullptr, tile = nullptr;
};

// The slots a codec implements; a null member keeps the default.
struct CodecSlots {
    CodecTagMethods tags = {};
    TIFFBoolMethod fixuptags = nullptr;
    CodecDecodeSlots decode = {};
    CodecEncodeSlots encode = {};
    TIFFSeekMethod rowseek = nullptr;
    TIFFVoidMethod codecclose = nullptr;
    TIFFVoidMethod codeccleanup = nullptr;
};

// Installs the set slots of a record over the defaults.
void CodecInstallSlots(TIFF* tif, const CodecSlots& slots);

// The tag procedures a codec replaced: it passes the tags it does not handle
// on to them, and they go back when it is cleaned up.
struct CodecTagChain {
    TIFFVSetMethod vsetparent;  // null while nothing is chained
    TIFFVGetMethod vgetparent;
    TIFFPrintMethod printdirparent;
    bool printdir_chained;  // the handle's printdir may itself be null
};

// Merges a codec's pseudo-tag fields; 1, or 0 after reporting message.
[[nodiscard]] int CodecMergeFields(TIFF* tif, std::span<const TIFFField> fields, const char* module,
                                   const char* message);
// Puts mine in front of the handle's tag procedures, keeping the replaced
// ones in chain.
void CodecChainTags(TIFF* tif, CodecTagChain& chain, const CodecTagMethods& mine);
// Puts back what CodecChainTags replaced; nothing when it never ran.
void CodecRestoreTags(TIFF* tif, const CodecTagChain& chain);

// Hands the encoded bytes of the raw buffer up to end to the file and empties
// the buffer; false when the write failed.  Either way the caller's coder
// starts writing at tif_rawdata again.
[[nodiscard]] bool CodecFlushOutput(TIFF* tif, uint8_t* end);

template <typename State>
inline constexpr bool kCodecUsesPredictor = requires(State& s) {
    s.predict;
};
template <typename State>
inline constexpr bool kCodecChainsTags = requires(State& s) {
    s.tags;
};

// The layout every codec state keeps: it is reached through the void pointer
// tif_codecstate (the predictor's part at its start) and lives in memory from
// the accounting allocator.
template <typename State>
consteval bool CodecStateLayoutChecked() {
    static_assert(std::is_standard_layout_v<State>,
                  "a codec state is reached through tif_codecstate");
    static_assert(alignof(State) <= alignof(std::max_align_t));
    if constexpr (kCodecUsesPredictor<State>) {
        static_assert(std::is_same_v<decltype(State::predict), PredictorState>);
        static_assert(offsetof(State, predict) == 0,
                      "the predictor reaches its part through tif_codecstate");
    }
    if constexpr (kCodecChainsTags<State>)
        static_assert(std::is_same_v<decltype(State::tags), CodecTagChain>);
    return true;
}

// Allocates the codec's state, zero-filled (a State with its own initial
// values is constructed in place), and makes it tif_codecstate; null after
// reporting message (not reported when null).
template <typename State>
[[nodiscard]] State* CodecStateAlloc(TIFF* tif, const char* module, const char* message) {
    static_assert(CodecStateLayoutChecked<State>());
    void* p = _TIFFcallocExt(tif, 1, sizeof(State));
    if (!p) {
        if (message) fail(tif, module, "%s", message);
        return nullptr;
    }
    State* sp;
    if constexpr (std::is_trivially_default_constructible_v<State>)
        sp = static_cast<State*>(p);  // the zero fill is its initial value
    else
        sp = ::new (p) State();
    tif->tif_codecstate = sp;
    return sp;
}

// Frees tif_codecstate as a State; it is null afterwards.
template <typename State>
void CodecStateFree(TIFF* tif) {
    static_assert(CodecStateLayoutChecked<State>());
    auto* sp = static_cast<State*>(tif->tif_codecstate);
    if constexpr (!std::is_trivially_destructible_v<State>)
        if (sp) std::destroy_at(sp);
    _TIFFfreeExt(tif, sp);
    tif->tif_codecstate = nullptr;
}

// Ends a codec's initialiser: chains its tag procedures, installs its slots
// and, when its state starts with the predictor, puts the predictor in front
// of them.  1, or 0 after reporting with the codec cleaned up.
template <const CodecSlots& kSlots, typename State>
[[nodiscard]] int CodecInstall(TIFF* tif, State* sp) {
    static_assert(CodecStateLayoutChecked<State>());
    static_assert(!kSlots.tags.vsetfield || kCodecChainsTags<State>,
                  "a codec that chains tag procedures keeps the replaced ones in its state's tags");
    if constexpr (kCodecChainsTags<State>) CodecChainTags(tif, sp->tags, kSlots.tags);
    CodecInstallSlots(tif, kSlots);
    if constexpr (kCodecUsesPredictor<State>) {
        // Without the predictor, data filtered by it would be delivered unfiltered.
        if (!TIFFPredictorInit(tif)) {
            tif->tif_codeccleanup(tif);
            return 0;
        }
    }
    return 1;
}

// A codec's cleanup: the predictor's tag procedures and then the codec's go
// back, release lets go of what the state holds, the state is freed and the
// default slots return.  Safe without a state.
template <typename State>
void CodecCleanup(TIFF* tif, void (*release)(TIFF*, State*) = nullptr) {
    if (auto* sp = static_cast<State*>(tif->tif_codecstate)) {
        if constexpr (kCodecUsesPredictor<State>) (void)TIFFPredictorCleanup(tif);
        if constexpr (kCodecChainsTags<State>) CodecRestoreTags(tif, sp->tags);
        if (release) release(tif, sp);
        CodecStateFree<State>(tif);
    }
    tif->tif_codecstate = nullptr;
    _TIFFSetDefaultCodecMethods(tif);
}

}  // namespace quarvel
