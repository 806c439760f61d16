/*
 * Writes a whole file for the model, either in one step after the arguments are complete or frame
 * by frame while they stream in. The streaming pass saves the file's earlier text in a
 * process-wide map under the call id before its first write, and the call body later takes that
 * entry, because by then the disk already holds new text. The body records the change in the
 * snapshot and, when nothing was streamed, applies it and rolls the snapshot back on failure. The
 * stream must therefore end before the body runs, and each path that skips the body has to drop
 * the entry.
 */
#include "domain/agent_v3/tools/write_tool.hpp"

#include "domain/toolcall/tools/file_change_lock.hpp"

#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::FileAction;
using framework::tool::ToolError;

// Walks the keys in the order they were inserted, and the first content key decides. {"file_path",
// "content"} gives true and {"content", "file_path"} gives false, as does an object with no
// content key yet.
bool write_args_in_order(const boost::json::value& arguments) {
    const auto* o = arguments.if_object();
    if (!o) return true;
    bool path_seen = false;
    for (const auto& [key, value] : *o) {
        if (key == "file_path") path_seen = true;
        else if (key == "content" || key == "text") return path_seen;
    }
    return false;
}

boost::asio::awaitable<std::expected<WriteOutput, ToolError>> WriteTool::call(framework::tool::ToolContext context,
                                                                              std::optional<WriteParams> params) const {
    if (!params) co_return std::unexpected(ToolError{te::ValidateError{"params is invalid"}});
    if (params->file_path.empty()) co_return std::unexpected(ToolError{te::ValidateError{"file_path is empty"}});

    std::shared_ptr<WriteToolEnvironment> env = environment_(context);
    const bool in_order = write_args_in_order(context.tool_slot_get());

    auto resolved = co_await env->resolve_path(params->file_path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const std::string path = std::move(*resolved);
    // Held in a local until the coroutine ends, so reading the old text, recording the snapshot
    // and writing form one unit among holders of the lock on this path. It takes the resolved
    // path, so two spellings that resolve alike share one lock.
    const toolcall::FileChangeLock changing = co_await toolcall::FileChangeLock::hold(path);

    framework::tool::FileToolcallDataChange change;
    change.file_path = path;
    change.new_content = params->content;
    // Set only when resolving changed the path, so messages can show the path as the model gave
    // it.
    if (path != params->file_path) change.display_path = params->file_path;

    // Only a file that does not exist is new; any other read failure must not turn the user's
    // file into one that a later revert deletes.
    auto previous = co_await env->read_file_text(path);
    FileAction read_action = FileAction::modified;
    if (previous) {
        change.old_content = std::move(*previous);
    } else if (previous.error().kind == FileReadError::Kind::not_found) {
        read_action = FileAction::added;
    } else {
        co_return std::unexpected(ToolError{te::RawError{std::move(previous.error().message)}});
    }
    // Two actions are kept because a streamed file already exists when it is read above. For a
    // file the stream created, the read says modified, while the snapshot must say added so that a
    // revert removes it.
    FileAction snapshot_action = read_action;

    // With the content ahead of the path the stream writes no frame, so such a call takes the
    // ordinary route through apply_change.
    const bool streamed = env->streamed_writing() && in_order;
    if (streamed) {
        // The outer optional tells whether the stream left an entry, the inner one whether it had
        // an earlier text. Without an entry, as when the stream stopped at a first path outside
        // the workspace, the text and action read above stay in place.
        if (auto entry = env->take_stream_entry()) {
            if (*entry) {
                change.old_content = std::move(**entry);
                snapshot_action = FileAction::modified;
            } else {
                change.old_content.clear();
                snapshot_action = FileAction::added;
            }
        }
        auto written = co_await env->finish_streamed_file(path, params->content);
        if (!written) co_return std::unexpected(ToolError{te::RawError{std::move(written.error())}});
    }
    // Runs once the old text is final and before the copy below, so the snapshot's copy carries
    // the line counts too.
    co_await env->file_diff_count(change);

    change.file_action = snapshot_action;
    std::vector<framework::tool::FileToolcallDataChange> recorded{change};
    auto snapshot = co_await env->update_snapshot_info(std::move(recorded));
    if (!snapshot) co_return std::unexpected(ToolError{te::RawError{std::move(snapshot.error())}});
    // The snapshot has its own copy by now, so the change goes back to the action seen on disk for
    // the write and for the returned result.
    change.file_action = read_action;

    if (!streamed) {
        auto applied = co_await env->apply_change(change);
        if (!applied) {
            // The snapshot was recorded before the write, so a failed write has to undo it or the
            // run would list a change that never happened.
            co_await env->rollback_snapshot();
            co_return std::unexpected(ToolError{te::RawError{std::move(applied.error())}});
        }
    }

    const bool can_show_diff = co_await env->can_show_diff(path);
    WriteOutput output;
    output.data.changes.push_back(std::move(change));
    output.data.can_show_diff = can_show_diff;
    co_return output;
}

bool FirstFrameContents::contains(const std::string& call_id) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(call_id);
}

void FirstFrameContents::insert(const std::string& call_id, std::optional<std::string> content) {
    std::lock_guard lock(mutex_);
    // Later frames of the same call leave the first text alone; it is the only one read before
    // streaming changed the file.
    entries_.try_emplace(call_id, std::move(content));
}

void FirstFrameContents::erase(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(call_id);
}

std::optional<std::optional<std::string>> FirstFrameContents::take(const std::string& call_id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(call_id);
    if (found == entries_.end()) return std::nullopt;
    std::optional<std::string> content = std::move(found->second);
    entries_.erase(found);
    // The returned outer optional is engaged even when content is empty, which lets a caller tell
    // a file without earlier text from a call without an entry.
    return content;
}

