#include "infrastructure/util/crc32.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace corvo::util {

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

// tables[0] is the byte table of the reflected polynomial; tables[k] advances a byte's effect by
// k more zero bytes, so sixteen lookups fold sixteen bytes at once.
constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr Tables tables = make_tables();

std::uint32_t load32(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
}

std::uint32_t fold4(std::uint32_t v, std::size_t k) {
    return tables[k + 3][v & 0xff] ^ tables[k + 2][(v >> 8) & 0xff] ^ tables[k + 1][(v >> 16) & 0xff] ^
           tables[k][v >> 24];
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = ~crc;
    while (size >= 16) {
        c = fold4(load32(p) ^ c, 12) ^ fold4(load32(p + 4), 8) ^ fold4(load32(p + 8), 4) ^ fold4(load32(p + 12), 0);
        p += 16;
        size -= 16;
    }
    if (size >= 8) {
        c = fold4(load32(p) ^ c, 4) ^ fold4(load32(p + 4), 0);
        p += 8;
        size -= 8;
    }
    while (size--) c = tables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

}  // namespace corvo::util
