// The service's diffs and origin files.
#include "corvo/snapshot/v2/service.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace {

// A side has content only if there is an entry and that entry has a blob id. An entry without a
// blob id stands for a file that is absent, and is treated just like no entry.
bool exists(const std::optional<SnapshotFileEntry>& e) { return e && e->blob_id; }

}  // namespace

// Works in two passes: the first classifies each pair and queues the blobs it needs, the second
// distributes the fetched contents. Unchanged pairs and pairs absent on both sides are dropped, so
// the result can be shorter than the input and must not be matched to it by index.
asio::awaitable<Result<std::vector<FileDiff>>> SnapshotServiceImpl::diff_file_pairs(std::string storage_id,
                                                                                 std::string chain_id,
                                                                                 std::vector<FilePair> pairs) {
    // Each pair's diff, then the contents of all of them in one read, in order.
    std::vector<FileDiff> out;
    // One flat list for all pairs. If the first pair is modified and the second added, the first
    // uses slots 0 and 1, the second uses slot 2, and one read fetches all three.
    std::vector<std::string> blobs;
    // Holds positions in the blob list. An empty position means that side has no content, so its
    // field in the diff is left alone.
    struct Reads {
        std::optional<std::size_t> before, after;
    };
    // Runs parallel to the output: reads[i] belongs to out[i]. Both are pushed together, after the
    // last continue, and must stay that way.
    std::vector<Reads> reads;
    for (const auto& [path, before, after] : pairs) {
        FileDiff diff;
        // The after side's real path wins, then the before side's, then the path of the pair. With
        // "Src/A.cpp" as the after side's real path and "src/a.cpp" in the pair, the diff shows
        // "Src/A.cpp".
        if (after && after->real_relative_path)
            diff.relative_path = *after->real_relative_path;
        else if (before && before->real_relative_path)
            diff.relative_path = *before->real_relative_path;
        else
            diff.relative_path = path;
        Reads r;
        if (exists(before)) {
            // Equal blob ids are taken as equal content, so the pair is skipped before anything is
            // queued for it.
            if (exists(after) && *before->blob_id == *after->blob_id) continue;
            // The size is taken before the push, which makes it the index of the blob about to be
            // added.
            r.before = blobs.size();
            blobs.push_back(*before->blob_id);
            // Provisional: it stands only if the after side turns out to be absent, otherwise it
            // becomes Modified just below.
            diff.kind = FileDiffKind::Deleted;
            if (exists(after)) {
                r.after = blobs.size();
                blobs.push_back(*after->blob_id);
                diff.kind = FileDiffKind::Modified;
            }
        } else if (exists(after)) {
            r.after = blobs.size();
            blobs.push_back(*after->blob_id);
            diff.kind = FileDiffKind::Added;
        } else {
            continue;
        }
        out.push_back(std::move(diff));
        reads.push_back(r);
    }
    // Each kept diff queues at least one blob, so an empty list means there are no diffs and the
    // read can be left out.
    if (blobs.empty()) co_return out;
    // The result is indexed with the positions stored above, so the repository must return one
    // content per requested blob, in the same order.
    auto contents = co_await repository_->snapshot_get_file_contents(storage_id, chain_id, std::move(blobs));
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Moving is fine because each slot belongs to one side of one diff; a blob id used twice
        // was queued twice.
        if (reads[i].before) out[i].before_content = std::move((*contents)[*reads[i].before]);
        if (reads[i].after) out[i].after_content = std::move((*contents)[*reads[i].after]);
    }
    co_return out;
}

// Runs a single pair through diff_file_pairs, so both follow the same rules. An empty optional
// means there is no difference to show and is not an error.
asio::awaitable<Result<std::optional<FileDiff>>> SnapshotServiceImpl::diff_file_pair(
    std::string storage_id, std::string chain_id, std::string relative_path,
    std::optional<SnapshotFileEntry> before, std::optional<SnapshotFileEntry> after) {
    std::vector<FilePair> one;
    one.push_back(FilePair{std::move(relative_path), std::move(before), std::move(after)});
    auto diffs = co_await diff_file_pairs(std::move(storage_id), std::move(chain_id), std::move(one));
    if (!diffs) co_return std::unexpected(std::move(diffs.error()));
    if (diffs->empty()) co_return std::optional<FileDiff>();
    co_return std::optional<FileDiff>(std::move(diffs->front()));
}

