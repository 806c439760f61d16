#include "domain/agent_v3/workflow/legacy_tool_contexts.hpp"

#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::agent_v3::workflow {

tools::LegacyContextBuilder legacy_tool_contexts(std::shared_ptr<toolcall::ToolcallServiceImpl> service) {
    return [service = std::move(service)](
               const framework::tool::ToolContext& tool) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        // A v3 tool run by the tool-call service through its wrapper works in that call's context.
        if (auto attached = toolcall::v3_adapter::attached_tool_call_context(tool)) return attached;
        if (!service) return std::unexpected(std::string("the tool-call service is not available"));
        const V3ToolCallContext* call = v3_tool_call_context(tool);
        if (!call) return std::unexpected(std::string("the call has no tool call context"));
        const V2RunTaskConfig* config = tool.extensions ? tool.extensions->try_get_global<V2RunTaskConfig>() : nullptr;
        if (!config) return std::unexpected(std::string("the run has no run configuration"));
        const GenTaskContext& task = config->gen_task_context;
        auto request = std::make_shared<const chat::AgentContext>(task.agent_context);
        const std::string params = call->record.params ? boost::json::serialize(*call->record.params) : "{}";
        // The snake_case tools know a call by the model's id: the run policy keeps its verdict for
        // the call (whether a command goes into the sandbox, its run mode) under that id.
        const std::string& tool_id = call->record.model_toolcall_id.empty() ? call->record.id
                                                                             : call->record.model_toolcall_id;
        auto entity = std::make_shared<const toolcall::ToolcallEntity>(toolcall::new_toolcall_entity(
            tool_id, call->record.name, toolcall::ToolcallStatus::running, params, "",
            request->user_info.name, ""));
        auto agent = std::make_shared<toolcall::AgentInfo>();
        agent->chat_session_id = task.chat_session_id;
        agent->message_id = task.message_id;
        agent->identifier = call->agent_id;
        auto model = std::make_shared<const model::CustomModel>(task.model_info);
        toolcall::SharedToolcallContext made = toolcall::build_toolcall_context(
            std::move(entity), std::move(request), service, std::move(model), std::move(agent), nullptr, nullptr, 0);
        return made;
    };
}

}  // namespace corvo::agent_v3::workflow
