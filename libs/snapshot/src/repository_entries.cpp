// References, metadata files and the file entries of a version.
#include "corvo/snapshot/v2/repository.hpp"

#include "corvo/base/log.hpp"
#include "git_ops.hpp"
#include "repository_internal.hpp"

#include <fmt/format.h>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace detail {

// Tries the text as a commit id first, so an existing commit wins over a tag of the same name. No
// text gives an empty value, but text that matches neither is an error. An empty success therefore
// happens only when nothing was passed in.
asio::awaitable<Result<std::optional<std::string>>> resolve_tag_or_commit_id(GitRepo& repo,
                                                                             std::optional<std::string> text) {
    if (!text) co_return std::optional<std::string>();
    auto exists = co_await repo.check_commit_exist(*text);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) co_return text;
    auto tagged = co_await repo.resolve_tag(*text);
    if (!tagged) co_return std::unexpected(std::move(tagged.error()));
    if (!*tagged) co_return fail("[repository] [resolve_head_or_tag_or_commit_id] resolve tag " + *text + " not found");
    co_return tagged;
}

// Turns a missing branch into an error, so that callers get a plain string and need no second
// check.
asio::awaitable<Result<std::string>> resolve_branch(GitRepo& repo, std::string branch) {
    auto head = co_await repo.resolve_branch(branch);
    if (!head) co_return std::unexpected(std::move(head.error()));
    if (!*head) co_return fail("[repository][resolve_branch] resolve branch commit id not found: " + branch);
    co_return std::move(**head);
}

// Without a reference, the head of the chain's branch is meant. This gives the public readers
// below one rule: absent means the latest version, anything else is a commit id or a tag.
asio::awaitable<Result<std::string>> resolve_head_or_tag_or_commit_id(GitRepo& repo, std::string chain_id,
                                                                      std::optional<std::string> tag_or_commit_id) {
    if (!tag_or_commit_id) co_return co_await resolve_branch(repo, chain_id);
    auto commit = co_await resolve_tag_or_commit_id(repo, std::move(tag_or_commit_id));
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    // The second dereference relies on the early return above: with a reference present,
    // resolve_tag_or_commit_id returns an id or an error.
    co_return std::move(**commit);
}

namespace {

// The bytes of a metadata file at a commit; nothing when the commit's tree lacks it.
asio::awaitable<Result<std::optional<Bytes>>> read_file(GitRepo& repo, std::string commit_id,
                                                        std::string path, std::string op,
                                                        std::string reference) {
    // The job owns its strings, and the lookup and the blob read run in one batch on the
    // repository.
    auto job = [commit_id = std::move(commit_id), path = std::move(path), op = std::move(op),
                reference = std::move(reference)](git_repository* r) -> Result<std::optional<Bytes>> {
        auto entry = git_ops::lookup_path(r, commit_id, path);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry) return std::optional<Bytes>();
        // A folder under this name is an error, unlike a missing entry, which the caller may treat
        // as normal.
        if (!(*entry)->is_file)
            return fail(fmt::format("[repository] [{}] file type not file: {} ({})", op, reference, path));
        auto bytes = git_ops::blob_content(r, (*entry)->id);
        if (!bytes)
            return std::unexpected(std::move(bytes.error())
                                       .context(fmt::format("[repository] [{}] get blob content failed: {} ({}), "
                                                            "blob_id {}",
                                                            op, reference, path, (*entry)->id)));
        return std::optional<Bytes>(std::move(*bytes));
    };
    co_return co_await repo.run(job);
}

// T is named by the caller and Reader is deduced. The error gets the operation name and a
// shortened copy of the content, so a large document does not flood the log.
template <class T, class Reader>
Result<T> parse_document(const Bytes& bytes, Reader read, std::string_view op) {
    auto doc = read(bytes);
    if (!doc)
        return std::unexpected(std::move(doc.error())
                                   .context(fmt::format("[repository] [{}] deserialize failed: {}", op,
                                                        base::cut_for_log(bytes))));
    return std::move(*doc);
}

}  // namespace

// The graph is required: a commit without it is an error, while the two readers below treat a
// missing file as an empty document. reference is the caller's own wording and appears only in
// error texts; commit_id decides what is read.
asio::awaitable<Result<SnapshotVersionFileFirstGraph>> read_first_graph_at(GitRepo& repo, std::string commit_id,
                                                                           std::string reference) {
    constexpr std::string_view op = "get_version_file_first_graph";
    auto bytes =
        co_await read_file(repo, std::move(commit_id), std::string(first_graph_file), std::string(op), reference);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes)
        co_return fail(fmt::format("[repository] [{}] lookup file not found: {} ({})", op, reference, first_graph_file));
    co_return parse_document<SnapshotVersionFileFirstGraph>(**bytes, read_first_graph, op);
}

