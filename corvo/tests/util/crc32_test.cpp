// The table-driven CRC-32 against zlib's, over every length around its 16- and 8-byte steps, at
// every alignment, continued from earlier values, and on known check values.

#include "infrastructure/util/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace corvo::util {
namespace {

std::uint32_t zlib_crc(std::uint32_t seed, const std::string& bytes, std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(crc32_z(seed, reinterpret_cast<const Bytef*>(bytes.data() + at), n));
}

TEST(Crc32, MatchesZlib) {
    struct Case {
        std::string bytes;
        std::uint32_t expected;
    };
    const Case known[] = {
        {"", 0},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const auto& k : known) EXPECT_EQ(crc32(0, k.bytes), k.expected) << k.bytes.size() << " bytes";

    std::mt19937 rng(20261218);
    std::string bytes(600, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    for (std::size_t at = 0; at < 16; ++at) {
        for (std::size_t n = 0; n + at <= 300; ++n) {
            const std::string_view view(bytes.data() + at, n);
            ASSERT_EQ(crc32(0, view), zlib_crc(0, bytes, at, n)) << "at " << at << ", " << n << " bytes";
            const std::uint32_t seed = static_cast<std::uint32_t>(rng());
            ASSERT_EQ(crc32(seed, view), zlib_crc(seed, bytes, at, n)) << "seeded, at " << at << ", " << n << " bytes";
        }
    }
    // Continuing over pieces gives the CRC of the whole.
    const std::string_view all(bytes);
    for (std::size_t cut : {0, 1, 7, 8, 15, 16, 17, 300, 599, 600})
        EXPECT_EQ(crc32(crc32(0, all.substr(0, cut)), all.substr(cut)), zlib_crc(0, bytes, 0, bytes.size())) << cut;
}

}  // namespace
}  // namespace corvo::util
