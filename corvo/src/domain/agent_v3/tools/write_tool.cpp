#include "domain/agent_v3/tools/write_tool.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::FileAction;
using framework::tool::ToolError;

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

    framework::tool::FileToolcallDataChange change;
    change.file_path = path;
    change.new_content = params->content;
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
    FileAction snapshot_action = read_action;

    const bool streamed = env->streamed_writing() && in_order;
    if (streamed) {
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
        co_await env->file_diff_count(change);
    }

    change.file_action = snapshot_action;
    std::vector<framework::tool::FileToolcallDataChange> recorded{change};
    auto snapshot = co_await env->update_snapshot_info(std::move(recorded));
    if (!snapshot) co_return std::unexpected(ToolError{te::RawError{std::move(snapshot.error())}});
    change.file_action = read_action;

    if (!streamed) {
        auto applied = co_await env->apply_change(change);
        if (!applied) {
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

}  // namespace corvo::agent_v3::tools