// Compares the recorded entries of a version, or of the chain head when no version is given, with
// their state on disk. The recorded list drives the loop, so a path found only in the disk list is
// not reported. The result also carries the time of the commit compared against.
asio::awaitable<Result<StageDiffList>> SnapshotServiceImpl::list_stage_diffs(std::string storage_id,
                                                                             std::string chain_id,
                                                                             std::optional<VersionId> version_id) {
    CORVO_LOG_DEBUG("[service][{}] list_stage_diffs start: chain_id={}, version_id={}", storage_id, chain_id,
                    debug_form(version_id));
    std::optional<std::string> reference;
    if (version_id) reference = to_tag(*version_id);
    // The two calls differ only in the last flag: false for the recorded entries, true for the
    // disk state.
    auto base = co_await repository_->snapshot_list_file_entries(storage_id, chain_id, reference, false);
    if (!base) co_return std::unexpected(std::move(base.error()));
    auto disk = co_await repository_->snapshot_list_file_entries(storage_id, chain_id, reference, true);
    if (!disk) co_return std::unexpected(std::move(disk.error()));
    // Holds pointers into the disk list, which must stay alive and unchanged while the map is
    // used. Both sides go through path_key so that they meet under one form of the path; on a
    // duplicate key, emplace keeps the first entry.
    std::unordered_map<std::string, const SnapshotFileEntry*> disk_by_path;
    for (const auto& d : *disk) disk_by_path.emplace(path_key(d.relative_path), &d);
    std::vector<FilePair> pairs;
    pairs.reserve(base->size());
    for (const auto& b : *base) {
        std::optional<SnapshotFileEntry> after;
        // A path with no match on disk keeps an empty after side, which yields a Deleted diff if
        // the recorded entry has a blob.
        if (auto it = disk_by_path.find(path_key(b.relative_path)); it != disk_by_path.end()) after = *it->second;
        pairs.push_back(FilePair{b.relative_path, b, std::move(after)});
    }
    auto diffs = co_await diff_file_pairs(storage_id, chain_id, pairs);
    if (!diffs) co_return std::unexpected(std::move(diffs.error()));
    StageDiffList out;
    out.diffs = std::move(*diffs);
    std::string commit;
    // The time must belong to the same state as the diffs: the tag's commit if a version was asked
    // for, otherwise the head.
    if (reference) {
        auto tagged = co_await repository_->resolve_tag(storage_id, chain_id, *reference);
        if (!tagged) co_return std::unexpected(std::move(tagged.error()));
        // An unknown tag is an error here, since without a commit there is no time to report.
        if (!*tagged) co_return fail("[service][list_stage_diffs] resolve_tag not found");
        commit = **tagged;
    } else {
        auto head = co_await repository_->resolve_chain(storage_id, chain_id);
        if (!head) co_return std::unexpected(std::move(head.error()));
        commit = *head;
    }
    auto time = co_await repository_->commit_time(storage_id, chain_id, commit);
    if (!time) co_return std::unexpected(std::move(time.error()));
    out.commit_time = *time;
    CORVO_LOG_DEBUG("[service][{}] list_stage_diffs completed: chain_id={}, diff_count={}", storage_id, chain_id,
                    out.diffs.size());
    co_return out;
}

// The single-file form of list_stage_diffs, always against the current chain because it passes no
// reference.
asio::awaitable<Result<std::optional<FileDiff>>> SnapshotServiceImpl::get_stage_diff(std::string storage_id,
                                                                                     std::string chain_id,
                                                                                     std::string relative_path) {
    CORVO_LOG_DEBUG("[service][{}] get_stage_diff start: chain_id={}, relative_path={}", storage_id, chain_id,
                    relative_path);
    const std::string where =
        "storage_id: " + storage_id + ", chain_id: " + chain_id + ", relative_path: " + relative_path;
    auto base = co_await repository_->snapshot_lookup_file_entry(storage_id, chain_id, std::nullopt, relative_path, false);
    if (!base) co_return with_context(std::move(base), "[service][get_stage_diff] get base entry content failed, " + where);
    // A file with no recorded entry gives no diff, even if it exists on disk. This matches the
    // list version, which starts from the recorded entries.
    if (!*base) co_return std::optional<FileDiff>();
    auto disk = co_await repository_->snapshot_lookup_file_entry(storage_id, chain_id, std::nullopt, relative_path, true);
    if (!disk) co_return with_context(std::move(disk), "[service][get_stage_diff] get disk entry content failed, " + where);
    // The disk side may be empty here; the pair is then reported as deleted, provided the recorded
    // entry has a blob.
    auto diff = co_await diff_file_pair(storage_id, chain_id, relative_path, *base, *disk);
    if (!diff) co_return diff;
    CORVO_LOG_DEBUG("[service][{}] get_stage_diff completed: chain_id={}, relative_path={}, has_diff={}", storage_id,
                    chain_id, relative_path, diff->has_value() ? "true" : "false");
    co_return diff;
}

