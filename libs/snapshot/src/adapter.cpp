/*
 * Turns a batch of file changes into patches and records them as up to three successive versions
 * of a chain. Oversized files are dropped first, then changes made outside a tool call are checked
 * against the chain, and then plain files and rename pairs are sorted into three patch lists. The
 * lists become versions in the order before, main, next, each building on the head the previous
 * one left. Nothing here takes the chain's lock, so the caller has to hold it around
 * update_snapshot.
 */
#include "corvo/snapshot/v2/adapter.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace {

// For log lines only: gives Some("t1") or None, with the text inside the quotes not escaped.
std::string optional_debug(const std::optional<std::string>& s) { return s ? "Some(\"" + *s + "\")" : "None"; }

// The doubled braces in the fmt format string print as single ones; the opening and closing
// literals do not pass through fmt and so have theirs single.
std::string changes_debug(const std::vector<UpdateFile>& files) {
    std::string out = "SnapshotDiffData { file_infos: [";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("DiffFileInfo {{ file_path: \"{}\", file_action: \"{}\" }}", files[i].file_path,
                           files[i].file_action);
    }
    return out + "] }";
}

// Patches by the version they go into. An empty before or next list creates no version, while main
// is passed to create_version even when empty.
struct Lists {
    std::vector<FilePatch> before, main, next;
};

// Takes the base action before the disk action. Both have the same type, so the compiler will not
// notice a swap.
FilePatch make(const StoredPath& path, VersionFileAction base, VersionFileAction disk) {
    return FilePatch{std::move(base), std::move(disk), path.stored, path.real};
}

}  // namespace

// Renders a byte count in MiB with at least one decimal or an exponent: 1572864 gives "1.5",
// 5242880 gives "5.0" and 0 gives "0.0".
std::string mib_text(std::size_t bytes) {
    const double mib = static_cast<double>(bytes) / 1048576.0;
    std::string out = fmt::format("{}", mib);  // the shortest digits that read back exactly
    if (const auto e = out.find('e'); e != std::string::npos) {
        // "9.5367431640625e-05" -> "9.5367431640625e-5", "1e+16" -> "1e16".
        std::string exponent = out.substr(e + 1);
        // The sign is read before the next line strips it; a plus is dropped for good, a minus is
        // put back at the end.
        const bool negative = exponent.starts_with('-');
        exponent.erase(0, exponent.find_first_not_of("+-"));
        // Strips leading zeros but keeps the last digit: "05" becomes "5", and for all zeros the
        // search finds nothing, so the minimum leaves a single "0".
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return out.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
    }
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Removes files with either content above the limit (exactly at the limit stays), renumbers the
// rename pairs to match, and returns how many went. With files 0 to 3 and file 1 too large, pair
// (2, 3) becomes (1, 2) and pair (1, 3) is dropped.
std::size_t leave_out_oversized(SnapshotUpdate& update) {
    std::vector<std::optional<std::size_t>> renumbered(update.file_infos.size());
    std::vector<UpdateFile> kept;
    kept.reserve(update.file_infos.size());
    std::size_t left_out = 0;
    for (std::size_t i = 0; i < update.file_infos.size(); ++i) {
        auto& f = update.file_infos[i];
        if (f.current_content.size() > max_content_bytes || f.new_content.size() > max_content_bytes) {
            CORVO_LOG_WARN("[SnapshotService] update_snapshot: file_path {} current_content size = {}M, new_content "
                           "size = {}M, skip it",
                           f.file_path, mib_text(f.current_content.size()), mib_text(f.new_content.size()));
            ++left_out;
            continue;
        }
        // The new index is the size before the push, so this has to come first. Slots of dropped
        // files stay empty, which is how the pair loop recognises them.
        renumbered[i] = kept.size();
        kept.push_back(std::move(f));
    }
    // Has to happen before the pairs are mapped, because the mapping of out-of-range indexes uses
    // the new size.
    update.file_infos = std::move(kept);
    if (left_out != 0 && update.rename_parts) {
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto& [a, b] : *update.rename_parts) {
            // Losing one half drops the whole pair; the surviving half is then no longer part of a
            // rename, and update_snapshot treats it as a plain added or deleted file.
            const bool named_left_out = (a < renumbered.size() && !renumbered[a]) || (b < renumbered.size() && !renumbered[b]);
            if (named_left_out) continue;
            // An index out of range stays out of range, for the rename pass to reject.
            auto map = [&](std::size_t i) {
                // Empty slots were ruled out above, so the dereference finds a value. With four
                // files cut to three, index 5 becomes 5 - 4 + 3 = 4, still out of range.
                return i < renumbered.size() ? *renumbered[i] : i - renumbered.size() + update.file_infos.size();
            };
            pairs.emplace_back(map(a), map(b));
        }
        update.rename_parts = std::move(pairs);
    }
    return left_out;
}

