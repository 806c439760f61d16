/*
 * Applies a patch covering several files, hunk by hunk, and reports one entry for each hunk.
 * execute_apply_patch reads the arguments, swaps virtual paths in the header lines for real ones,
 * parses the text and gives each hunk that is not skipped to a PatchRun. There the old content is
 * read, a snapshot is recorded, and only then is the file written or deleted, so a failed change
 * can take its own snapshot back. A hunk that fails leaves the later ones running, whereas a
 * snapshot that cannot be recorded ends the call. ApplyPatchTool adapts this to the tool
 * framework, with ApplyPatchEnvironment supplying the file access and settings.
 */
#include "domain/agent_v3/tools/apply_patch_tool.hpp"

#include "domain/toolcall/tools/file_change_lock.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/apply_patch_format.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
namespace te = framework::core::tool_error;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;
using framework::tool::ToolError;
using toolcall::FileChangeStatus;
using toolcall::FileToolcallDataChangeWithStatus;
using PatchResult = toolcall::ToolcallResult;
using toolcall::ToolcallStatus;

// Decoding cannot fail: the raw value is kept whole because execute_apply_patch reads both the
// skip list and the patch parameters from it. The unnamed pointer only selects the overload.
std::expected<ApplyPatchArguments, std::string> corvo_tool_decode(const bj::value& value, const ApplyPatchArguments*) {
    return ApplyPatchArguments{value};
}

namespace {

// Each prefix includes its trailing space, so what follows it on the line is the path itself.
constexpr std::string_view header_prefixes[] = {"*** Update File: ", "*** Add File: ", "*** Delete File: ",
                                                 "*** Move to: "};
constexpr std::string_view product_scheme = "vemo://";

// A fixed ASCII set, independent of the locale and, unlike std::isspace, well defined for negative
// char values such as UTF-8 bytes.
bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

// Splits into views of the given text, which must outlive them. The result is never empty and
// joining it with '\n' restores the text: "a\n" gives "a" and "", and an empty text gives one
// empty line. The loop runs to at == size() to produce that last empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(at));
            break;
        }
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string without_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!white(c)) out += c;
    return out;
}

FileToolcallDataChangeWithStatus failed_entry(std::string text) {
    FileToolcallDataChangeWithStatus e;
    e.status = FileChangeStatus::Failed;
    e.error_message = std::move(text);
    return e;
}

// Ends the call at once: the snapshot could not be recorded.
struct SnapshotFailure {
    // Becomes the error of the whole call, unlike the message of a failed entry, which stays with
    // its hunk.
    std::string text;
};

// What identifies one hunk during its run. For call id "c1" the third hunk has index 2 and key
// "c1-2"; skipped hunks count too, so the keys do not shift.
struct Section {
    std::size_t index = 0;
    std::string key;      // "<call id>-<index>"
    std::string path;     // resolved
    std::string shown;    // the path as the model wrote it for a virtual path, else the resolved one
};

// Carries out single hunks with the folders and virtual paths of one call. Each operation has two
// ways to fail: a failed entry, after which the next hunk goes on, and SnapshotFailure, which
// stops the call.
class PatchRun {
public:
    PatchRun(std::shared_ptr<ApplyPatchEnvironment> env, std::vector<std::string> folders,
             std::map<std::string, std::string> virtual_paths)
        : env_(std::move(env)), folders_(std::move(folders)), virtual_paths_(std::move(virtual_paths)) {}

    std::expected<std::string, std::string> resolve(const std::string& path) const {
        return toolcall::resolve_patch_path(folders_, path);
    }
    // Reverse lookup from the real path, so messages name a virtual file as the model knows it.
    std::string shown(const std::string& resolved) const {
        auto it = virtual_paths_.find(resolved);
        return it == virtual_paths_.end() ? resolved : it->second;
    }

