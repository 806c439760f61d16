/*
 * Packs the arguments of the IDE's file commands into JSON and sends them through
 * invoke_tool_command. The commands that change files end in unit_call, which drops the reply's
 * data and keeps only success or the error. The reads and the file diff return the typed reply
 * instead. Apart from unit_call and the file diff, the functions are plain ones that hand back an
 * awaitable, so the arguments are built at the call but the command goes out only once the result
 * is awaited.
 */
#include "domain/ide_command/file_commands.hpp"

#include "corvo/base/log.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

namespace {

// The coroutine starts when it is awaited, and only then copies the command name, so the view must
// refer to something that lives until then; the callers pass the constants. The context and
// arguments are taken by value and live in the coroutine's frame.
FileChangeResult unit_call(chat::AgentContext context, std::string_view command, bj::object args) {
    auto reply = co_await invoke_tool_command<NoData>(std::move(context), std::string(command), bj::value(std::move(args)));
    // An error is passed on unchanged. On success the reply's code and message are dropped along
    // with its empty data.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, IdeCommandError>{};
}

}  // namespace

FileChangeResult invoke_create_file_command(chat::AgentContext context, std::string file_path, std::string content,
                                            bool allow_outside_workspace) {
    bj::object args;
    args["filePath"] = std::move(file_path);
    args["content"] = std::move(content);
    args["forceSave"] = true;
    args["allowOutsideWorkspace"] = allow_outside_workspace;
    return unit_call(std::move(context), cmd_create_file, std::move(args));
}

FileChangeResult invoke_write_file_command(chat::AgentContext context, WriteFileParams params) {
    // as_object throws if the encoded value is not an object, so WriteFileParams must keep
    // encoding as one.
    return unit_call(std::move(context), cmd_write_file, json::encode(params).as_object());
}

FileChangeResult delete_files_command(chat::AgentContext context, std::vector<std::string> file_paths,
                                      bool allow_outside_workspace) {
    bj::array paths;
    // The strings are moved out of the by-value list; order and duplicates are sent as given.
    for (auto& path : file_paths) paths.emplace_back(std::move(path));
    bj::object args;
    args["filePaths"] = std::move(paths);
    args["allowOutsideWorkspace"] = allow_outside_workspace;
    return unit_call(std::move(context), cmd_delete_file, std::move(args));
}

FileChangeResult invoke_write_sse_file_command(chat::AgentContext context, CallContext call_context, std::string file_path,
                                               std::string content, std::string signal, bool allow_outside_workspace) {
    // Overwrites whatever session the caller put in the call context, with "" when the context has
    // no chat session. It has to come before the context is moved into unit_call.
    call_context.session_id = context.chat_session_id.value_or("");
    bj::object args;
    args["filePath"] = std::move(file_path);
    args["content"] = std::move(content);
    args["forceSave"] = true;
    args["signal"] = std::move(signal);
    args["callContext"] = json::encode(call_context);
    args["allowOutsideWorkspace"] = allow_outside_workspace;
    return unit_call(std::move(context), cmd_write_sse_file, std::move(args));
}

FileChangeResult invoke_apply_chat_snapshot_patch_command(chat::AgentContext context, ChatSnapshotPatch patch) {
    bj::object args;
    args["path"] = std::move(patch.path);
    args["originalContent"] = std::move(patch.original_content);
    args["patchContent"] = std::move(patch.patch_content);
    args["fileAction"] = std::move(patch.file_action);
    args["messageId"] = std::move(patch.message_id);
    args["renamedFromPath"] = patch.renamed_from_path ? bj::value(std::move(*patch.renamed_from_path)) : bj::value(nullptr);
    // Unlike the streamed write, the session in this call context is sent as the caller filled it.
    args["callContext"] = json::encode(patch.call_context);
    args["allowOutsideWorkspace"] = patch.allow_outside_workspace;
    // A missing key and false are different messages: an open_file set to false is sent as
    // "openFile": false.
    if (patch.open_file) args["openFile"] = *patch.open_file;
    return unit_call(std::move(context), cmd_apply_chat_snapshot_patch, std::move(args));
}

ToolCommandReply<std::vector<AIFileDiffResult>> invoke_get_file_diff_command(chat::AgentContext context) {
    // Built as a separate statement because the next call moves the context away, and the order in
    // which a call's arguments are evaluated is not fixed. A context without a project sends "".
    bj::value args = bj::object{{"projectId", context.project_id.value_or("")}};
    auto reply = co_await invoke_tool_command<std::vector<AIFileDiffResult>>(std::move(context), std::string(cmd_get_file_diff),
                                                                             std::move(args));
    if (reply) CORVO_LOG_INFO("invoke_get_file_diff_command {}", json::debug_form(*reply));
    else CORVO_LOG_INFO("invoke_get_file_diff_command {}", reply.error().debug());
    co_return reply;
}

ToolCommandReply<std::optional<GetDocumentByUriResponse>> invoke_get_document_by_uri_command(std::string file_path,
                                                                                            chat::AgentContext context) {
    // The params are encoded before the function returns, so nothing refers to this local once the
    // awaitable is handed back.
    GetDocumentByUriParams params{std::move(file_path)};
    return invoke_tool_command<std::optional<GetDocumentByUriResponse>>(std::move(context), std::string(cmd_get_document_by_uri),
                                                                        json::encode(params));
}

ToolCommandReply<std::optional<std::string>> invoke_get_text_by_range_command(std::string file_path, EditorRange range,
                                                                             chat::AgentContext context) {
    DocumentTextRangeParams params{std::move(file_path), range};
    return invoke_tool_command<std::optional<std::string>>(std::move(context), std::string(cmd_get_text_by_range),
                                                           json::encode(params));
}

}  // namespace corvo::ide_command

// These two lines match the CORVO_JSON_RECORD_EXTERN lines at the end of the header, outside the
// namespace as they are there.
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::CallContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::DocumentTextRangeParams);
