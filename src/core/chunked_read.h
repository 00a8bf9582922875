// Reading a byte count that comes from the file without trusting it.
#pragma once

#include "core/handle.h"

namespace quarvel {

inline constexpr tmsize kFirstReadChunk = 1048576;
inline constexpr tmsize kLastReadChunk = 1048576000;

// Reads size bytes in steps: while the destination cannot hold them all
// (capacity() < size) the steps are 1, 10 and 100 MiB before the rest comes
// in one, so a damaged count costs memory only as the file delivers (once
// 111 MiB have arrived, the count is believed).  step(done, n) makes room
// for n bytes at offset done and reads them; false stops the read (step has
// reported what it needs to).
template <typename Capacity, typename Step>
[[nodiscard]] bool ReadInGrowingChunks(tmsize size, Capacity capacity, Step step) {
    tmsize done = 0;
    tmsize chunk = kFirstReadChunk;
    while (done < size) {
        tmsize n = size - done;
        if (n >= chunk && chunk < kLastReadChunk && size > capacity()) {
            n = chunk;
            chunk *= 10;
        }
        if (!step(done, n)) return false;
        done += n;
    }
    return true;
}

}  // namespace quarvel
