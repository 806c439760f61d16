/*
 * Turns bytes into hex or standard base64 text and back through libsodium; the decoders take the
 * whole input or return nothing, and empty text decodes to an empty string.
 */
#include "corvo/base/encoding.hpp"

#include <sodium.h>

namespace corvo::base {

std::string to_hex(std::span<const unsigned char> bytes) {
    // libsodium also writes a terminating zero, which takes the extra byte here and is popped
    // afterwards.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> from_hex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    std::size_t len = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr,
                       &len, nullptr) != 0 ||
        len != out.size())
        return std::nullopt;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.pop_back();
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Four characters hold three bytes, and the extra 3 covers the rounding down: "YQ==" gets 6
    // bytes and keeps 1.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character and still succeeds, so the end
    // has to be compared too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace corvo::base
