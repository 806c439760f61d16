#pragma once
// CRC-32 of the IEEE polynomial (the one of zlib, gzip and PNG), sixteen bytes per step. Fast on
// short inputs too: a call costs no set-up beyond its bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvo::util {

// Continues `crc` (0 to start) over the bytes: crc32(crc32(0, a), b) is the CRC of a then b, as
// zlib's crc32 gives it.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

inline std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) { return crc32(crc, bytes.data(), bytes.size()); }

}  // namespace corvo::util
