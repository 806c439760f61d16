#pragma once
// The three metadata files in every version's tree, their JSON form and the resolution of the
// placeholder "now" (the version whose tree holds the file, which cannot name its own commit).

#include "corvo/base/json_codec.hpp"
#include "corvo/snapshot/v2/error.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::snapshot::v2 {

inline constexpr std::string_view now_version = "now";
inline constexpr std::string_view first_graph_file = "base/version_file_first_graph.json";
inline constexpr std::string_view extra_meta_file = "base/version_file_extra_meta.json";
inline constexpr std::string_view latest_change_file = "base/version_file_latest_change.json";

// For each recorded version, the first version at or after it whose tree holds each file's state
// of that version.
struct SnapshotVersionFileFirstGraph {
    std::vector<std::string> version_id_history;
    std::map<std::string, std::map<std::string, std::string>> graph;
    // Per version, the paths whose value in its map is "now".
    std::map<std::string, std::vector<std::string>> now_index;
};
CORVO_JSON_RECORD(SnapshotVersionFileFirstGraph, (), (version_id_history, graph, now_index))

struct FileExtraAttr {
    std::optional<std::string> real_relative_path;
};
CORVO_JSON_RECORD(FileExtraAttr, (), (real_relative_path))
constexpr corvo::json::RecordOptions corvo_json_options(const FileExtraAttr*) { return {.null_for_absent = true}; }

using SnapshotFileExtraAttrMap = std::map<std::string, FileExtraAttr>;

struct SnapshotFileLatestChangeCollection {
    std::string name;
    std::string tag;
    std::map<std::string, std::string> map;
    std::vector<std::string> now_index;
};
CORVO_JSON_RECORD(SnapshotFileLatestChangeCollection, (), (name, tag, map, now_index))

using SnapshotFileLatestChangeCollectionStorage = std::map<std::string, SnapshotFileLatestChangeCollection>;

// The graph a repository's first commit holds.
SnapshotVersionFileFirstGraph initial_first_graph();

// Replaces "now" by `version_id`; returns the paths of the map that was "now"'s own.
std::vector<std::string> resolve_now(SnapshotVersionFileFirstGraph& graph, const std::string& version_id);
// Sets the pending paths to `commit_id`; true when there were any.
bool resolve_now(SnapshotFileLatestChangeCollection& collection, const std::string& commit_id);

// Compact JSON text.
std::string to_text(const SnapshotVersionFileFirstGraph& graph);
std::string to_text(const SnapshotFileExtraAttrMap& map);
std::string to_text(const SnapshotFileLatestChangeCollectionStorage& storage);

// Reads a file's text: records as objects (members in any order, unknown ones skipped) or as
// arrays of their fields; a repeated member, a missing one or a wrong type fails with
// "deserialize <type> failed: " and the text as context.
Result<SnapshotVersionFileFirstGraph> read_first_graph(std::string_view text);
Result<SnapshotFileExtraAttrMap> read_extra_attr_map(std::string_view text);
Result<SnapshotFileLatestChangeCollectionStorage> read_latest_change_storage(std::string_view text);

}  // namespace corvo::snapshot::v2

CORVO_JSON_RECORD_EXTERN(corvo::snapshot::v2::SnapshotVersionFileFirstGraph);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::v2::FileExtraAttr);
CORVO_JSON_RECORD_EXTERN(corvo::snapshot::v2::SnapshotFileLatestChangeCollection);
