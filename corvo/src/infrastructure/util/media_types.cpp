#include "infrastructure/util/media_types.hpp"

#include <algorithm>
#include <string>

namespace corvo::util {

std::span<const MediaTypeRow> media_type_rows() {
    return {detail::media_type_rows, detail::media_type_row_count};
}

std::string_view media_type_of_extension(std::string_view extension) {
    // Extensions in the table are ASCII: a name with other characters finds no row.
    std::string key(extension);
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) return {};
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto rows = media_type_rows();
    auto it = std::lower_bound(rows.begin(), rows.end(), key,
                               [](const MediaTypeRow& row, const std::string& k) { return row.extension < k; });
    if (it == rows.end() || it->extension != key) return {};
    return it->types.substr(0, it->types.find(' '));
}

std::string_view media_type_of_path(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return fallback_media_type;
    const auto found = media_type_of_extension(name.substr(dot + 1));
    return found.empty() ? fallback_media_type : found;
}

}  // namespace corvo::util
