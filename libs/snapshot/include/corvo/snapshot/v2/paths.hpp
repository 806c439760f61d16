#pragma once
// Stored paths: the store keys a file by its path relative to the workspace folder, or to a root
// of a multi-root project ("root_path_prefix_" + the root's id + "/" + the path in it), lower-cased
// when the workspace's file system ignores letter case (the path as given is kept beside it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::snapshot::v2 {

inline constexpr std::string_view root_path_prefix = "root_path_prefix_";

struct MultiRootPath {
    std::string root_path_id;
    std::string root_absolute_path;
    std::optional<std::int32_t> id;
};

struct StoredPath {
    std::string stored;
    // The path in its given letter case, when `stored` was lower-cased.
    std::optional<std::string> real;

    bool operator==(const StoredPath&) const = default;
};

// The rest of `path` below `prefix`, by path components: exact when `sensitive`, ignoring ASCII
// letter case otherwise (the rest then lower-cased). Nothing for no or an empty prefix, the prefix
// itself, a path outside it, or a path with a ".." component (it could lead outside).
std::optional<StoredPath> strip_path_prefix(const std::optional<std::string>& prefix, std::string_view path,
                                            bool sensitive);
// The root that holds `path`, the one with the smallest id among several (no id counts as the
// largest); the first listed on equal ids.
std::optional<MultiRootPath> find_min_id_prefix_root(std::string_view path, const std::vector<MultiRootPath>& candidates,
                                                     bool sensitive);
// The stored path of a file: relative to the workspace folder when it lies there, else relative
// to `root_path` with the root's prefix.
std::optional<StoredPath> resolve_relative_path(const std::optional<MultiRootPath>& root_path, std::string_view file_path,
                                                const std::optional<std::string>& workspace_folder, bool sensitive);
// The canonical form of an absolute path when it differs from the given one only in letter case;
// else the path unchanged.
std::string real_case_path(const std::string& file_path);

// Unicode lower case (with the final form of sigma), for stored paths.
std::string lower_path_text(std::string_view text);

}  // namespace corvo::snapshot::v2
