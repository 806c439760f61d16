// Version creation, the tag check, rollback and reset.
#include "corvo/snapshot/v2/repository.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "git_ops.hpp"
#include "repository_internal.hpp"

#include <fmt/format.h>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace {

// The graph and the collections both ask this about the base action, since removing the base
// content does not count as a change to record.
bool is_remove(const VersionFileAction& a) { return std::holds_alternative<action::RemoveContent>(a); }

// The tree edits of one file's action in one half. The action's bytes move into the edits;
// `present` holds the content paths the chain's head has, for WriteContentIfAbsent.
Result<void> action_to_git_add_params(const std::string& relative_path, bool is_disk, VersionFileAction& act,
                                      const std::set<std::string>& present, std::vector<GitAddParam>& out) {
    // For the path a/b in the base half these are base/content/a/b and base/without/a/b.
    const std::string content = detail::content_path(is_disk, relative_path);
    const std::string marker = detail::marker_path(is_disk, relative_path);
    if (auto* w = std::get_if<action::WriteContent>(&act)) {
        // An edit without bytes deletes its path. Only the base half has markers, and writing real
        // content must clear an old one, or the file would still read as marked.
        if (!is_disk) out.push_back({marker, std::nullopt});
        out.push_back({content, std::move(w->content)});
    } else if (std::holds_alternative<action::RemoveContent>(act)) {
        if (!is_disk) out.push_back({marker, std::nullopt});
        out.push_back({content, std::nullopt});
    } else if (std::holds_alternative<action::MarkWithout>(act)) {
        if (is_disk) return fail("Disk target not support without action");
        // Empty bytes write an empty file, unlike a missing value, which deletes. The empty
        // content file keeps the path in the content folder, and the marker tells it from a file
        // that is really empty.
        out.push_back({marker, Bytes()});
        out.push_back({content, Bytes()});
    } else if (auto* a = std::get_if<action::WriteContentIfAbsent>(&act)) {
        // Content the head already has yields no edit at all. A Keep action matches no branch and
        // yields none either, so patches can leave the edit list empty.
        if (!present.contains(content)) out.push_back({content, std::move(a->content)});
    }
    return {};
}

// Which of the content paths the WriteContentIfAbsent actions name the head already has: one
// batch of lookups, however many patches.
boost::asio::awaitable<Result<std::set<std::string>>> present_content_paths(GitRepo& repo, std::string head,
                                                                           std::vector<FilePatch> patches) {
    std::vector<std::string> probe;
    for (const auto& p : patches) {
        if (std::holds_alternative<action::WriteContentIfAbsent>(p.base_action))
            probe.push_back(detail::content_path(false, p.relative_path));
        if (std::holds_alternative<action::WriteContentIfAbsent>(p.disk_action))
            probe.push_back(detail::content_path(true, p.relative_path));
    }
    // Without such an action there is nothing to ask, and the repository job is skipped.
    if (probe.empty()) co_return std::set<std::string>{};
    // The job refers to `head` and `probe` in this coroutine's frame, which stays alive because
    // the result of the run is awaited before returning.
    auto job = [&head, &probe](git_repository* r) -> Result<std::set<std::string>> {
        std::set<std::string> found;
        for (const auto& path : probe) {
            auto entry = git_ops::lookup_path(r, head, path);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // Only a file counts as present; a folder at the same path is treated as absent.
            if (*entry && (*entry)->is_file) found.insert(path);
        }
        return found;
    };
    co_return co_await repo.run(job);
}