    boost::asio::awaitable<std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure>> add(
        Section s, toolcall::AddFileHunk hunk) {
        // Held until the coroutine ends, so the read, the snapshot and the write see no other
        // holder's change to this path in between.
        const toolcall::FileChangeLock changing = co_await toolcall::FileChangeLock::hold(s.path);
        FileToolcallDataChange change = new_change(s);
        auto read = co_await env_->read_file_text(s.path);
        if (read) {
            // Adding over an existing file counts as a modification and keeps the old text, so
            // that the snapshot describes what was really replaced.
            change.file_action = FileAction::modified;
            change.old_content = std::move(*read);
        } else if (read.error().kind == FileReadError::Kind::not_found) {
            change.file_action = FileAction::added;
        } else {
            // A file that exists but cannot be read is not new: taking it as new would let a
            // revert of this change delete it.
            co_return failed_entry("Read file " + s.shown + " failed: " + read.error().message);
        }
        change.new_content = hunk.contents;
        co_return co_await record_and_write(std::move(s), std::move(change));
    }

    boost::asio::awaitable<std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure>> update(
        Section s, toolcall::UpdateFileHunk hunk) {
        std::optional<std::string> target;
        if (hunk.move_path) {
            // The move target is resolved before the file is locked or read, so a bad target fails
            // the hunk with nothing touched.
            auto moved = resolve(*hunk.move_path);
            if (!moved) co_return failed_entry(std::move(moved.error()));
            target = std::move(*moved);
        }
        const toolcall::FileChangeLock changing = co_await toolcall::FileChangeLock::hold(s.path);
        auto read = co_await env_->read_file_text_to_change(s.path);
        // This error's message is passed on as it stands, while other read errors get the path put
        // in front.
        if (!read && read.error().kind == FileReadError::Kind::undecodable)
            co_return failed_entry(std::move(read.error().message));
        if (!read) co_return failed_entry("Read file " + s.shown + " failed: " + read.error().message);
        toolcall::SimilarRegionFinder similar;
        // Without fuzzy matching the finder stays empty. The lambda holds a plain pointer, which
        // is enough because compute_new_content is an ordinary call during which env_ keeps the
        // environment alive.
        if (env_->fuzzy_match_enabled())
            similar = [env = env_.get()](std::string_view file, std::string_view old_block, std::string_view new_block) {
                return env->find_similar_block(file, old_block, new_block);
            };
        // The new text is built in memory first, so a chunk that does not fit fails the hunk
        // before anything is recorded or written.
        auto next = toolcall::compute_new_content(s.shown, *read, hunk.chunks, similar);
        if (!next) co_return failed_entry(s.shown + ": " + next.error());
        FileToolcallDataChange change = new_change(s);
        change.file_action = FileAction::modified;
        // Moved only now, since compute_new_content still had to read it.
        change.old_content = std::move(*read);
        change.new_content = std::move(*next);
        change.rename_file_path = std::move(target);
        co_return co_await record_and_write(std::move(s), std::move(change));
    }

    boost::asio::awaitable<std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure>> remove(Section s) {
        auto read = co_await env_->read_file_text(s.path);
        if (!read) co_return failed_entry("Read file " + s.shown + " failed: " + read.error().message);
        FileToolcallDataChange change = new_change(s);
        change.file_action = FileAction::deleted;
        change.old_content = std::move(*read);
        co_await env_->file_diff_count(change);
        // Recorded before the file goes, so that the change can always be reverted.
        if (auto noted = co_await record(s.key, change); !noted) co_return std::unexpected(std::move(noted.error()));
        auto deleted = co_await env_->delete_file(s.path);
        if (!deleted) {
            // The file is still there, so the snapshot of its deletion must go as well.
            co_await env_->rollback_snapshot(s.key);
            co_return failed_entry("Delete file " + s.shown + " failed: " + deleted.error());
        }
        co_return co_await succeeded(s, std::move(change));
    }

private:
    FileToolcallDataChange new_change(const Section& s) const {
        FileToolcallDataChange change;
        change.file_path = s.path;
        // display_path is set only when it differs, which is the case for virtual paths.
        if (s.shown != s.path) change.display_path = s.shown;
        return change;
    }

