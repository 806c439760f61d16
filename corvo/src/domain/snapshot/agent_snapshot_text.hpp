#pragma once
// The texts the snapshot service's log lines show of its values.

#include "domain/snapshot/snapshot_records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::snapshot {

// "None" or "Some(\"text\")".
std::string optional_debug(const std::optional<std::string>& text);
// "None" or "Some([(0, 1)])".
std::string rename_parts_debug(const std::optional<std::vector<std::pair<std::size_t, std::size_t>>>& parts);
// "created_by file_action file_path" per entry, joined by ", ".
std::string changes_text(const std::vector<DiffFileInfo>& files);
// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& texts);
// The path with its last component (after the last "/", else the last "\") lower-cased.
std::string lower_last_component(std::string_view path);

}  // namespace corvo::snapshot
