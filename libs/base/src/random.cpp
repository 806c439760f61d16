#include "corvo/base/random.hpp"

#include "corvo/base/encoding.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace corvo::base {
namespace {

void fill(unsigned char* p, std::size_t n) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("random source unavailable");
    randombytes_buf(p, n);
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    fill(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    return to_hex(raw);
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    fill(b.data(), b.size());
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string out = to_hex(b);
    for (std::size_t at : {20u, 16u, 12u, 8u}) out.insert(at, 1, '-');
    return out;
}

}  // namespace corvo::base
