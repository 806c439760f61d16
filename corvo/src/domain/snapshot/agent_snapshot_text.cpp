/*
 * Renders optional strings, index pairs, file lists and string lists as one-line text. The
 * functions are pure and share no state; strings shown in quotes go through json::debug_quoted,
 * while changes_text inserts its fields raw.
 */
#include "domain/snapshot/agent_snapshot_text.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/snapshot/v2/paths.hpp"

#include <fmt/format.h>

namespace corvo::snapshot {

std::string optional_debug(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

std::string rename_parts_debug(const std::optional<std::vector<std::pair<std::size_t, std::size_t>>>& parts) {
    if (!parts) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < parts->size(); ++i)
        out += fmt::format("{}({}, {})", i ? ", " : "", (*parts)[i].first, (*parts)[i].second);
    return out + "])";
}

std::string changes_text(const std::vector<DiffFileInfo>& files) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i)
        out += fmt::format("{}{} {} {}", i ? ", " : "", files[i].created_by, files[i].file_action, files[i].file_path);
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + json::debug_quoted(texts[i]);
    return out + "]";
}

// The backslash is looked for only when the path has no "/" at all, so "Src/Main.CPP" gives
// "Src/main.cpp". A path without either separator comes back unchanged, upper case included, and
// one ending in its separator has nothing after it to lower.
std::string lower_last_component(std::string_view path) {
    auto cut = path.rfind('/');
    if (cut == std::string_view::npos) cut = path.rfind('\\');
    if (cut == std::string_view::npos) return std::string(path);
    return std::string(path.substr(0, cut + 1)) + v2::lower_path_text(path.substr(cut + 1));
}

}  // namespace corvo::snapshot
