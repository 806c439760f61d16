// The file, document and rules commands of the bridge, through the tool-command wrapper.
#include "domain/ide_command/typed_commands.hpp"

#include "domain/ide_command/typed_tool_call.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

ToolCommandResult<NoData> delete_file_command(chat::AgentContext context, DeleteFileParams params,
                                              std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_delete_file), json::encode(params), timeout_ms);
}

ToolCommandResult<NoData> write_file_command(chat::AgentContext context, WriteFileParams params,
                                             std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_write_file), json::encode(params), timeout_ms);
}

ToolCommandResult<NoData> create_file_command(chat::AgentContext context, CreateFileParams params,
                                              std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_create_file), json::encode(params), timeout_ms);
}

ToolCommandResult<std::vector<ListItem>> list_folder_command(chat::AgentContext context,
                                                             ListFolderParams params,
                                                             std::optional<std::uint64_t> timeout_ms) {
    return tool_call<std::vector<ListItem>>(std::move(context), std::string(cmd_list_folder), json::encode(params), timeout_ms);
}

ToolCommandResult<ViewFileV2Result> read_file_command(chat::AgentContext context, ViewFileParam params,
                                                      std::optional<std::uint64_t> timeout_ms) {
    return tool_call<ViewFileV2Result>(std::move(context), std::string(cmd_read_file), json::encode(params), timeout_ms);
}

ToolCommandResult<std::vector<ViewFileV2Result>> batch_read_files_command(chat::AgentContext context,
                                                                          std::vector<std::string> file_uris) {
    return tool_call<std::vector<ViewFileV2Result>>(std::move(context), std::string(cmd_batch_read_files), json::encode(file_uris),
                                                    tool_command_timeout_ms);
}

namespace {

std::expected<std::optional<std::string>, std::string> file_text(const ViewFileV2Result& r) {
    if (r.exist && !*r.exist) return std::optional<std::string>();
    if (!r.content) return std::optional<std::string>();
    return r.content;
}

}  // namespace

boost::asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>>
batch_invoke_view_file_command(chat::AgentContext context, std::vector<std::string> paths) {
    std::vector<std::expected<std::optional<std::string>, std::string>> out;
    out.reserve(paths.size());
    auto batch = co_await batch_read_files_command(context, paths);
    if (batch && batch->size() == paths.size()) {
        for (const auto& r : *batch) out.push_back(file_text(r));
        co_return out;
    }
    if (!batch) CORVO_LOG_WARN("[batch_invoke_view_file_command] failed {}, will failback to legacy", batch.error().display());
    else CORVO_LOG_WARN("[batch_invoke_view_file_command] result len not match, will failback to legacy");
    // One file after another stays within the fallback's bound of 6 at a time.
    for (auto& path : paths) {
        ViewFileParam param{std::move(path)};
        auto one = co_await read_file_command(context, std::move(param));
        if (!one) out.push_back(std::unexpected("[read_file_as_string] read file error: " + one.error().display()));
        else out.push_back(file_text(*one));
    }
    co_return out;
}

ToolCommandResult<FileDiffResult> file_diff_count_command(chat::AgentContext context,
                                                          FileDiffParams params) {
    return tool_call<FileDiffResult>(std::move(context), std::string(cmd_file_diff_count), json::encode(params), tool_command_timeout_ms);
}

ToolCommandResult<FilePathSensitive> file_path_sensitive_command(chat::AgentContext context,
                                                                 std::optional<std::uint64_t> timeout_ms) {
    return tool_call<FilePathSensitive>(std::move(context), std::string(cmd_file_path_sensitive), bj::object{}, timeout_ms);
}

ToolCommandResult<std::optional<GetDocumentByUriResponse>> get_document_by_uri_command(
    chat::AgentContext context, GetDocumentByUriParams params) {
    return tool_call<std::optional<GetDocumentByUriResponse>>(std::move(context), std::string(cmd_get_document_by_uri), json::encode(params),
                                                              tool_command_timeout_ms);
}

ToolCommandResult<GetRulesDetailsResponse> get_rules_details_command(chat::AgentContext context,
                                                                     GetRulesDetailsParams params) {
    return tool_call<GetRulesDetailsResponse>(std::move(context), std::string(cmd_get_rules_details), json::encode(params),
                                              tool_command_timeout_ms);
}

}  // namespace corvo::ide_command
