// File listings and the changed-file calculations.
#include "corvo/snapshot/v2/repository.hpp"

#include "corvo/base/log.hpp"
#include "repository_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace {

// A commit's entries in one half with its own attribute map.
asio::awaitable<Result<std::vector<SnapshotFileEntry>>> entries_at(GitRepo& repo, std::string commit,
                                                                   bool is_disk) {
    // The commit id also serves as the reference, so the error texts of this read name the id even
    // when the caller started from a tag.
    auto attrs = co_await detail::read_extra_attr_map_at(repo, commit, commit);
    if (!attrs) co_return std::unexpected(std::move(attrs.error()));
    co_return co_await detail::list_file_entries(repo, commit, is_disk, *attrs);
}

}  // namespace

// Without a reference this lists the chain's head, otherwise the commit that the tag or commit id
// names. The reference is resolved once, so the entries and the attribute map come from the same
// commit even if the branch moves meanwhile.
asio::awaitable<Result<std::vector<SnapshotFileEntry>>> SnapshotRepository::snapshot_list_file_entries(
    std::string storage_id, std::string chain_id, std::optional<std::string> reference, bool is_disk) {
    auto repo = co_await get_git_repo(storage_id, chain_id);
    if (!repo)
        co_return with_context(std::move(repo), "[repository] [snapshot_list_file_entries] get git repo failed: " + storage_id);
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(**repo, chain_id, reference);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    co_return co_await entries_at(**repo, *commit, is_disk);
}

// The base half decides which paths are reported and the disk half supplies their entries. The
// walk goes back from `start` to `end`, so `start` is the newer side; either one falls back to the
// chain's head when it is not given.
asio::awaitable<Result<std::vector<SnapshotFileEntry>>> SnapshotRepository::calculate_changed_file_latest_entries(
    std::string storage_id, std::string chain_id, std::optional<std::string> start, std::optional<std::string> end) {
    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r)
        co_return with_context(std::move(repo_r),
                       "[repository] [calculate_changed_file_latest_entries] get git repo failed: " + storage_id);
    GitRepo& repo = **repo_r;
    auto from = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, start);
    if (!from) co_return std::unexpected(std::move(from.error()));
    auto to = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, end);
    if (!to) co_return std::unexpected(std::move(to.error()));
    // The ancestors come newest first; the other two calculations reverse the same list to get
    // oldest first. That order is what makes the first sighting of a path its latest state.
    auto commits = co_await repo.commit_ancestors(*from, *to);
    if (!commits) co_return std::unexpected(std::move(commits.error()));
    std::vector<SnapshotFileEntry> out;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& c : *commits) {
        auto attrs = co_await detail::read_extra_attr_map_at(repo, c, c);
        if (!attrs) co_return std::unexpected(std::move(attrs.error()));
        auto base = co_await detail::list_file_entries(repo, c, false, *attrs);
        if (!base) co_return std::unexpected(std::move(base.error()));
        for (const auto& b : *base) {
            // Each listing is a commit's full base half and not a difference, so paths repeat from
            // commit to commit. With C3 holding a and C2 holding a and b, a is taken from C3 and b
            // from C2. Checking first also spares the disk lookup for repeats.
            if (seen.contains(b.relative_path)) continue;
            auto disk = co_await detail::lookup_file_entry(repo, c, b.relative_path, true, *attrs);
            if (!disk) co_return std::unexpected(std::move(disk.error()));
            seen.emplace(b.relative_path, out.size());
            // A path with no disk file at that commit is still reported, as an entry with nothing
            // but its path.
            out.push_back(*disk ? std::move(**disk) : SnapshotFileEntry{b.relative_path, std::nullopt, std::nullopt});
        }
    }
    co_return out;
}