    // Takes the change by value, so the caller's copy is still intact for the write that follows.
    boost::asio::awaitable<std::expected<void, SnapshotFailure>> record(std::string key,
                                                                         FileToolcallDataChange change) {
        std::vector<FileToolcallDataChange> changes{change};
        auto noted = co_await env_->update_snapshot_info(std::move(key), std::move(changes));
        if (!noted) co_return std::unexpected(SnapshotFailure{std::move(noted.error())});
        co_return std::expected<void, SnapshotFailure>{};
    }

    // Shared end of add and update. The snapshot goes first: if it fails, the file has not been
    // touched and the call ends.
    boost::asio::awaitable<std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure>> record_and_write(
        Section s, FileToolcallDataChange change) {
        if (auto noted = co_await record(s.key, change); !noted) co_return std::unexpected(std::move(noted.error()));
        auto written = co_await env_->write_change(change);
        if (!written) {
            // Takes back the snapshot just recorded under this key; otherwise it would list a
            // change whose write was reported as failed.
            co_await env_->rollback_snapshot(s.key);
            co_return failed_entry(s.shown + ": " + written.error());
        }
        co_return co_await succeeded(s, std::move(change));
    }

    boost::asio::awaitable<std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure>> succeeded(
        Section s, FileToolcallDataChange change) {
        FileToolcallDataChangeWithStatus entry;
        entry.can_show_diff = co_await env_->can_show_diff(s.path);
        entry.change = std::move(change);
        entry.change_time = util::unix_seconds_now();
        co_return entry;
    }

    std::shared_ptr<ApplyPatchEnvironment> env_;
    std::vector<std::string> folders_;
    std::map<std::string, std::string> virtual_paths_;
};

// Derives the overall status from how many entries are done. Of three hunks, 3 done is success, 1
// or 2 is partial_success and 0 is failed; an empty list stays success.
PatchResult summary_result(toolcall::FileToolcallDataChangesWithStatus data, std::size_t done) {
    PatchResult result = toolcall::make_toolcall_result(ToolcallStatus::success, std::string());
    if (done < data.changes.size()) {
        result.status = done == 0 ? ToolcallStatus::failed : ToolcallStatus::partial_success;
        // The messages are joined, one per line, only when nothing was done. After a partial
        // success they remain with their entries in the data.
        if (done == 0) {
            std::string joined;
            for (const auto& e : data.changes)
                if (e.error_message && !e.error_message->empty())
                    joined += (joined.empty() ? "" : "\n") + *e.error_message;
            result.error_message = std::move(joined);
        }
    }
    result.data = json::encode(data);
    return result;
}

}  // namespace

// Reads the hunk positions the user chose to leave out. One unusable element discards the whole
// list: [0,2] gives {0,2}, but [0,-1] gives an empty set and no hunk is skipped.
std::set<std::size_t> patch_skip_indices(const bj::value& arguments) {
    std::set<std::size_t> out;
    const auto* o = arguments.if_object();
    if (!o) return out;
    auto it = o->find("_skip_indices");
    if (it == o->end() || !it->value().is_array()) return out;
    for (const auto& v : it->value().as_array()) {
        // Boost.JSON parses ordinary non-negative integers as int64 and uses uint64 only beyond
        // that range, so both kinds are accepted.
        if (v.is_uint64()) out.insert(static_cast<std::size_t>(v.as_uint64()));
        else if (v.is_int64() && v.as_int64() >= 0) out.insert(static_cast<std::size_t>(v.as_int64()));
        else return {};
    }
    return out;
}