// One instance for the whole process, since the stream and the call body each make their own
// environment and meet only through this map.
FirstFrameContents& first_frame_contents() {
    static FirstFrameContents contents;
    return contents;
}

namespace {

// Drops the call's entry unless released: a stream that ends by cancellation (the reply failed or
// was stopped) never reaches the call body that would take it.
class StreamEntryGuard {
public:
    explicit StreamEntryGuard(std::string id) : id_(std::move(id)) {}
    StreamEntryGuard(const StreamEntryGuard&) = delete;
    StreamEntryGuard& operator=(const StreamEntryGuard&) = delete;
    ~StreamEntryGuard() {
        if (armed_) first_frame_contents().erase(id_);
    }
    void release() { armed_ = false; }

private:
    std::string id_;
    bool armed_ = true;
};

// Judged on the path the write would reach ("/w/../etc" is not inside "/w"); no folders: inside.
boost::asio::awaitable<bool> inside_folders(std::string path, std::vector<std::string> folders) {
    if (folders.empty()) co_return true;
    auto judge = [path = std::move(path), folders = std::move(folders)] {
        return toolcall::is_path_in_folders(path, folders);
    };
    // If the blocking check itself fails, the path counts as outside and nothing is streamed to
    // it.
    co_return (co_await base::run_blocking(std::move(judge))).value_or(false);
}

std::string numbered_listing(std::string_view content) {
    constexpr std::size_t max_lines = 16000;
    std::string out;
    std::size_t pos = 0, number = 0;
    for (;;) {
        const std::size_t end = content.find('\n', pos);
        const std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (++number > max_lines) {
            out += "\n<response clipped>";
            break;
        }
        if (number > 1) out += '\n';
        std::string n = std::to_string(number);
        if (n.size() < 6) out.append(6 - n.size(), ' ');
        out += n;
        out += "\u2192";
        out.append(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::string write_result_text(const std::optional<WriteParams>& params,
                              const framework::tool::ToolcallResult<WriteResult>& result) {
    if (result.status == framework::tool::ToolcallStatus::skipped) {
        if (!params) return "The operation is skipped by user.";
        return "\n<toolcall_skipped_note>\nThe write operation to file '" + params->file_path +
               "' is skipped by user, the user does not want to modify this file and you MUST not write to this file "
               "in next steps.\n</toolcall_skipped_note>\n";
    }
    if (result.data.changes.empty()) return std::string();
    // Only the first change is described; the call body above puts exactly one in its result.
    const auto& change = result.data.changes.front();
    const std::string& path = change.display_path ? *change.display_path : change.file_path;
    if (change.file_action == FileAction::added) return "File created successfully at: " + path;
    return "The file " + path + " has been updated. Here's the result of running `cat -n` on a snippet of the edited "
           "file:\n" + numbered_listing(change.new_content);
}

boost::asio::awaitable<std::expected<void, ToolError>> WriteTool::call_stream(
    framework::tool::ToolContext context, framework::tool::ParamStream<WriteParams> params) const {
    std::shared_ptr<WriteToolEnvironment> env = environment_(context);
    if (!env || !env->streamed_writing()) co_return std::expected<void, ToolError>{};
    const std::string id = env->call_id();
    // An entry of this id is a leftover of an earlier call that never reached its body; it must
    // not stand for this call's text from before.
    first_frame_contents().erase(id);
    StreamEntryGuard guard(id);
    std::string last_path;
    for (;;) {
        std::optional<WriteParams> frame = co_await params.next();
        if (!frame) break;
        // The folder check runs on a blocking worker, so it is repeated only when the path differs
        // from the last one checked.
        if (!frame->file_path.empty() && frame->file_path != last_path) {
            last_path = frame->file_path;
            if (!co_await inside_folders(last_path, env->workspace_folders())) {
                CORVO_LOG_INFO("[call_stream] File {} is outside workspace, stopping streaming", last_path);
                break;
            }
        }
        if (!write_args_in_order(context.tool_slot_get())) break;
        // The read has to come before write_frame, which may already replace the file's text.
        // Checking for an entry first spares later frames another read.
        if (!frame->file_path.empty() && !first_frame_contents().contains(id)) {
            auto previous = co_await env->read_file_text(frame->file_path);
            std::optional<std::string> before;
            if (previous) before = std::move(*previous);
            first_frame_contents().insert(id, std::move(before));
        }
        co_await env->write_frame(std::move(frame->file_path), std::move(frame->content));
    }
    // The stream ended without being cancelled, so the entry stays for the call body or
    // call_after_error to take.
    guard.release();
    co_return std::expected<void, ToolError>{};
}

boost::asio::awaitable<std::expected<WriteOutput, ToolError>> WriteTool::call_after_error(
    framework::tool::ToolContext context, std::optional<WriteParams>, framework::tool::LLMError error) const {
    // The entry is taken only to be thrown away; a later call with the same id must not find it.
    if (std::shared_ptr<WriteToolEnvironment> env = environment_(context)) (void)env->take_stream_entry();
    co_return std::unexpected(ToolError{te::LLMError{std::move(error)}});
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> WriteTool::format_result(
    framework::tool::ToolContext, std::optional<WriteParams> params, WriteOutput output) const {
    co_return boost::json::value(boost::json::string(write_result_text(params, output)));
}

boost::json::value WriteTool::result_to_json(WriteOutput output) const {
    // The texts are cleared in this function's own copy, so paths and the other fields are still
    // encoded without the file contents.
    for (auto& change : output.data.changes) {
        change.old_content.clear();
        change.new_content.clear();
    }
    return json::encode(output);
}

}  // namespace corvo::agent_v3::tools