// This finds the changed files from the stored collection instead of listing every commit. The
// result is ordered by commit, oldest first, and by path within a commit.
asio::awaitable<Result<std::vector<SnapshotFileEntry>>>
SnapshotRepository::calculate_changed_file_latest_entries_by_collection(std::string storage_id, std::string chain_id,
                                                                        std::optional<std::string> reference,
                                                                        std::string collection_name,
                                                                        std::string before_moment_tag) {
    constexpr std::string_view op = "[repository][calculate_changed_file_latest_entries_by_collection]";
    auto storage = co_await get_file_latest_change_collection_storage(storage_id, chain_id, reference);
    if (!storage)
        co_return with_context(std::move(storage), "[repository][calculate_changed_file_latest_entries_by_traverse] "
                                           "get_file_latest_change_collection_storage failed");
    auto found = storage->find(collection_name);
    // A missing collection, or one gathered since another tag, gives an empty list and not an
    // error, so callers cannot tell either case from a collection without changes.
    if (found == storage->end() || found->second.tag != before_moment_tag) co_return std::vector<SnapshotFileEntry>{};
    // This is a reference into `storage`, which has to outlive it; resolving "now" below edits
    // that loaded copy and writes nothing to the repository.
    SnapshotFileLatestChangeCollection& collection = found->second;

    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r) co_return with_context(std::move(repo_r), fmt::format("{} get_git_repo failed", op));
    GitRepo& repo = **repo_r;
    // The reference must be the one the storage was read with, because "now" in a stored file
    // stands for the commit that holds the file.
    auto head = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, reference);
    if (!head) co_return with_context(std::move(head), fmt::format("{} resolve_head_or_tag_or_commit_id failed", op));
    auto before = co_await detail::resolve_tag_or_commit_id(repo, before_moment_tag);
    if (!before) co_return with_context(std::move(before), fmt::format("{} resolve_tag_or_commit_id failed", op));
    // The walk below dereferences this id as its older end, so an unresolved one has to stop here.
    if (!*before) co_return fail(fmt::format("{}  before_moment_tag_commit_id is none", op));

    // A commit cannot contain its own id, so its files say "now" instead. Unless that is replaced
    // with the head's id before the grouping, the head's changes would sit under a key that no
    // commit in the walk matches.
    resolve_now(collection, *head);
    std::map<std::string, std::vector<std::string>> by_commit;
    for (const auto& [path, commit] : collection.map) by_commit[commit].push_back(path);
    // Sorting fixes the order within a commit, whatever order the collection's map yields.
    for (auto& [_, paths] : by_commit) std::sort(paths.begin(), paths.end());

    auto commits = co_await repo.commit_ancestors(*head, **before);
    if (!commits) co_return with_context(std::move(commits), fmt::format("{} commit_ancestors failed", op));
    std::reverse(commits->begin(), commits->end());
    std::vector<SnapshotFileEntry> out;
    // This is an upper bound: paths whose recorded commit lies outside the walked range are never
    // reached and drop out of the result.
    out.reserve(collection.map.size());
    for (const auto& c : *commits) {
        auto group = by_commit.find(c);
        // Commits without recorded paths are passed over before their attribute map is read; the
        // others read it once for all their paths.
        if (group == by_commit.end()) continue;
        auto attrs = co_await detail::read_extra_attr_map_at(repo, c, c);
        if (!attrs) co_return std::unexpected(std::move(attrs.error()));
        for (const auto& path : group->second) {
            auto disk = co_await detail::lookup_file_entry(repo, c, path, true, *attrs);
            if (!disk) co_return std::unexpected(std::move(disk.error()));
            // A file gone from the disk half keeps its path and its real path, while the last
            // field stays empty.
            out.push_back(*disk ? std::move(**disk)
                                : SnapshotFileEntry{path, detail::real_path_of(*attrs, path), std::nullopt});
        }
    }
    co_return out;
}

