/*
 * Writes a duration as an exact decimal number in the largest of s, ms, µs or ns that it reaches,
 * without trailing zeros; a negative duration counts as zero and gives "0ns".
 */
#include "corvo/base/duration_text.hpp"

#include <cstdint>
#include <string_view>

namespace corvo::base {

std::string duration_text(std::chrono::nanoseconds d) {
    const auto n = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    auto scaled = [n](std::uint64_t unit, std::size_t digits, std::string_view suffix) {
        std::string out = std::to_string(n / unit);
        if (const std::uint64_t rest = n % unit; rest != 0) {
            std::string fraction = std::to_string(rest);
            // The remainder has lost its leading zeros as a number, so they are put back: 1050 ns
            // leaves 50, padded to "050" and trimmed to "05", giving "1.05µs".
            fraction.insert(0, digits - fraction.size(), '0');
            while (fraction.back() == '0') fraction.pop_back();
            out += '.';
            out += fraction;
        }
        out += suffix;
        return out;
    };
    if (n >= 1'000'000'000) return scaled(1'000'000'000, 9, "s");
    if (n >= 1'000'000) return scaled(1'000'000, 6, "ms");
    if (n >= 1'000) return scaled(1'000, 3, "\u00b5s");
    return std::to_string(n) + "ns";
}

}  // namespace corvo::base