// Shows what one tool call changed. For each entry recorded under the call's tag, the state at
// that tag is compared with the state at its parent, or with the recorded entry itself when the
// parent does not know the file.
asio::awaitable<Result<std::vector<FileDiff>>> SnapshotServiceImpl::list_toolcall_diffs(std::string storage_id,
                                                                                        std::string chain_id,
                                                                                        std::string message_id,
                                                                                        std::string toolcall_id) {
    CORVO_LOG_INFO("[service][{}] list_toolcall_diffs start: chain_id={}, message_id={}, toolcall_id={}", storage_id,
                   chain_id, message_id, toolcall_id);
    const std::string tag = to_tag(version::ToolCall{message_id, toolcall_id});
    auto entries = co_await repository_->snapshot_list_file_entries(storage_id, chain_id, tag, false);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    auto parent = co_await repository_->resolve_tag_parent(storage_id, chain_id, tag);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    if (!*parent) co_return fail("resolve_tag_parent failed");
    std::vector<FileDiff> out;
    out.reserve(4);
    // Captures by reference, which works because each returned awaitable is awaited at once, while
    // this coroutine's locals are alive.
    auto lookup = [&](std::string reference, const std::string& path, bool is_disk) {
        return repository_->snapshot_lookup_file_entry(storage_id, chain_id, std::move(reference), path, is_disk);
    };
    for (const auto& e : *entries) {
        const std::string& p = e.relative_path;
        // Looked up only to learn whether the parent already tracked the file; its content is not
        // used in the diff.
        auto parent_base = co_await lookup(**parent, p, false);
        if (!parent_base) co_return std::unexpected(std::move(parent_base.error()));
        auto after = co_await lookup(tag, p, true);
        if (!after) co_return std::unexpected(std::move(after.error()));
        // A missing file becomes an entry without a blob, so the code below can dereference it and
        // the diff treats it as absent.
        if (!*after) *after = SnapshotFileEntry{p, std::nullopt, std::nullopt};
        Result<std::optional<FileDiff>> diff;
        // The parent has no entry to compare with, so the one recorded under the call's own tag
        // serves as the before side.
        if (!*parent_base) {
            diff = co_await diff_file_pair(storage_id, chain_id, p, e, *after);
        } else {
            auto before = co_await lookup(**parent, p, true);
            if (!before) co_return std::unexpected(std::move(before.error()));
            if (!*before) *before = SnapshotFileEntry{p, std::nullopt, std::nullopt};
            // Skips the file if the call left it alone. Two absent sides also compare equal, as
            // both blob ids are empty.
            if ((*before)->blob_id == (*after)->blob_id) continue;
            diff = co_await diff_file_pair(storage_id, chain_id, p, *before, *after);
        }
        if (!diff) co_return std::unexpected(std::move(diff.error()));
        if (*diff) out.push_back(std::move(**diff));
    }
    CORVO_LOG_INFO("[service][{}] list_toolcall_diffs completed: chain_id={}, message_id={}, toolcall_id={}, "
                   "diff_count={}",
                   storage_id, chain_id, message_id, toolcall_id, out.size());
    co_return out;
}