asio::awaitable<Result<SnapshotFileExtraAttrMap>> read_extra_attr_map_at(GitRepo& repo, std::string commit_id,
                                                                         std::string reference) {
    constexpr std::string_view op = "get_file_extra_attr_map";
    auto bytes =
        co_await read_file(repo, std::move(commit_id), std::string(extra_meta_file), std::string(op), reference);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // No file means that no attributes were recorded at this commit.
    if (!*bytes) co_return SnapshotFileExtraAttrMap{};
    co_return parse_document<SnapshotFileExtraAttrMap>(**bytes, read_extra_attr_map, op);
}

asio::awaitable<Result<SnapshotFileLatestChangeCollectionStorage>> read_latest_change_at(GitRepo& repo,
                                                                                        std::string commit_id,
                                                                                        std::string reference) {
    constexpr std::string_view op = "get_file_latest_change_collection_storage";
    auto bytes =
        co_await read_file(repo, std::move(commit_id), std::string(latest_change_file), std::string(op), reference);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // As with the attributes, a commit without this file has an empty collection.
    if (!*bytes) co_return SnapshotFileLatestChangeCollectionStorage{};
    co_return parse_document<SnapshotFileLatestChangeCollectionStorage>(**bytes, read_latest_change_storage, op);
}

// The key is the stored path, which may be lower-cased. A path without a record yields nothing,
// the same as a file whose stored name is already the real one.
std::optional<std::string> real_path_of(const SnapshotFileExtraAttrMap& attrs, const std::string& relative_path) {
    auto it = attrs.find(relative_path);
    if (it == attrs.end()) return std::nullopt;
    return it->second.real_relative_path;
}

// Converts one tree entry to a file entry, or to nothing if it is not a file in a content folder.
// An entry at disk_content + "/src/a.c" gets the stored path "src/a.c" and is_disk true. markers
// must already hold the marker paths for the entry's side, or a marked file would be given a blob
// id.
std::optional<SnapshotFileEntry> to_file_entry(const GitTreeEntry& entry, const std::set<std::string>& markers,
                                               const SnapshotFileExtraAttrMap& attrs) {
    bool is_disk = false;
    // The side is read from the first folder of the path, and it selects both the content folder
    // and the marker path. Entries outside the two trees are no file entries.
    if (entry.path.starts_with("disk/"))
        is_disk = true;
    else if (!entry.path.starts_with("base/"))
        return std::nullopt;
    const std::string folder = std::string(is_disk ? disk_content : base_content) + "/";
    // Also drops folders and entries of the same side that lie outside its content folder. The
    // size test rules out an empty stored path.
    if (!entry.is_file || !entry.path.starts_with(folder) || entry.path.size() == folder.size()) return std::nullopt;
    std::string stored = entry.path.substr(folder.size());
    SnapshotFileEntry out{stored, real_path_of(attrs, stored), std::nullopt};
    // A marker for the same path means the version records the file without content. The entry is
    // still returned, but with no blob id.
    if (!markers.contains(marker_path(is_disk, stored))) out.blob_id = entry.id;
    return out;
}

// Finds a single file by direct path lookups instead of listing the tree, with the same outcome
// for the blob id as to_file_entry. A path that is absent or names a folder gives an empty value.
asio::awaitable<Result<std::optional<SnapshotFileEntry>>> lookup_file_entry(GitRepo& repo, std::string commit_id,
                                                                            std::string relative_path,
                                                                            bool is_disk,
                                                                            SnapshotFileExtraAttrMap attrs) {
    // Returns the content entry together with a flag for the marker. Both lookups share one batch,
    // and the job holds copies because relative_path is needed again after it has run.
    auto job = [commit_id, relative_path, is_disk](git_repository* r) -> Result<std::pair<std::optional<GitTreeEntry>, bool>> {
        auto entry = git_ops::lookup_path(r, commit_id, content_path(is_disk, relative_path));
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (!*entry || !(*entry)->is_file) return std::pair{std::optional<GitTreeEntry>(), false};
        auto marker = git_ops::lookup_path(r, commit_id, marker_path(is_disk, relative_path));
        if (!marker) return std::unexpected(std::move(marker.error()));
        // Only the presence of the marker matters; its content is not read.
        return std::pair{std::move(*entry), marker->has_value()};
    };
    auto found = co_await repo.run(job);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto& [entry, has_marker] = *found;
    if (!entry) co_return std::optional<SnapshotFileEntry>();
    SnapshotFileEntry out{relative_path, real_path_of(attrs, relative_path), std::nullopt};
    // A marked file keeps its entry but gets no blob id, which tells callers not to fetch content.
    if (!has_marker) out.blob_id = entry->id;
    co_return std::optional<SnapshotFileEntry>(std::move(out));
}

