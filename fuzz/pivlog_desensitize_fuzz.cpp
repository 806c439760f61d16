// Masking must keep the length and change bytes only to '*'.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "desensitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> text(data, data + size);
    pivlog::remove_sensitive_log(text.data(), text.size());
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != data[i] && text[i] != '*') std::abort();
    }
    return 0;
}