// Rebuilds the patch line by line, replacing virtual paths in header lines and remembering which
// real path each came from. The text is taken by value because the line views point into it across
// the awaits.
boost::asio::awaitable<std::expected<ResolvedPatchText, std::string>> resolve_virtual_patch_paths(
    std::string text, ApplyPatchEnvironment& env) {
    const bool enabled = co_await env.virtual_paths_enabled();
    ResolvedPatchText out;
    out.text.reserve(text.size());
    bool first = true;
    for (std::string_view line : lines_of(text)) {
        // Newlines go between lines, not after them, so a patch without virtual paths comes out
        // unchanged.
        if (!first) out.text.push_back('\n');
        first = false;
        bool replaced = false;
        for (std::string_view prefix : header_prefixes) {
            if (!line.starts_with(prefix)) continue;
            const std::string path(trim_end(line.substr(prefix.size())));
            // With virtual paths disabled such a line is copied as it is, and its path goes on to
            // the parser.
            if (enabled && path.starts_with(product_scheme)) {
                auto real = co_await env.resolve_virtual_path(path);
                // One virtual path that cannot be resolved rejects the entire patch, which happens
                // before any file is touched.
                if (!real) co_return std::unexpected("Cannot write to virtual path " + path + ": " + real.error());
                // Keyed by the real path for PatchRun::shown. If two virtual paths lead to the
                // same file, the later one is shown.
                out.virtual_paths.insert_or_assign(*real, path);
                out.text.append(prefix).append(*real);
                replaced = true;
            }
            // No line can start with two of the prefixes, so the search ends at the first match.
            break;
        }
        if (!replaced) out.text.append(line);
    }
    co_return out;
}

// Two kinds of failure leave here: an error string for unreadable parameters, an unresolved
// virtual path or a lost snapshot, and an ordinary result with failed status for a malformed patch
// or hunks that did not apply.
boost::asio::awaitable<std::expected<PatchResult, std::string>> execute_apply_patch(
    std::string toolcall_id, bj::value arguments, std::shared_ptr<ApplyPatchEnvironment> env) {
    const auto skipped = patch_skip_indices(arguments);
    auto params = toolcall::deserialize_tool_params<toolcall::ApplyPatchParams>(arguments);
    if (!params) co_return std::unexpected(params.error().display());
    // `patch` wins over `input` when both are given; with neither, an empty text goes to the
    // parser.
    std::string text = params->patch ? *params->patch : params->input.value_or("");

    auto resolved = co_await resolve_virtual_patch_paths(std::move(text), *env);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));

    auto hunks = toolcall::parse_patch(resolved->text);
    if (!hunks) {
        PatchResult failed = toolcall::make_toolcall_result(ToolcallStatus::failed, "Patch format error: " + hunks.error());
        // An empty change list keeps the data in the same shape as after a run.
        failed.data = json::encode(toolcall::FileToolcallDataChangesWithStatus{});
        co_return failed;
    }

    const std::vector<std::string> folders = env->workspace_folders();
    PatchRun run(env, folders, std::move(resolved->virtual_paths));
    toolcall::FileToolcallDataChangesWithStatus data;
    // Counts the hunks that need no further attention, skipped ones included.
    std::size_t done = 0;
    for (std::size_t i = 0; i < hunks->size(); ++i) {
        const toolcall::PatchHunk& hunk = (*hunks)[i];
        const std::string& written = toolcall::patch_hunk_path(hunk);
        auto path = run.resolve(written);
        // Tested before the path error, so a skipped hunk with an unresolvable path is still
        // reported as skipped, under the path as written.
        if (skipped.contains(i)) {
            FileToolcallDataChangeWithStatus entry;
            entry.error_message = "Skipped by user";
            FileToolcallDataChange change;
            change.file_path = path ? *path : written;
            change.file_action = FileAction::unchanged;
            entry.change = std::move(change);
            data.changes.push_back(std::move(entry));
            // A skip counts as done: one skipped and one applied hunk give success, one skipped
            // and one failed give partial_success.
            ++done;
            continue;
        }
        if (!path) {
            data.changes.push_back(failed_entry(std::move(path.error())));
            continue;
        }
        Section section{i, toolcall_id + "-" + std::to_string(i), *path, run.shown(*path)};
        std::expected<FileToolcallDataChangeWithStatus, SnapshotFailure> entry;
        if (const auto* add = std::get_if<toolcall::AddFileHunk>(&hunk))
            entry = co_await run.add(std::move(section), *add);
        else if (const auto* update = std::get_if<toolcall::UpdateFileHunk>(&hunk))
            entry = co_await run.update(std::move(section), *update);
        else
            entry = co_await run.remove(std::move(section));
        // Ends the call without trying the later hunks. Hunks applied earlier stay in place, as
        // nothing here takes them back.
        if (!entry) co_return std::unexpected(std::move(entry.error().text));
        if (entry->status == FileChangeStatus::Success) ++done;
        data.changes.push_back(std::move(*entry));
    }
    co_return summary_result(std::move(data), done);
}

