// The simple plan service's hooks: history ids and server task ids, the tools and their cache,
// the context sources, the enricher, the core memory hits, the prompt inputs, the custom-model
// relay and the cloud task's MCP servers.
#include "bootstrap/domain_module_parts.hpp"

#include "bootstrap/cloud_task_mcp.hpp"
#include "bootstrap/enricher_wiring.hpp"
#include "bootstrap/relay_tunnel_builder.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/task/server_task_id.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"

namespace corvo::bootstrap {

plan::SimplePlanServiceHooks simple_plan_service_hooks(ComponentContainer& c) {
    plan::SimplePlanServiceHooks hooks;
    hooks.history_ids = [](chat::AgentContext, std::string session_id) {
        return chat::server_history_ids_cache().get(std::move(session_id));
    };
    hooks.tools.toolcalls = c.resolve<toolcall::ToolcallService>();
    hooks.tools.tool_cache = std::make_shared<plan::ToolCacheMemory>();
    hooks.agent_runs = c.resolve<agent_run::AgentRunRepository>();
    hooks.store_server_task_id = [rows = c.resolve<task::TaskRepository>()](std::string task_id,
                                                                          std::string server_task_id) {
        return task::store_server_task_id(rows, std::move(task_id), std::move(server_task_id));
    };
    hooks.append_server_history_id = [](const chat::AgentContext& context, std::string id,
                                        std::uint32_t limit) -> std::expected<void, std::string> {
        auto appended = chat::server_history_ids_cache().append(context, std::move(id), limit);
        if (!appended) return std::unexpected(appended.error().display());
        return {};
    };
    hooks.context_obtainer = c.resolve<plan::ContextObtainerService>();
    hooks.extra_context.todo_lists = c.resolve<todo_list::TodoListService>();
    hooks.long_memory = c.resolve<plan::AgentLongMemoryService>();
    // A new generation's render context is enriched and checked before it goes out; the
    // multi-rules context asks the project's rule service.
    hooks.enricher = plan_enricher_services(c);
    hooks.extra_context.has_file_specific_rules = [registry = c.resolve<rules::RuleServiceRegistry>()](
                                                      chat::AgentContext context) {
        return registry->has_file_specific_rules(std::move(context));
    };
    // The finished responses' citations of core memories count as hits of their plan items.
    if (auto memories = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>()))
        hooks.tools.hit_core_memories = [memories](chat::AgentContext context, std::string plan_item_id,
                                                   std::string text)
            -> boost::asio::awaitable<std::expected<std::uint64_t, std::string>> {
            auto hit = co_await memories->hit_core_memories_from_text(std::move(context), std::move(plan_item_id),
                                                                      std::move(text));
            if (!hit) co_return std::unexpected(hit.error().text());
            co_return *hit;
        };
    hooks.turn_context.prompt_inputs =
        plan::prompt_inputs_hook(c.resolve<plan::prompt_render::PlanPromptRenderService>());
    // The relay of user-configured models is up before such a model's cloud task runs, and the
    // task names its tunnel to the agent server.
    hooks.ensure_model_relay = [relay = c.resolve<model::CustomModelProxy>()](chat::AgentContext context)
        -> boost::asio::awaitable<std::expected<void, std::string>> {
        auto asking = custom_model_tunnel_id(relay, std::move(context));
        auto ready = co_await std::move(asking);
        if (!ready) co_return std::unexpected("System error: " + ready.error().message);
        co_return std::expected<void, std::string>{};
    };
    hooks.tunnel_id = [relay = c.resolve<model::CustomModelProxy>()](chat::AgentContext context, model::CustomModel)
        -> boost::asio::awaitable<std::optional<std::string>> {
        auto asking = custom_model_tunnel_id(relay, std::move(context));
        auto tunnel = co_await std::move(asking);
        if (!tunnel) co_return std::nullopt;
        co_return std::optional<std::string>(std::move(*tunnel));
    };
    wire_cloud_task_mcp(hooks.turn_context, c.resolve<toolcall::McpService>());
    return hooks;
}

}  // namespace corvo::bootstrap