// For each file this finds the entry that shows it as it was at `version`: the version's own disk
// entry if there is one to use, otherwise the base entry of the first later version that recorded
// the file. The bool in each result is true for a disk entry and false for a base entry. The graph
// answers directly; a version without a record in it needs the walk at the end.
asio::awaitable<Result<std::vector<OriginFileEntry>>> SnapshotRepository::calculate_changed_file_origin_entries(
    std::string storage_id, std::string chain_id, std::string version, std::optional<std::string> latest) {
    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r)
        co_return with_context(std::move(repo_r),
                       "[repository] [calculate_changed_file_origin_entries] get git repo failed: " + storage_id);
    GitRepo& repo = **repo_r;
    auto v = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, version);
    if (!v) co_return std::unexpected(std::move(v.error()));
    // The ids in this graph are compared with `*v` and used as commits below with no call to
    // resolve_now, whereas check_tag_in_graph passes false as the last argument and resolves the
    // graph itself.
    auto graph = co_await get_version_file_first_graph(storage_id, chain_id, latest, true);
    if (!graph) co_return std::unexpected(std::move(graph.error()));

    auto disk = co_await entries_at(repo, *v, true);
    if (!disk) co_return std::unexpected(std::move(disk.error()));
    std::unordered_map<std::string, SnapshotFileEntry> disk_by_path;
    // The pair builds its key before its value, so the path is copied before the entry is moved.
    for (auto& e : *disk) disk_by_path.emplace(e.relative_path, std::move(e));

    std::vector<OriginFileEntry> out;
    if (auto record = graph->graph.find(*v); record != graph->graph.end()) {
        for (const auto& [path, first] : record->second) {
            if (first == *v) {
                // A path recorded under the version itself but missing from its disk half is left
                // out without an error.
                if (auto it = disk_by_path.find(path); it != disk_by_path.end())
                    out.push_back(OriginFileEntry{true, it->second});
                continue;
            }
            auto attrs = co_await detail::read_extra_attr_map_at(repo, first, first);
            if (!attrs) co_return std::unexpected(std::move(attrs.error()));
            const std::string where = "relative_path " + path + ", first_change_version_id " + first;
            auto base = co_await detail::lookup_file_entry(repo, first, path, false, *attrs);
            if (!base)
                co_return with_context(std::move(base),
                               "[repository] [calculate_changed_file_origin_entries_by_graph] lookup file failed: " + where);
            // Here the graph promises a base file at that version, so its absence fails the whole
            // call instead of skipping the path.
            if (!*base)
                co_return fail("[repository] [calculate_changed_file_origin_entries_by_graph] lookup file not found: " +
                               where);
            out.push_back(OriginFileEntry{false, std::move(**base)});
        }
        co_return out;
    }

    // The version has no record in the graph, for instance because it was created with
    // `record_in_graph` false or was pruned by a later version.
    CORVO_LOG_WARN("version_file_first_graph calculate_changed_file_origin_entries_by_traverse not found: {}", version);
    auto last = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, latest);
    if (!last) co_return std::unexpected(std::move(last.error()));
    // The versions from the tagged one to the latest, oldest first.
    auto tagged = co_await repo.resolve_tag(version);
    if (!tagged) co_return std::unexpected(std::move(tagged.error()));
    // This path takes only a tag: a commit id, which the graph path accepts, ends here with an
    // error.
    if (!*tagged)
        co_return fail("[repository] [list_snapshot_version_ids_by_tags] resolve tag " + version + " not found");
    auto commits = co_await repo.commit_ancestors(*last, **tagged);
    if (!commits) co_return std::unexpected(std::move(commits.error()));
    std::reverse(commits->begin(), commits->end());
    std::unordered_map<std::string, bool> taken;
    for (std::size_t i = 0; i < commits->size(); ++i) {
        auto base = co_await entries_at(repo, (*commits)[i], false);
        if (!base) co_return std::unexpected(std::move(base.error()));
        for (auto& b : *base) {
            // Index 0 is the tagged version, where only files with a disk entry are taken. Suppose
            // v1 has a and b in base but only a on disk, and v2 has both in base: a comes from
            // v1's disk half and b from v2's base half.
            if (i == 0) {
                auto it = disk_by_path.find(b.relative_path);
                // The path is not marked as taken here, which lets a later version still supply it
                // from its base half.
                if (it == disk_by_path.end()) continue;
                taken.emplace(b.relative_path, true);
                out.push_back(OriginFileEntry{true, std::move(it->second)});
                disk_by_path.erase(it);
            } else if (taken.emplace(b.relative_path, true).second) {
                // The emplace succeeds only for a path not taken before, so the oldest later
                // version that has the file wins.
                out.push_back(OriginFileEntry{false, std::move(b)});
            }
        }
    }
    co_return out;
}

}  // namespace corvo::snapshot::v2