// Has two modes. The full mode compares each file's origin in the turn with its latest state; the
// tool-call mode takes the latest states from the "toolcall" collection only, and also works when
// the turn has no finish tag yet.
asio::awaitable<Result<std::vector<FileDiff>>> SnapshotServiceImpl::list_chat_turn_diffs(std::string storage_id,
                                                                                         std::string chain_id,
                                                                                         std::string message_id,
                                                                                         bool only_toolcall) {
    CORVO_LOG_INFO("[service][{}] list_chat_turn_diffs start: chain_id={}, message_id={}, only_toolcall={}",
                   storage_id, chain_id, message_id, only_toolcall ? "true" : "false");
    const std::string start = to_tag(version::BeforeChatTurn{message_id});
    const std::string finish = to_tag(version::AfterChatTurn{message_id});
    std::vector<FileDiff> out;
    if (!only_toolcall) {
        // Mind the argument order: the origin call takes start then finish, while the latest call
        // below takes finish then start.
        auto origins = co_await repository_->calculate_changed_file_origin_entries(storage_id, chain_id, start, finish);
        if (!origins) co_return std::unexpected(std::move(origins.error()));
        auto latest = co_await repository_->calculate_changed_file_latest_entries(storage_id, chain_id, finish, start);
        if (!latest) co_return std::unexpected(std::move(latest.error()));
        std::unordered_map<std::string, const SnapshotFileEntry*> by_path;
        for (const auto& l : *latest) by_path.emplace(path_key(l.relative_path), &l);
        std::vector<FilePair> pairs;
        pairs.reserve(origins->size());
        for (const auto& o : *origins) {
            std::optional<SnapshotFileEntry> after;
            // Origins drive the pairing. One without a latest entry keeps an empty after side, so
            // it shows as deleted if it had content.
            if (auto it = by_path.find(path_key(o.entry.relative_path)); it != by_path.end()) after = *it->second;
            pairs.push_back(FilePair{o.entry.relative_path, o.entry, std::move(after)});
        }
        auto diffs = co_await diff_file_pairs(storage_id, chain_id, pairs);
        if (!diffs) co_return std::unexpected(std::move(diffs.error()));
        out = std::move(*diffs);
    } else {
        auto ended = co_await repository_->resolve_tag(storage_id, chain_id, finish);
        if (!ended) co_return with_context(std::move(ended), "[service][list_chat_turn_diffs_toolcall] resolve tag failed");
        // Left empty when the finish tag does not exist. Both queries below get the same value, so
        // their origins and latest states have the same upper bound.
        std::optional<std::string> upto;
        if (*ended) upto = finish;
        auto origins = co_await repository_->calculate_changed_file_origin_entries(storage_id, chain_id, start, upto);
        if (!origins) co_return std::unexpected(std::move(origins.error()));
        // Owns its entries, unlike the pointer map in the other branch, because they are moved out
        // of the origin list and later out of the map.
        std::unordered_map<std::string, SnapshotFileEntry> by_path;
        for (auto& o : *origins) by_path.emplace(path_key(o.entry.relative_path), std::move(o.entry));
        auto latest = co_await repository_->calculate_changed_file_latest_entries_by_collection(storage_id, chain_id,
                                                                                                upto, "toolcall", start);
        if (!latest) co_return std::unexpected(std::move(latest.error()));
        for (const auto& l : *latest) {
            auto it = by_path.find(path_key(l.relative_path));
            // Without an origin there is no before side, so the file is logged and left out
            // instead of being shown as added. A second latest entry with the same path key also
            // ends up here, as the first one used up the origin.
            if (it == by_path.end()) {
                CORVO_LOG_WARN("[service] [list_chat_turn_diffs_toolcall] before_entry is none, storage_id: {}, "
                               "chain_id: {}, message_id: {}, relative_path: {}",
                               storage_id, chain_id, message_id, l.relative_path);
                continue;
            }
            // The entry must be moved out before the erase, which destroys the map's element.
            const SnapshotFileEntry before = std::move(it->second);
            by_path.erase(it);
            auto diff = co_await diff_file_pair(storage_id, chain_id, l.relative_path, before, l);
            if (!diff) co_return std::unexpected(std::move(diff.error()));
            if (*diff) out.push_back(std::move(**diff));
        }
    }
    CORVO_LOG_INFO("[service][{}] list_chat_turn_diffs completed: chain_id={}, message_id={}, diff_count={}",
                   storage_id, chain_id, message_id, out.size());
    co_return out;
}

// Returns the origin state of the files changed since the version, with no upper bound on the
// range. A file whose origin has no blob is still listed, but with empty content, so callers can
// tell "did not exist" from an empty file.
asio::awaitable<Result<std::vector<OriginFile>>> SnapshotServiceImpl::list_version_origin_files(
    std::string storage_id, std::string chain_id, VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_INFO("[service][{}] list_version_origin_files start: chain_id={}, version_id={}", storage_id, chain_id,
                   shown);
    std::string tag = to_tag(version_id);
    auto tagged = co_await repository_->resolve_tag(storage_id, chain_id, tag);
    if (!tagged)
        co_return with_context(std::move(tagged), "[service] [list_version_origin_files] resolve_tag check tag " + tag + " exists");
    // If the version's tag is missing, the range starts at the chain's start tag instead, so the
    // list may cover more changes than asked for. The warning rebuilds the requested tag because
    // the variable has just been overwritten.
    if (!*tagged) {
        tag = chain_start_tag(chain_id);
        CORVO_LOG_WARN("list_version_origin_files target version {} not exists, failback to {}", to_tag(version_id), tag);
    }
    auto origins = co_await repository_->calculate_changed_file_origin_entries(storage_id, chain_id, tag, std::nullopt);
    if (!origins) co_return std::unexpected(std::move(origins.error()));
    std::vector<OriginFile> out;
    out.reserve(origins->size());
    for (const auto& o : *origins) {
        // Prefers the real path and falls back to the relative path of the entry.
        OriginFile file{o.entry.real_relative_path.value_or(o.entry.relative_path), std::nullopt};
        if (o.entry.blob_id) {
            // Contents are read one file at a time, and a single failed read discards the whole
            // list and returns the error.
            auto bytes = co_await repository_->snapshot_get_file_content(storage_id, chain_id, *o.entry.blob_id);
            if (!bytes) co_return std::unexpected(std::move(bytes.error()));
            file.content = std::move(*bytes);
        }
        out.push_back(std::move(file));
    }
    CORVO_LOG_INFO("[service][{}] list_version_origin_files completed: chain_id={}, version_id={}, file_count={}",
                   storage_id, chain_id, shown, out.size());
    co_return out;
}

}  // namespace corvo::snapshot::v2