// Lists the files of one side of a commit in two passes over the same tree. The result keeps the
// order of the tree listing.
asio::awaitable<Result<std::vector<SnapshotFileEntry>>> list_file_entries(GitRepo& repo, std::string commit_id,
                                                                          bool is_disk,
                                                                          SnapshotFileExtraAttrMap attrs) {
    auto tree = co_await repo.list_tree(commit_id);
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    // The trailing slash makes the match stop at a folder name: "disk/a" matches and "disk2/a"
    // does not.
    const std::string_view target = is_disk ? "disk/" : "base/";
    const std::string without = std::string(is_disk ? disk_without : base_without) + "/";
    // Collected before any entry is converted, so the result does not depend on whether a marker
    // is listed before or after its content file.
    std::set<std::string> markers;
    for (const auto& e : *tree)
        if (e.path.starts_with(without)) markers.insert(e.path);
    std::vector<SnapshotFileEntry> out;
    for (const auto& e : *tree) {
        // Needed because to_file_entry accepts both sides, and the returned entry does not say
        // which side it came from.
        if (!e.path.starts_with(target)) continue;
        if (auto entry = to_file_entry(e, markers, attrs)) out.push_back(std::move(*entry));
    }
    co_return out;
}

}  // namespace detail

// Loads the version graph at a commit, a tag or the chain's head. With resolve set, the
// placeholder in the loaded copy is replaced by the commit's id; otherwise the document is
// returned as it was stored, placeholder included.
asio::awaitable<Result<SnapshotVersionFileFirstGraph>> SnapshotRepository::get_version_file_first_graph(
    std::string storage_id, std::string chain_id, std::optional<std::string> reference, bool resolve) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo) co_return with_context(std::move(repo), "[repository] [get_version_file_first_graph] get git repo failed");
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(**repo, chain_id, reference);
    if (!commit)
        co_return with_context(std::move(commit),
                       "[repository] [get_version_file_first_graph] resolve head or commit id or tag failed: " +
                           reference.value_or("HEAD"));
    auto graph = co_await detail::read_first_graph_at(**repo, *commit, reference.value_or("HEAD"));
    // Uses the resolved commit id, not the reference text, so a tag name does not end up in the
    // graph as a version. The list of paths that resolve_now returns is not needed here.
    if (graph && resolve) resolve_now(*graph, *commit);
    co_return graph;
}

asio::awaitable<Result<SnapshotFileExtraAttrMap>> SnapshotRepository::get_file_extra_attr_map(
    std::string storage_id, std::string chain_id, std::optional<std::string> reference) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo) co_return with_context(std::move(repo), "[repository] [get_file_extra_attr_map] get git repo failed");
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(**repo, chain_id, reference);
    if (!commit)
        co_return with_context(std::move(commit), "[repository] [get_file_extra_attr_map] resolve head or commit id or tag "
                                          "failed: " +
                                              reference.value_or("HEAD"));
    // The commit is already fixed at this point; "HEAD" is just the label used in error texts when
    // no reference was given.
    co_return co_await detail::read_extra_attr_map_at(**repo, *commit, reference.value_or("HEAD"));
}

// Follows the same steps as the two readers above: repository, commit, document. A commit without
// the file gives an empty collection, so an error here means that a lookup, the read or the
// parsing failed.
asio::awaitable<Result<SnapshotFileLatestChangeCollectionStorage>>
SnapshotRepository::get_file_latest_change_collection_storage(std::string storage_id, std::string chain_id,
                                                              std::optional<std::string> reference) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return with_context(std::move(repo), "[repository] [get_file_latest_change_collection_storage] get git repo failed");
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(**repo, chain_id, reference);
    if (!commit)
        co_return with_context(std::move(commit), "[repository] [get_file_latest_change_collection_storage] resolve head or "
                                          "commit id or tag failed: " +
                                              reference.value_or("HEAD"));
    co_return co_await detail::read_latest_change_at(**repo, *commit, reference.value_or("HEAD"));
}

