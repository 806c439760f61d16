#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/tool_run_config.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/toolcall/tools/manage_core_memory.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

namespace corvo::agent_v3::adapter {

namespace ft = framework::tool;
namespace bj = boost::json;

namespace {

toolcall::ToolcallResult result_of(const bj::value& raw) {
    auto decoded = json::from_value<toolcall::ToolcallResult>(raw);
    return decoded ? std::move(*decoded) : toolcall::default_toolcall_result();
}

// The scene under which an agent type's tool descriptions are looked up.
model::RawChatFunction scene_for_agent_type(AgentType type) {
    switch (type) {
        case AgentType::chat_v3: return model::RawChatFunction::chat_v3;
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3: return model::RawChatFunction::builder_v3;
        case AgentType::vond_coder:
        case AgentType::search: return model::RawChatFunction::vond_coder;
        case AgentType::vond_builder:
        case AgentType::vond_builder_search:
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_project_preparation:
        case AgentType::vond_builder_dev:
        case AgentType::vond_builder_web_development: return model::RawChatFunction::vond_builder;
        default: return model::RawChatFunction::builder;
    }
}

}  // namespace

std::string V3ToolAdapter::name() const { return toolcall::tool_name_as_str(definition().tool); }

std::string V3ToolAdapter::description() const { return definition().description; }

boost::asio::awaitable<ft::ToolResult> V3ToolAdapter::call(ft::ToolContext context,
                                                           std::optional<bj::value> arguments) const {
    std::string run_text;
    if (const auto* run = context.extensions->try_get_global<V2ToolRunConfig>()) run_text = run->run_text;
    const auto* source = context.extensions->try_get_global<ToolcallContextSource>();
    std::shared_ptr<toolcall::ToolcallContext> call_context = source && *source ? (*source)(context) : nullptr;
    if (!call_context) co_return ft::ToolResponse(ft::FailResponse{1, "tool-call context not available for " + name()});
    if (call_context->state) {
        std::lock_guard lock(call_context->state->mutex);
        call_context->state->tool_name = context.session_id;
        call_context->state->caller_text = context.message_id;
        call_context->state->code_a = context.flag;
    }
    toolcall::SharedToolcallContext shared = call_context;
    const bj::value params = arguments ? *arguments : bj::value(nullptr);
    auto raw = co_await tool_->call(shared, std::move(run_text), params);
    if (!raw) co_return ft::ToolResponse(ft::FailResponse{1, raw.error().display()});
    toolcall::ToolcallResult for_text = result_of(*raw);
    std::string text = co_await tool_->format_result(shared, params, std::move(for_text));
    toolcall::ToolcallResult for_display = result_of(*raw);
    bj::value display = co_await tool_->result_json(std::move(for_display));
    bj::value display_params = co_await tool_->params_json(params);
    ft::SuccessResponse success;
    success.toolmessage_result = bj::value(std::move(text));
    success.display_result = std::move(display);
    success.original_result = std::move(*raw);
    success.display_params = std::move(display_params);
    co_return ft::ToolResponse(std::move(success));
}

boost::asio::awaitable<ft::ToolResult> V3ToolAdapter::call_after_error(ft::ToolContext context,
                                                                       std::optional<bj::value> arguments,
                                                                       ft::LLMError) const {
    co_return co_await call(std::move(context), std::move(arguments));
}

boost::asio::awaitable<std::expected<void, ft::ToolError>> V3ToolAdapter::call_stream(
    ft::ToolContext, std::unique_ptr<ft::ArgumentStream>) const {
    co_return std::expected<void, ft::ToolError>();
}

std::optional<std::vector<std::string>> V3ToolAdapter::aliases() const {
    if (!alias_) return std::nullopt;
    return std::vector<std::string>{*alias_};
}

bj::value V3ToolAdapter::parameters() const { return definition().parameters; }

boost::asio::awaitable<std::vector<ft::ToolDeclaration>> V3ToolAdapter::definitions(ft::ToolContext context) const {
    const auto& own = definition();
    ft::ToolDeclaration declaration;
    declaration.name = name();
    declaration.description = own.description;
    declaration.parameters = own.parameters;
    declaration.note = own.defer_loading_group_name;
    const auto* run = context.extensions->try_get_global<V2RunTaskConfig>();
    const auto* manager = context.extensions->try_get_global<std::shared_ptr<model::SharedModelManager>>();
    if (run && manager && *manager) {
        const model::CustomModel& model = run->gen_task_context.model_info;
        std::optional<model::ToolPromptEntry> entry;
        {
            auto locked = co_await (*manager)->read();
            entry = model::get_tool_prompt_for_model(*locked, run->gen_task_context.agent_context,
                                                     scene_for_agent_type(run->agent_type), model.config_name,
                                                     model.model_name, static_cast<std::uint8_t>(own.tool),
                                                     model.is_preset);
        }
        if (entry) {
            declaration.description = entry->description;
            declaration.note = entry->defer_loading_group_name;
            if (entry->params) declaration.parameters = *entry->params;
        }
    }
    if (declaration.parameters.is_null()) declaration.parameters = bj::object{};
    const std::string tool_name = name();
    if (tool_name == "finish" || tool_name == "agent_finish") declaration.tag = ft::tag::Finish{};
    std::vector<ft::ToolDeclaration> out;
    out.push_back(std::move(declaration));
    co_return out;
}

std::shared_ptr<ft::Tool> manage_core_memory_tool() {
    static const std::shared_ptr<ft::Tool> instance = [] () -> std::shared_ptr<ft::Tool> {
        auto definition = toolcall::build_tool_definition(toolcall::ToolName::manage_core_memory);
        if (!definition) {
            CORVO_LOG_ERROR("[toolbox] ManageCoreMemory definition unavailable: {}", definition.error().display());
            toolcall::ToolDefinition fallback;
            fallback.name = "manage_core_memory";
            fallback.tool = toolcall::ToolName::manage_core_memory;
            fallback.parameters = bj::object{};
            definition = std::move(fallback);
        }
        return std::make_shared<V3ToolAdapter>(std::make_shared<toolcall::ManageCoreMemoryTool>(std::move(*definition)));
    }();
    return instance;
}

}  // namespace corvo::agent_v3::adapter
