#pragma once
// The labels of the WHATWG Encoding Standard and the encodings they name, as one table of data.

#include <optional>
#include <span>
#include <string_view>

namespace corvo::base {

struct EncodingLabel {
    std::string_view label;     // lower case
    std::string_view encoding;  // the standard's name: "UTF-8", "windows-1252", "GBK", ...
};

std::span<const EncodingLabel> whatwg_encoding_labels();

// The encoding a label names: ASCII white space around it is ignored, letters in any case.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace corvo::base
