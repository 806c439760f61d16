#include "domain/ide_command/tool_command.hpp"

namespace corvo::ide_command {

boost::json::value prepare_tool_command_args(const chat::AgentContext& context, boost::json::value args) {
    if (args.is_null()) args = boost::json::object{};
    auto* object = args.if_object();
    if (!object) return args;
    (*object)["chatSessionId"] = context.chat_session_id.value_or("");
    if (context.is_worktree.value_or(false) && context.workspace_folders && !context.workspace_folders->empty())
        (*object)["targetFolderPath"] = context.workspace_folders->front();
    return args;
}

}  // namespace corvo::ide_command