// The graph of the new version: "now" of the head resolved, the changed paths sent to "now" in
// every recorded version that lacks them, and the new version's own map.
void update_graph(SnapshotVersionFileFirstGraph& g, const std::string& head,
                  const std::vector<std::pair<std::string, bool>>& changed, bool record_in_graph) {
    // This has to come first: any "now" left from the head would otherwise come to mean the
    // version being created. The returned paths are the ones the new version carries on.
    const std::vector<std::string> head_own = resolve_now(g, head);
    const std::string now(now_version);
    for (auto& [version, map] : g.graph) {
        std::vector<std::string> collected;
        for (const auto& [path, counts] : changed) {
            // A version that already has the path keeps its earlier id, which is what makes the
            // recorded id the first change. Removals are passed over. If v1 has only a, then
            // changes to a and c leave a alone and add c as "now".
            if (!counts || map.contains(path)) continue;
            map.emplace(path, now);
            collected.push_back(path);
        }
        // The index lists the paths of a version that say "now". The list is replaced and not
        // extended, because the older entries were resolved above.
        if (!collected.empty()) g.now_index.insert_or_assign(version, std::move(collected));
    }
    // The new version's map starts from the head's paths, adds the changed ones and drops the
    // removed ones. With a and b carried over, c changed and a removed, it ends up with b and c,
    // both "now".
    std::map<std::string, std::string> own;
    for (const auto& p : head_own) own.insert_or_assign(p, now);
    for (const auto& [path, counts] : changed) {
        if (counts)
            own.insert_or_assign(path, now);
        else
            own.erase(path);
    }
    std::vector<std::string> own_paths;
    own_paths.reserve(own.size());
    for (const auto& [p, _] : own) own_paths.push_back(p);
    // This is written even for a version the graph does not record. resolve_now gets only the
    // graph and the head's id, so this entry is how such a version hands its paths to the next
    // one.
    g.now_index.insert_or_assign(now, std::move(own_paths));
    if (record_in_graph) {
        g.version_id_history.push_back(now);
        // The new map goes in after the loop over the recorded versions, so that loop never sees
        // it.
        g.graph.insert_or_assign(now, std::move(own));
    }
}

// Drops the versions older than `kept` and leaves `kept` itself. New versions are appended, so the
// history runs oldest first: with v1, v2, v3 and v2 kept, only v1 goes. An unknown id changes
// nothing.
void prune_before(SnapshotVersionFileFirstGraph& g, const std::string& kept) {
    auto& h = g.version_id_history;
    auto at = std::find(h.begin(), h.end(), kept);
    if (at == h.end()) return;
    for (auto it = h.begin(); it != at; ++it) {
        g.graph.erase(*it);
        g.now_index.erase(*it);
    }
    // The history is cut last, because the loop above still reads the ids through its iterators.
    h.erase(h.begin(), at);
}

// Returns whether the stored file has to be rewritten. That is so when a "now" was resolved or
// when there is a request, even one without patches.
bool update_collections(SnapshotFileLatestChangeCollectionStorage& s, const std::string& head,
                        const std::vector<LatestChangeCollectionRequest>& requests,
                        const std::vector<FilePatch>& patches) {
    bool changed = false;
    // The call stands left of the `||` so that it runs for every collection, even after one has
    // changed. Its result must count: an unwritten resolution would leave "now" in the file, and
    // there it would point at the new commit.
    for (auto& [_, c] : s) changed = resolve_now(c, head) || changed;
    for (const auto& r : requests) {
        auto it = s.find(r.name);
        // A collection gathers changes since one tag. The same tag keeps adding to it, while a new
        // tag starts again from an empty one.
        if (it == s.end() || it->second.tag != r.tag)
            it = s.insert_or_assign(r.name, SnapshotFileLatestChangeCollection{r.name, r.tag, {}, {}}).first;
        for (const auto& p : patches) {
            // Only a removal in the base half is passed over. A patch whose base action is Keep is
            // recorded here, although the graph leaves it out.
            if (is_remove(p.base_action)) continue;
            it->second.map.insert_or_assign(p.relative_path, std::string(now_version));
            it->second.now_index.push_back(p.relative_path);
        }
        changed = true;
    }
    return changed;
}

}  // namespace