// Looks one file up on the chosen side. An empty value means the file is not in that version, and
// an entry without a blob id means that it is there but marked as having no content.
asio::awaitable<Result<std::optional<SnapshotFileEntry>>> SnapshotRepository::snapshot_lookup_file_entry(
    std::string storage_id, std::string chain_id, std::optional<std::string> reference, std::string relative_path,
    bool is_disk) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return with_context(std::move(repo), "[repository] [snapshot_lookup_file_entry] get git repo failed: " + storage_id);
    // The reference is resolved once, and attributes and entry are both read at that commit. A
    // head that moves in between cannot mix two versions.
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(**repo, chain_id, reference);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    auto attrs = co_await detail::read_extra_attr_map_at(**repo, *commit, reference.value_or("HEAD"));
    if (!attrs) co_return std::unexpected(std::move(attrs.error()));
    co_return co_await detail::lookup_file_entry(**repo, *commit, relative_path, is_disk, *attrs);
}

// Reads by blob id alone; the storage and chain ids only select the repository. The id normally
// comes from an entry's blob_id.
asio::awaitable<Result<Bytes>> SnapshotRepository::snapshot_get_file_content(std::string storage_id,
                                                                              std::string chain_id,
                                                                              std::string blob_id) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return with_context(std::move(repo), "[repository] [snapshot_get_file_content] get git repo failed: " + storage_id);
    auto bytes = co_await (*repo)->blob_content(blob_id);
    if (!bytes)
        co_return with_context(std::move(bytes), "[repository] [snapshot_get_file_content] get blob content failed: " + blob_id);
    co_return std::move(*bytes);
}

// Reads several blobs in one batch on the repository. The contents come back in the order of
// blob_ids, with a repeated id read again, so a caller can pair them by index. An empty list gives
// an empty result.
asio::awaitable<Result<std::vector<Bytes>>> SnapshotRepository::snapshot_get_file_contents(
    std::string storage_id, std::string chain_id, std::vector<std::string> blob_ids) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return with_context(std::move(repo),
                               "[repository] [snapshot_get_file_content] get git repo failed: " + storage_id);
    // Capturing by reference is sound because blob_ids lives in this coroutine's frame, which
    // stays alive until the awaited batch has finished.
    auto job = [&blob_ids](git_repository* r) -> Result<std::vector<Bytes>> {
        std::vector<Bytes> out;
        out.reserve(blob_ids.size());
        for (const auto& id : blob_ids) {
            auto bytes = git_ops::blob_content(r, id);
            // The first failure ends the batch, and no partial list is returned, since a gap would
            // shift the indexes.
            if (!bytes)
                return with_context(std::move(bytes),
                                    "[repository] [snapshot_get_file_content] get blob content failed: " + id);
            out.push_back(std::move(*bytes));
        }
        return out;
    };
    co_return co_await (*repo)->run(job);
}

// Has two levels of absence. The outer optional is empty if the version lacks the file; the inner
// one is empty if the file is recorded without content. A file that is merely empty has a value of
// zero bytes.
asio::awaitable<Result<std::optional<std::pair<SnapshotFileEntry, std::optional<Bytes>>>>>
SnapshotRepository::snapshot_lookup_file_entry_content(std::string storage_id, std::string chain_id,
                                                       std::optional<std::string> reference, std::string relative_path,
                                                       bool is_disk) {
    using Found = std::optional<std::pair<SnapshotFileEntry, std::optional<Bytes>>>;
    // reference and relative_path are moved as they are not used again, while the two ids are
    // copied because the content read below needs them.
    auto entry = co_await snapshot_lookup_file_entry(storage_id, chain_id, std::move(reference),
                                                     std::move(relative_path), is_disk);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (!*entry) co_return Found();
    if (!(*entry)->blob_id) co_return Found(std::pair{std::move(**entry), std::optional<Bytes>()});
    // A blob id names fixed content, so the bytes match the entry found above even if the chain
    // has gained a commit since then.
    auto bytes = co_await snapshot_get_file_content(storage_id, chain_id, *(*entry)->blob_id);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return Found(std::pair{std::move(**entry), std::optional<Bytes>(std::move(*bytes))});
}

}  // namespace corvo::snapshot::v2
