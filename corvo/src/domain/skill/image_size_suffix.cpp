#include "domain/skill/image_size_suffix.hpp"

#include <re2/re2.h>

#include <charconv>

namespace corvo::skill {

std::optional<ImageSizeSuffix> parse_image_size_suffix(std::string_view name) {
    static const RE2 pattern("_([a-z]+)_([0-9]+)x([0-9]+)$");
    std::string kind, width, height;
    if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), pattern, &kind, &width, &height))
        return std::nullopt;
    ImageSizeSuffix out{"image/" + kind, 0, 0};
    auto parse = [](const std::string& s, std::uint32_t& v) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && p == s.data() + s.size();
    };
    if (!parse(width, out.width) || !parse(height, out.height)) return std::nullopt;
    return out;
}

}  // namespace corvo::skill