// Everything is read and prepared against one head first; the tree, commit and tag are then
// written in a single repository job. An error before that job leaves the branch and tags as they
// were.
asio::awaitable<Result<void>> SnapshotRepository::snapshot_create_version(
    std::string storage_id, std::string chain_id, VersionCommitInfo info, std::vector<FilePatch> patches,
    std::vector<LatestChangeCollectionRequest> collections, std::optional<std::string> clear_before,
    bool record_in_graph) {
    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r)
        co_return with_context(std::move(repo_r), "[repository] [snapshot_create_version] get git repo failed: " + storage_id);
    GitRepo& repo = **repo_r;
    auto head_r = co_await detail::resolve_branch(repo, chain_id);
    if (!head_r) co_return std::unexpected(std::move(head_r.error()));
    const std::string head = std::move(*head_r);

    // Tree edits of the patches, the changed paths and the attribute map.
    std::vector<GitAddParam> edits;
    // A patch gives at most two base edits (marker and content) and one disk edit, and the
    // metadata adds up to three files. Two patches therefore need room for 9.
    edits.reserve(3 * patches.size() + 3);
    SnapshotFileExtraAttrMap attrs;
    // The map is written back under the same condition. Without patches it stays empty here, and
    // storing it would wipe the attributes the head has.
    if (!patches.empty()) {
        auto read = co_await detail::read_extra_attr_map_at(repo, head, head);
        if (!read) co_return std::unexpected(std::move(read.error()));
        attrs = std::move(*read);
    }
    // The lookups take a copy of the patches, so the bytes are still there for the loop below to
    // move into the edits.
    auto present = co_await present_content_paths(repo, head, patches);
    if (!present)
        co_return with_context(std::move(present),
                               "[repository] [snapshot_create_version] convert base action to git add params failed");
    std::vector<std::pair<std::string, bool>> changed;
    std::map<std::string, std::size_t, std::less<>> changed_at;
    for (auto& p : patches) {
        const std::string& path = p.relative_path;
        // A base action of Keep leaves the graph and the attributes alone; the disk action of the
        // patch is still applied.
        if (!std::holds_alternative<action::Keep>(p.base_action)) {
            const bool counts = !is_remove(p.base_action);
            // A path named by several patches keeps its first position, and its last base action
            // decides whether it counts as changed. A write followed by a removal ends as a
            // removal.
            if (auto it = changed_at.find(path); it != changed_at.end())
                changed[it->second].second = counts;
            else {
                changed_at.emplace(path, changed.size());
                changed.emplace_back(path, counts);
            }
            if (!counts)
                attrs.erase(path);
            else if (p.real_relative_path && path_key(*p.real_relative_path) != path_key(path))
                attrs.insert_or_assign(path, FileExtraAttr{p.real_relative_path});
        }
        if (auto r = action_to_git_add_params(path, false, p.base_action, *present, edits); !r)
            co_return with_context(std::move(r),
                           "[repository] [snapshot_create_version] convert base action to git add params failed");
        if (auto r = action_to_git_add_params(path, true, p.disk_action, *present, edits); !r)
            co_return with_context(std::move(r),
                           "[repository] [snapshot_create_version] convert disk action to git add params failed");
    }
    // The commit and the tag share this text: the message, a blank line, then the extra data as
    // JSON.
    const std::string message = info.message + "\n\n" + json::to_text(info.extra);

    auto graph_r = co_await detail::read_first_graph_at(repo, head, head);
    if (!graph_r)
        co_return with_context(std::move(graph_r), "[repository] [snapshot_create_version] get version file first graph failed");
    SnapshotVersionFileFirstGraph graph = std::move(*graph_r);
    std::optional<std::string> kept_parent;
    if (clear_before) {
        auto tagged = co_await repo.resolve_tag(*clear_before);
        if (!tagged) co_return std::unexpected(std::move(tagged.error()));
        // A tag that does not exist, or a tagged commit without a parent or whose parent the graph
        // does not know, just means that nothing is pruned.
        if (*tagged) {
            auto parent = co_await repo.commit_parent(**tagged);
            if (!parent) co_return std::unexpected(std::move(parent.error()));
            // The version before the tagged one becomes the oldest kept. If the tag names v3 in
            // v1, v2, v3, then v2 stays and v1 goes.
            if (*parent && graph.graph.contains(**parent)) kept_parent = *parent;
        }
    }

    // Pruning alone is reason enough for a commit, since the shorter graph has to be stored. When
    // none of the three holds, no commit is made and a given tag goes on the head.
    const bool commits = info.always_commit || !edits.empty() || kept_parent;
    if (commits) {
        update_graph(graph, head, changed, record_in_graph);
        if (kept_parent) prune_before(graph, *kept_parent);
        // Every commit has to rewrite this file. Carried over unchanged, its "now" would be read
        // as the new commit instead of the head it was written for.
        edits.push_back({std::string(first_graph_file), to_text(graph)});
        if (!patches.empty()) edits.push_back({std::string(extra_meta_file), to_text(attrs)});
        auto storage = co_await detail::read_latest_change_at(repo, head, head);
        if (!storage) co_return std::unexpected(std::move(storage.error()));
        // The collections are resolved against the same head as the graph, and the file is left
        // out of the edits if nothing in it changed.
        if (update_collections(*storage, head, collections, patches))
            edits.push_back({std::string(latest_change_file), to_text(*storage)});
    }
    // The tree, its commit and the version's tag: one batch on the repository.
    auto write = [&](git_repository* r) -> Result<void> {
        // This stays the head unless a commit is made, so the tag below lands on the right commit
        // in both cases.
        std::string version_commit = head;
        if (commits) {
            auto tree = git_ops::add_and_create_tree(r, head, edits);
            if (!tree) return with_context(std::move(tree), "[repository] [snapshot_create_version] add and create tree failed");
            auto commit = git_ops::commit(r, *tree, head, chain_id, message, info.identity);
            if (!commit)
                return with_context(std::move(commit), "[repository] [snapshot_create_version] commit tree failed, chain_id: " +
                                                           chain_id + ", current_branch_commit_id: " + head);
            version_commit = std::move(*commit);
        }
        if (!info.tag) return Result<void>{};
        auto tagged = git_ops::tag(r, *info.tag, version_commit, message, info.identity);
        if (tagged) return Result<void>{};
        // A version without its tag could never be named again: the branch goes back.
        if (version_commit != head) {
            // A failed reset is only logged, so the caller still gets the error of the tag that
            // caused it.
            if (auto back = git_ops::reset_branch(r, chain_id, head); !back)
                CORVO_LOG_ERROR("[repository] [snapshot_create_version] reset branch {} to {} after a failed tag "
                                "failed: {}",
                                chain_id, head, back.error().text());
        }
        return with_context(std::move(tagged), "[repository] [snapshot_create_version] tag failed, tag: " + *info.tag +
                                                   ", chain_id: " + chain_id + ", commit_id: " + version_commit);
    };
    co_return co_await repo.run(write);
}

