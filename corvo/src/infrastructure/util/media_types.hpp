#pragma once
// Media types by file extension, from Debian's media-types list (generated at build time).

#include <cstddef>
#include <span>
#include <string_view>

namespace corvo::util {

inline constexpr std::string_view fallback_media_type = "application/octet-stream";

struct MediaTypeRow {
    std::string_view extension;  // lower case
    std::string_view types;      // one or more media types, separated by blanks, the usual one first
};

// Every row, sorted by extension (byte order).
std::span<const MediaTypeRow> media_type_rows();

// The first media type of the extension (compared without regard to case), or nothing.
std::string_view media_type_of_extension(std::string_view extension);

// The media type of a path's last component by its extension (the part after its last "."; a
// name without one, or with one only at its start, has none): `fallback_media_type` when there is
// none or the table does not know it.
std::string_view media_type_of_path(std::string_view path);

namespace detail {
extern const MediaTypeRow media_type_rows[];
extern const std::size_t media_type_row_count;
}  // namespace detail

}  // namespace corvo::util
