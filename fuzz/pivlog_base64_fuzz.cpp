// The public-key decoder must accept only canonical standard base64.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = pivlog::base64_decode(text);
    // Four characters carry three bytes and each '=' takes one away: "QUI=" gives 4 / 4 * 3 - 1 =
    // 2, while a refused text passes.
    if (decoded && decoded->size() != size / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0)) {
        std::abort();
    }
    return 0;
}