// Tells whether the tagged version has a record in the graph of the chain's head. A tag that does
// not exist is an error and not false.
asio::awaitable<Result<bool>> SnapshotRepository::check_tag_in_graph(std::string storage_id, std::string chain_id,
                                                                    std::string tag) {
    auto tagged = co_await resolve_tag(storage_id, chain_id, tag);
    if (!tagged) co_return with_context(std::move(tagged), "[repository] [check_tag_in_graph] resolve tag failed");
    if (!*tagged) co_return fail("[repository] [check_tag_in_graph] tag commit id is none");
    auto head = co_await resolve_chain(storage_id, chain_id);
    if (!head) co_return std::unexpected(std::move(head.error()));
    // The graph is read at the id just resolved and not at the branch, so "now" is resolved below
    // with the very commit the file came from.
    auto graph = co_await get_version_file_first_graph(storage_id, chain_id, *head, false);
    if (!graph) co_return with_context(std::move(graph), "[repository] [check_tag_in_graph] get version file first graph failed");
    // The head's own record is stored under "now", so without this step a tag on the head would
    // not be found.
    resolve_now(*graph, *head);
    co_return graph->graph.contains(**tagged);
}

// Undoes a version only while it is the chain's head, by moving the branch to its parent.
// Repeating the call is harmless to the branch: the head is then no longer the target and the call
// ends early with success.
asio::awaitable<Result<void>> SnapshotRepository::snapshot_rollback_version(std::string storage_id,
                                                                           std::string chain_id,
                                                                           std::string tag_or_commit_id) {
    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r) co_return std::unexpected(std::move(repo_r.error()));
    GitRepo& repo = **repo_r;
    auto target_r = co_await detail::resolve_tag_or_commit_id(repo, tag_or_commit_id);
    if (!target_r) co_return std::unexpected(std::move(target_r.error()));
    const std::string target = **target_r;
    auto head = co_await detail::resolve_branch(repo, chain_id);
    if (!head) co_return std::unexpected(std::move(head.error()));
    if (*head != target) {
        CORVO_LOG_INFO("rollback version, current commit id: {}, target commit id: {}, skip rollback", *head, target);
        co_return Result<void>{};
    }
    const std::string where = "storage_id " + storage_id + ", chain_id " + chain_id + ", tag_or_commit_id " +
                              tag_or_commit_id + ", commit_id " + target;
    auto parent = co_await repo.commit_parent(target);
    if (!parent)
        co_return with_context(std::move(parent), "[repository] [snapshot_rollback_version] resolve commit parent failed: " + where);
    // The first commit of a chain has nothing before it to go back to, so rolling it back is an
    // error.
    if (!*parent) co_return fail("[repository] [snapshot_rollback_version] resolve commit parent is none: " + where);
    if (auto moved = co_await repo.reset_branch(chain_id, **parent); !moved)
        co_return with_context(std::move(moved), "[repository] [snapshot_rollback_version] reset branch failed: " + where +
                                             ", parent_commit_id " + **parent);
    co_return Result<void>{};
}

