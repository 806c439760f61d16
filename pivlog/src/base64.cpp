#include "base64.hpp"

namespace pivlog {

namespace {
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t data_chars = last ? 4 - pad : 4;
        std::uint32_t acc = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int v = 0;
            if (j < data_chars) {
                v = value_of(text[i + j]);
                if (v < 0) return std::nullopt;
            }
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(acc >> 16));
        if (data_chars >= 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
        if (data_chars == 4) out.push_back(static_cast<std::uint8_t>(acc));
        // Bits of the last character that fall outside the decoded bytes must be zero.
        if (data_chars == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
        if (data_chars == 3 && (acc & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace pivlog
