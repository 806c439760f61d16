#include "domain/history_v2/token_estimation.hpp"

namespace corvo::history_v2 {

std::int32_t estimate_text_tokens(std::string_view text) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // One weight per code point: continuation bytes add nothing.
            if ((c & 0xC0) != 0x80) sum += 10;
        } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            sum += 2;
        } else {
            sum += 3;
        }
    }
    return static_cast<std::int32_t>((sum + 9) / 10 + 8);
}

}  // namespace corvo::history_v2
