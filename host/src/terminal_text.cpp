#include "terminal_text.hpp"

#include <fmt/core.h>

namespace corvo::host {

namespace {

bool c0(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F; }
// The second byte of a UTF-8 C1 control (0xC2 0x80 to 0xC2 0x9F).
bool c1_at(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string_view terminal_text(std::string_view text, std::string& scratch) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c0(c) || c1_at(text, i)) break;
    }
    if (i == text.size()) return text;
    scratch.assign(text.substr(0, i));
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 == text.size()) break;
            if (text[i + 1] == '\n') {
                scratch.push_back('\r');
                continue;
            }
        }
        if (c0(c)) {
            scratch.push_back('^');
            scratch.push_back(c == 0x7F ? '?' : static_cast<char>(c + 0x40));
        } else if (c1_at(text, i)) {
            scratch += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            scratch.push_back(static_cast<char>(c));
        }
    }
    return scratch;
}

}  // namespace corvo::host
