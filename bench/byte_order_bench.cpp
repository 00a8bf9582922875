// Byte swapping and bit reversal over buffers of a few megabytes, beside a
// plain memcpy of the same bytes as the memory-bandwidth yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quarvel.h"

namespace {

// The same seed on every call makes every run, and every benchmark, see the same bytes.
std::vector<uint8_t> Pattern(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // Each byte comes from the top 8 bits of the generator state, whose low bits repeat with
        // short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// The baseline: ClobberMemory keeps the copy from being dropped, and bytes processed are
// iterations times the buffer size, as in the benchmarks below.
void BM_Memcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> src = Pattern(bytes);
    std::vector<uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dst.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SwabArrayOfShort(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    // Element count rounds down to whole shorts; both sizes divide exactly, so 256 KiB gives
    // 131072 elements.
    std::vector<uint16_t> buf(bytes / sizeof(uint16_t));
    std::memcpy(buf.data(), Pattern(bytes).data(), buf.size() * sizeof(uint16_t));
    // Swapping in place flips the buffer between the two byte orders each iteration, which does
    // not change the work done.
    for (auto _ : state) {
        TIFFSwabArrayOfShort(buf.data(), static_cast<tmsize>(buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Same as the short version, with 4-byte elements.
void BM_SwabArrayOfLong(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint32_t> buf(bytes / sizeof(uint32_t));
    std::memcpy(buf.data(), Pattern(bytes).data(), buf.size() * sizeof(uint32_t));
    for (auto _ : state) {
        TIFFSwabArrayOfLong(buf.data(), static_cast<tmsize>(buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Same again, with 8-byte elements: 4 MiB gives 524288 of them.
void BM_SwabArrayOfLong8(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint64_t> buf(bytes / sizeof(uint64_t));
    std::memcpy(buf.data(), Pattern(bytes).data(), buf.size() * sizeof(uint64_t));
    for (auto _ : state) {
        TIFFSwabArrayOfLong8(buf.data(), static_cast<tmsize>(buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ReverseBits(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf = Pattern(bytes);
    for (auto _ : state) {
        // Reverses in place, so every second pass restores the original bytes.
        TIFFReverseBits(buf.data(), static_cast<tmsize>(buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 256 KiB stays in cache; 4 MiB does not on most machines.
constexpr int64_t kSmall = int64_t{256} << 10;
// 4 << 20 is 4194304 bytes.
constexpr int64_t kLarge = int64_t{4} << 20;

// Every benchmark runs at both sizes, with memcpy first as the bandwidth yardstick.
BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SwabArrayOfShort)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SwabArrayOfLong)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SwabArrayOfLong8)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_ReverseBits)->Arg(kSmall)->Arg(kLarge);

}  // namespace
