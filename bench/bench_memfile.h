// Read-only in-memory file behind the client procedures, for benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quarvel.h"

namespace quarvel::bench {

// Cursor over a borrowed byte vector: `data` must outlive every handle opened on it, and `pos` may
// lie past the end after a seek.
struct Mem {
    const std::vector<uint8_t>* data;
    uint64_t pos;
};

// Copies at most n bytes from pos, clamped to what is left, and advances pos; returns 0 when n is
// not positive or pos is at or past the end. Example: size 10, pos 8, n 5 copies 2 bytes and
// leaves pos at 10.
inline tmsize MemRead(thandle h, void* buf, tmsize n) {
    auto* m = static_cast<Mem*>(h);
    if (n <= 0 || m->pos >= m->data->size()) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), m->data->size() - m->pos);
    std::memcpy(buf, m->data->data() + m->pos, count);
    m->pos += count;
    return static_cast<tmsize>(count);
}
// Any write through the handle reports failure.
inline tmsize NoWrite(thandle, void*, tmsize) { return -1; }
inline toff MemSeek(thandle h, toff off, int whence) {
    auto* m = static_cast<Mem*>(h);
    // The new position is the end, the current position or 0 (any other whence) plus off,
    // unclamped; reads from a position past the end then return 0.
    m->pos = (whence == SEEK_END ? m->data->size() : whence == SEEK_CUR ? m->pos : 0) + off;
    return m->pos;
}
inline int NoClose(thandle) { return 0; }
inline toff MemSize(thandle h) { return static_cast<Mem*>(h)->data->size(); }
// Hands out the vector's own storage as the mapping, so nothing is copied and writes through base
// would change the caller's vector.
inline int MemMap(thandle h, void** base, toff* size) {
    auto* m = static_cast<Mem*>(h);
    *base = const_cast<uint8_t*>(m->data->data());
    *size = m->data->size();
    return 1;
}
inline int NoMap(thandle, void**, toff*) { return 0; }
// Nothing to release, since the mapping is the vector itself.
inline void NoUnmap(thandle, void*, toff) {}

// Opens the buffer through all seven procedures.
inline TIFF* OpenMem(Mem* m, const char* name, const char* mode) {
    // The procedures go in the order read, write, seek, close, size, map, unmap.
    return TIFFClientOpen(name, mode, m, MemRead, NoWrite, MemSeek, NoClose, MemSize, MemMap,
                          NoUnmap);
}

}  // namespace quarvel::bench