// Moves the chain's branch to any version that resolves, not just to the one before the head.
asio::awaitable<Result<void>> SnapshotRepository::reset_snapshot_version(std::string storage_id, std::string chain_id,
                                                                        std::string version_tag_or_id,
                                                                        std::optional<std::string> tag_left_head) {
    auto repo_r = co_await get_git_repo(storage_id, chain_id);
    if (!repo_r)
        co_return with_context(std::move(repo_r), "[repository] [reset_snapshot_version] get git repo failed: " + storage_id);
    GitRepo& repo = **repo_r;
    // The target is resolved before the head is tagged, so an unknown version fails without
    // leaving a tag behind.
    auto commit = co_await detail::resolve_head_or_tag_or_commit_id(repo, chain_id, version_tag_or_id);
    if (!commit)
        co_return with_context(std::move(commit), "[repository] [reset_snapshot_version] resolve tag or commit id failed: "
                                          "storage_id " +
                                              storage_id + ", version_tag_or_id " + version_tag_or_id);
    if (tag_left_head) {
        // The tag must be set before the branch moves, while the branch still names the old head.
        // It keeps the commits being left reachable in git, and if it fails the branch stays where
        // it is.
        auto head = co_await detail::resolve_branch(repo, chain_id);
        if (!head) co_return std::unexpected(std::move(head.error()));
        if (auto tagged = co_await repo.tag(*tag_left_head, *head, *tag_left_head, user_identity); !tagged)
            co_return with_context(std::move(tagged), "[repository] [reset_snapshot_version] tag the head left failed: tag " +
                                                  *tag_left_head + ", commit_id " + *head);
    }
    if (auto moved = co_await repo.reset_branch(chain_id, *commit); !moved)
        co_return with_context(std::move(moved), "[repository] [reset_snapshot_version] reset branch failed: storage_id " +
                                             storage_id + ", chain_id " + chain_id + ", version_tag_or_id " +
                                             version_tag_or_id + ", commit_id " + *commit);
    co_return Result<void>{};
}

}  // namespace corvo::snapshot::v2
