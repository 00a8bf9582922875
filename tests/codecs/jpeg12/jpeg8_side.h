// The system 8-bit libjpeg, reached from a translation unit of its own: the
// 12-bit jpeglib.h and the 8-bit one cannot meet in one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel::test {

// One-component 8-bit JPEG of the samples (row after row), quality 95.
bool Jpeg8Encode(int width, int height, const std::vector<uint8_t>& samples,
                 std::vector<uint8_t>& jpeg, std::string& message);

// Decodes a one-component stream; on failure the library's message.
bool Jpeg8Decode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& samples,
                 std::string& message);

}  // namespace quarvel::test
