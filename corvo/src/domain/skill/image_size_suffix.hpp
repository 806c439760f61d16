#pragma once
// The kind and pixel size at the end of an image name: "<anything>_<kind>_<width>x<height>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::skill {

struct ImageSizeSuffix {
    std::string mime_type;  // "image/" + kind
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSizeSuffix&) const = default;
};

// Nothing unless the name ends in "_<lower-case letters>_<digits>x<digits>" with both numbers
// within 32 bits.
std::optional<ImageSizeSuffix> parse_image_size_suffix(std::string_view name);

}  // namespace corvo::skill
