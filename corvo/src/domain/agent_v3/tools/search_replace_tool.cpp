#include "domain/agent_v3/tools/search_replace_tool.hpp"

namespace corvo::agent_v3::tools {

using framework::tool::ToolError;

boost::asio::awaitable<std::expected<SearchReplaceOutput, ToolError>> SearchReplaceTool::call(
    framework::tool::ToolContext context, std::optional<toolcall::EditFileUpdateFcParams> params) const {
    if (params) {
        auto made = file_environment_of(environment_, context);
        if (!made) co_return std::unexpected(std::move(made.error()));
        auto resolved = co_await resolve_cfs_path(**made, params->file_path);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        params->file_path = std::move(*resolved);
    }
    boost::json::value given = written_params(params);
    co_return co_await front().template run<SearchReplaceOutput>(std::move(context), std::move(given));
}

boost::json::value SearchReplaceTool::written_params(
    const std::optional<toolcall::EditFileUpdateFcParams>& params) const {
    return params ? json::encode(*params) : boost::json::value(nullptr);
}

boost::asio::awaitable<std::expected<DeleteFileOutput, ToolError>> DeleteFileTool::call(
    framework::tool::ToolContext context, std::optional<toolcall::DeleteFileParams> params) const {
    boost::json::value given = written_params(params);
    co_return co_await front().template run<DeleteFileOutput>(std::move(context), std::move(given));
}

boost::json::value DeleteFileTool::written_params(const std::optional<toolcall::DeleteFileParams>& params) const {
    return params ? json::encode(*params) : boost::json::value(nullptr);
}

FileToolcallData compact_delete_data(const DeleteFileOutput& output) {
    FileToolcallData data = output.data;
    data.changes.clear();
    return data;
}

std::shared_ptr<framework::tool::Tool> create_search_replace_tool(LegacyToolRun legacy,
                                                                  FileToolEnvironmentFactory environment,
                                                                  RemoteToolDefinitions remote) {
    return framework::tool::make_tool<SearchReplaceTool>(std::move(legacy), std::move(environment), std::move(remote));
}

std::shared_ptr<framework::tool::Tool> create_delete_file_tool(LegacyToolRun legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<DeleteFileTool>(std::move(legacy), std::move(remote));
}

}  // namespace corvo::agent_v3::tools