// The result is that of the main version alone; failures of the other two are only logged. The
// service is held by reference and must outlive the coroutine, while the request is a copy in its
// frame, which the references below point into.
asio::awaitable<Result<void>> update_snapshot(SnapshotService& service, SnapshotUpdate request,
                                      std::optional<std::string> workspace_folder,
                                      std::vector<MultiRootPath> roots, bool sensitive) {
    leave_out_oversized(request);
    const std::string& project = request.project_id;
    const std::string& session = request.chat_session_id;
    CORVO_LOG_INFO("[snapshot_v2][{}] update_snapshot start: session_id={}, message_id={}, toolcall_id={}, file_count={}",
                   project, session, request.message_id, optional_debug(request.toolcall_id),
                   request.file_infos.size());
    const bool tool_call = request.toolcall_id.has_value();
    if (!tool_call) {
        auto empty = co_await service.check_chain_empty(project, session);
        // Only a successful check that says "empty" stops the update; a failed one lets it go on,
        // and the same holds for the turn check below.
        if (empty && *empty) {
            CORVO_LOG_INFO("[snapshot_v2][{}] update_snapshot chain is empty, skip", project);
            co_return Result<void>{};
        }
        const VersionId turn = version::BeforeChatTurn{request.message_id};
        auto in_chain = co_await service.check_version_in_chain(project, session, turn);
        if (in_chain && !*in_chain) {
            CORVO_LOG_WARN("[snapshot_v2][{}] update_snapshot message_id {} not in chain, skip", project,
                           request.message_id);
            co_return Result<void>{};
        }
    }
    // Both indexes of each pair are left to the rename pass, so the plain loop ignores them even
    // when that pass later skips the pair.
    std::set<std::size_t> renamed;
    if (request.rename_parts)
        for (const auto& [a, b] : *request.rename_parts) renamed.insert({a, b});
    // Gives nothing for a file outside both the workspace folder and the roots; such files get no
    // patch.
    auto stored_path = [&](const UpdateFile& f) {
        return resolve_relative_path(find_min_id_prefix_root(f.file_path, roots, sensitive), f.file_path,
                                     workspace_folder, sensitive);
    };

    Lists lists;
    for (std::size_t i = 0; i < request.file_infos.size(); ++i) {
        if (renamed.contains(i)) continue;
        const UpdateFile& f = request.file_infos[i];
        const auto path = stored_path(f);
        if (!path) continue;
        const bool changed = f.current_content != f.new_content;
        // Actions are matched by exact text, and any other text adds no patch.
        if (f.file_action == "added") {
            if (changed) {
                if (tool_call) {
                    // If the chain already has a diff for this path, an earlier version clears
                    // both halves so that the tool call records a fresh addition. A failed lookup
                    // skips only the clearing.
                    auto staged = co_await service.get_stage_diff(project, session, path->stored);
                    if (!staged)
                        CORVO_LOG_ERROR("[snapshot_v2] get_stage_diff failed: {}", staged.error().text());
                    else if (*staged)
                        lists.before.push_back(make(*path, action::RemoveContent{}, action::RemoveContent{}));
                }
                lists.main.push_back(make(*path, action::MarkWithout{}, action::WriteContent{f.new_content}));
            } else {
                // The file is first recorded as present, so that the tool call's own version has
                // something to remove.
                if (tool_call)
                    lists.before.push_back(make(*path, action::MarkWithout{}, action::WriteContent{f.new_content}));
                lists.main.push_back(make(*path, action::RemoveContent{}, action::RemoveContent{}));
            }
        } else if (f.file_action == "modified") {
            // A tool call keeps an existing base entry: if one call edits A to B and the next B to
            // C, the base stays A and the disk half becomes C. Outside a tool call the base is
            // overwritten, and equal contents clear both halves.
            if (tool_call)
                lists.main.push_back(make(*path, action::WriteContentIfAbsent{f.current_content},
                                          action::WriteContent{f.new_content}));
            else if (changed)
                lists.main.push_back(
                    make(*path, action::WriteContent{f.current_content}, action::WriteContent{f.new_content}));
            else
                lists.main.push_back(make(*path, action::RemoveContent{}, action::RemoveContent{}));
        } else if (f.file_action == "deleted") {
            lists.main.push_back(make(*path, action::WriteContent{f.current_content}, action::RemoveContent{}));
            // Main shows the deletion against the old content; the version after it clears both
            // halves, so the path does not linger at the head.
            lists.next.push_back(make(*path, action::RemoveContent{}, action::RemoveContent{}));
        }
    }

    if (request.rename_parts) {
        const std::size_t count = request.file_infos.size();
        for (const auto& [old_index, new_index] : *request.rename_parts) {
            if (old_index >= count || new_index >= count) {
                CORVO_LOG_ERROR("[snapshot_v2] rename old_index: {}, new_index: {} is not valid, skip it, "
                                "request.snapshot_diff_data: {}",
                                old_index, new_index, changes_debug(request.file_infos));
                continue;
            }
            const UpdateFile& old_file = request.file_infos[old_index];
            const UpdateFile& new_file = request.file_infos[new_index];
            // Order within a pair matters: the deleted file comes first, the added one second.
            if (old_file.file_action != "deleted" || new_file.file_action != "added") {
                CORVO_LOG_WARN("[snapshot_v2] rename old_index: {}, new_index: {} is not deleted and added, skip it",
                               old_index, new_index);
                continue;
            }
            const auto old_path = stored_path(old_file);
            const auto new_path = stored_path(new_file);
            if (!old_path || !new_path) continue;
            // Runs before any version of this update is created, so it sees the chain as it was. A
            // failure skips the pair before any patch is queued, so a rename is not half recorded.
            auto staged = co_await service.get_stage_diff(project, session, old_path->stored);
            if (!staged) {
                CORVO_LOG_ERROR("[snapshot_v2] get_stage_diff failed: {}", staged.error().text());
                continue;
            }
            lists.main.push_back(
                make(*old_path, action::WriteContentIfAbsent{old_file.current_content}, action::RemoveContent{}));
            lists.main.push_back(make(*new_path, action::MarkWithout{}, action::WriteContent{new_file.new_content}));
            lists.next.push_back(make(*old_path, action::RemoveContent{}, action::RemoveContent{}));
            // Carries the old path's origin over to the new one. If the old file began as A and
            // held B when renamed, the new path ends with base A and disk B. Without an earlier
            // diff the new path is cleared too; a diff without before content marks it as not
            // existing in the base.
            if (!*staged)
                lists.next.push_back(make(*new_path, action::RemoveContent{}, action::RemoveContent{}));
            else if ((*staged)->before_content)
                lists.next.push_back(make(*new_path, action::WriteContent{*(*staged)->before_content}, action::Keep{}));
            else
                lists.next.push_back(make(*new_path, action::MarkWithout{}, action::Keep{}));
        }
    }

    // Versions named before the awaits: g++ 12 destroys a braced temporary in a co_await twice.
    const VersionId user_operation = version::UserOperation{};
    // Must precede main, which builds on the state this leaves; a failure is logged and main is
    // still attempted.
    if (!lists.before.empty()) {
        auto r = co_await service.create_version(project, session, user_operation, std::move(lists.before),
                                                 std::nullopt);
        if (!r)
            CORVO_LOG_ERROR("[snapshot_v2] create_version option_before_the_patches failed: {}", r.error().text());
    }
    VersionId main_version = version::UserOperation{};
    if (tool_call) main_version = version::ToolCall{request.message_id, *request.toolcall_id};
    auto made = co_await service.create_version(project, session, std::move(main_version), std::move(lists.main),
                                                std::nullopt);
    if (!made) CORVO_LOG_ERROR("[snapshot_v2] create_version failed: {}", made.error().text());
    // Comes after main because it clears or rebases entries that main has just written.
    if (!lists.next.empty()) {
        auto r = co_await service.create_version(project, session, user_operation, std::move(lists.next),
                                                 std::nullopt);
        if (!r)
            CORVO_LOG_ERROR("[snapshot_v2] create_version optional_next_patches failed: {}", r.error().text());
    }
    CORVO_LOG_INFO("[snapshot_v2][{}] update_snapshot completed: session_id={}, message_id={}, toolcall_id={}", project,
                   session, request.message_id, optional_debug(request.toolcall_id));
    co_return made;
}

}  // namespace corvo::snapshot::v2
