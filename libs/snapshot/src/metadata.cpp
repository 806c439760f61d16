/*
 * Turns snapshot metadata into JSON text and back, and swaps the now_version placeholder for a
 * real id. A document stored in a commit cannot hold that commit's own id, so it carries the
 * placeholder until a reader that knows the id calls resolve_now. Text that fails to parse comes
 * back as an error with the type name and a shortened copy of the text.
 */
#include "corvo/snapshot/v2/metadata.hpp"

#include "corvo/base/log.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::v2::SnapshotVersionFileFirstGraph);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::v2::FileExtraAttr);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::v2::SnapshotFileLatestChangeCollection);

namespace corvo::snapshot::v2 {

SnapshotVersionFileFirstGraph initial_first_graph() {
    SnapshotVersionFileFirstGraph g;
    g.version_id_history.emplace_back(now_version);
    g.graph.emplace(std::string(now_version), std::map<std::string, std::string>{});
    g.now_index.emplace(std::string(now_version), std::vector<std::string>{});
    return g;
}

// Works in place and returns the paths that were listed under now_version. With nodes now_version
// and v1, now_index {now_version: [a], v1: [b]} and version_id v2, b maps to v2 in node v1, a maps
// to v2 in the placeholder's node, that node is renamed to v2, and [a] is returned.
std::vector<std::string> resolve_now(SnapshotVersionFileFirstGraph& g, const std::string& version_id) {
    if (!g.version_id_history.empty() && g.version_id_history.back() == now_version) {
        g.version_id_history.pop_back();
        g.version_id_history.push_back(version_id);
    }
    for (const auto& [key, paths] : g.now_index) {
        auto it = g.graph.find(key);
        if (it == g.graph.end()) continue;
        for (const auto& p : paths) it->second.insert_or_assign(p, version_id);
    }
    // Must follow the loop above, which still looks this node up under the placeholder key.
    if (auto node = g.graph.extract(std::string(now_version))) {
        g.graph.insert_or_assign(version_id, std::move(node.mapped()));
    }
    std::vector<std::string> own;
    if (auto it = g.now_index.find(std::string(now_version)); it != g.now_index.end()) own = std::move(it->second);
    g.now_index.clear();
    return own;
}

// A path already in the map is moved to the new commit id. The result tells whether any path was
// pending.
bool resolve_now(SnapshotFileLatestChangeCollection& c, const std::string& commit_id) {
    const bool changed = !c.now_index.empty();
    for (const auto& p : c.now_index) c.map.insert_or_assign(p, commit_id);
    c.now_index.clear();
    return changed;
}

std::string to_text(const SnapshotVersionFileFirstGraph& g) { return json::to_json_text(g); }
std::string to_text(const SnapshotFileExtraAttrMap& m) { return json::to_json_text(m); }
std::string to_text(const SnapshotFileLatestChangeCollectionStorage& s) { return json::to_json_text(s); }

namespace {

template <class T>
Result<T> read_document(std::string_view text, std::string_view type_name) {
    auto r = json::from_text<T>(text);
    if (r) return std::move(*r);
    return std::unexpected(Error(r.error().message)
                               .context(fmt::format("deserialize {} failed: {}", type_name,
                                                    base::cut_for_log(std::string(text)))));
}

}  // namespace

Result<SnapshotVersionFileFirstGraph> read_first_graph(std::string_view text) {
    return read_document<SnapshotVersionFileFirstGraph>(text, "SnapshotVersionFileFirstGraph");
}
Result<SnapshotFileExtraAttrMap> read_extra_attr_map(std::string_view text) {
    return read_document<SnapshotFileExtraAttrMap>(text, "SnapshotFileExtraAttrMap");
}
Result<SnapshotFileLatestChangeCollectionStorage> read_latest_change_storage(std::string_view text) {
    return read_document<SnapshotFileLatestChangeCollectionStorage>(text, "SnapshotFileLatestChangeCollection");
}

}  // namespace corvo::snapshot::v2
