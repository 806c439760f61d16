#pragma once
// The v3 fronts over the legacy single-replace edit (SearchReplace) and file deletion (DeleteFile):
// the arguments go to the legacy tool as JSON (null without arguments), its reply is read back as
// the v3 result, a reply that does not read failing with the decoder's message, and the legacy
// tool writes the model's text. SearchReplace hands on its path resolved first.

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/agent_v3/tools/legacy_front_tools.hpp"

namespace corvo::agent_v3::tools {

using SearchReplaceOutput = framework::tool::ToolcallResult<boost::json::value>;
using DeleteFileOutput = framework::tool::ToolcallResult<FileToolcallData>;

class SearchReplaceTool final : public LegacyFrontTool<toolcall::EditFileUpdateFcParams, SearchReplaceOutput> {
public:
    SearchReplaceTool(LegacyToolRun legacy, FileToolEnvironmentFactory environment, RemoteToolDefinitions remote)
        : LegacyFrontTool(search_replace_tool_name, std::move(legacy), std::move(remote)),
          environment_(std::move(environment)) {}

    boost::asio::awaitable<std::expected<SearchReplaceOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<toolcall::EditFileUpdateFcParams> params) const override;

protected:
    boost::json::value written_params(const std::optional<toolcall::EditFileUpdateFcParams>& params) const override;

private:
    FileToolEnvironmentFactory environment_;
};

class DeleteFileTool final : public LegacyFrontTool<toolcall::DeleteFileParams, DeleteFileOutput> {
public:
    DeleteFileTool(LegacyToolRun legacy, RemoteToolDefinitions remote)
        : LegacyFrontTool(delete_file_tool_name, std::move(legacy), std::move(remote)) {}

    boost::asio::awaitable<std::expected<DeleteFileOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<toolcall::DeleteFileParams> params) const override;

protected:
    boost::json::value written_params(const std::optional<toolcall::DeleteFileParams>& params) const override;
};

// The result's data without the deleted files' earlier texts: its change list emptied.
FileToolcallData compact_delete_data(const DeleteFileOutput& output);

std::shared_ptr<framework::tool::Tool> create_search_replace_tool(LegacyToolRun legacy,
                                                                  FileToolEnvironmentFactory environment,
                                                                  RemoteToolDefinitions remote);
std::shared_ptr<framework::tool::Tool> create_delete_file_tool(LegacyToolRun legacy, RemoteToolDefinitions remote);

}  // namespace corvo::agent_v3::tools
