/*
 * Helpers for showing and comparing text: quoting bytes as a readable literal, lowercasing ASCII
 * regardless of locale, and wording an errno value.
 */
#include "corvo/sandbox/text.hpp"

#include "corvo/base/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace corvo::sandbox {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [cp, len, valid] = base::utf8::step(text, i);
        // Each malformed sequence becomes one U+FFFD. i still has to advance by len here, since
        // the continue skips the increment at the bottom of the loop.
        if (!valid) {
            out += "\xEF\xBF\xBD";
            i += len;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace corvo::sandbox