// Finds the first run of file lines that equals the old block once white space is removed, and
// returns those lines as the file has them: in a file with the line "  b = 1", the block "b=1"
// yields "  b = 1". Line breaks still count, so a block split differently does not match.
std::optional<std::string> find_block_ignoring_white_space(std::string_view file, std::string_view old_block) {
    const auto file_lines = lines_of(file);
    const auto old_lines = lines_of(old_block);
    if (old_lines.empty() || old_lines.size() > file_lines.size()) return std::nullopt;
    std::vector<std::string> wanted;
    wanted.reserve(old_lines.size());
    for (auto l : old_lines) wanted.push_back(without_white_space(l));
    std::vector<std::string> squeezed;
    squeezed.reserve(file_lines.size());
    for (auto l : file_lines) squeezed.push_back(without_white_space(l));
    // Written as a sum, since the bound could wrap around if the unsigned sizes were subtracted.
    for (std::size_t k = 0; k + wanted.size() <= squeezed.size(); ++k) {
        bool same = true;
        for (std::size_t j = 0; same && j < wanted.size(); ++j) same = squeezed[k + j] == wanted[j];
        if (!same) continue;
        std::string block;
        for (std::size_t j = 0; j < wanted.size(); ++j) {
            if (j) block += '\n';
            // Taken from the untouched lines, not the squeezed ones, so the returned block occurs
            // verbatim in the file.
            block.append(file_lines[k + j]);
        }
        return block;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::expected<PatchResult, ToolError>> ApplyPatchTool::call(
    framework::tool::ToolContext context, std::optional<ApplyPatchArguments> params) const {
    auto made = environment_(context);
    // The framework expects a ToolError, so a plain message from the factory or from the patch run
    // is wrapped in RawError.
    if (!made) co_return std::unexpected(ToolError{te::RawError{std::move(made.error())}});
    std::shared_ptr<ApplyPatchEnvironment> env = std::move(*made);
    std::string id = env->toolcall_id();
    // Missing arguments become an empty object, so they go through the same parameter checks as
    // any other call.
    bj::value arguments = params ? params->raw : bj::value(bj::object());
    auto outcome = co_await execute_apply_patch(std::move(id), std::move(arguments), env);
    if (!outcome) co_return std::unexpected(ToolError{te::RawError{std::move(outcome.error())}});
    co_return std::move(*outcome);
}

boost::asio::awaitable<std::expected<bj::value, std::string>> ApplyPatchTool::format_result(
    framework::tool::ToolContext context, std::optional<ApplyPatchArguments>, PatchResult result) const {
    // The tool keeps no environment between calls, so formatting builds its own from the context.
    auto env = environment_(context);
    if (!env) co_return std::unexpected(std::move(env.error()));
    std::string text = co_await (*env)->format_result(std::move(result));
    co_return bj::value(bj::string(text));
}

// The factory is stored, not called, here; each call and each formatting asks it for an
// environment.
std::shared_ptr<framework::tool::Tool> make_apply_patch_tool(std::string description, bj::value parameters,
                                                             ApplyPatchEnvironmentFactory environment) {
    return framework::tool::make_tool<ApplyPatchTool>(std::move(description), std::move(parameters),
                                                      std::move(environment));
}

}  // namespace corvo::agent_v3::tools
