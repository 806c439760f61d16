/*
 * Prepares the run state before planning. It reads the request from the registry, copies the
 * plan-mode flag if the settings ask for it, then awaits the code context and stores it as
 * ckg_variables. A missing CKGService ends the node with an error, while a failed retrieval is
 * only logged.
 */
#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/context.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

std::string_view IdleStateHandler::name() const { return node_name::supervisor_idle; }

boost::asio::awaitable<fg::Outcome<fg::NoValue>> IdleStateHandler::handle(fg::NoValue, fg::SharedRunContext context,
                                                                         fg::AgentExecution& execution) const {
    // Stays default-built when no run configuration is registered, and the plan-mode copy below
    // then writes that default.
    GenTaskContext request;
    if (const auto& registry = context->registry())
        if (const auto* config = registry->try_get_global<V2RunTaskConfig>()) request = config->gen_task_context;
    if (supervisor_run_settings(*context).follow_plan_mode)
        update_user_state(execution.run_state, [&](UserState& state) { state.plan_mode = request.is_in_plan_mode; });

    std::shared_ptr<ckg::CKGService> ckg;
    if (const auto& registry = context->registry()) {
        auto found = registry->find_global<std::shared_ptr<ckg::CKGService>>();
        if (!found) co_return std::unexpected(fg::AgentError::internal(std::move(found.error())));
        // Copies the shared pointer, which keeps the service alive across the await below.
        ckg = found->get();
    } else {
        co_return std::unexpected(fg::AgentError::internal(
            framework::missing_global_text(framework::global_type_name<std::shared_ptr<ckg::CKGService>>())));
    }

    CodeContextHandles handles{nullptr, std::move(ckg)};
    // The registry can be dereferenced unchecked here, because the branch above has already
    // returned when there is none.
    if (const auto* chat = context->registry()->try_get_global<chat::SharedChatContextEntity>())
        handles.chat_context = *chat;
    CodeContextOutcome code = co_await retrieve_(execution.task_id, std::move(handles));
    if (!code) CORVO_LOG_WARN("Failed to fetch CKG data: {}", code.error());
    // On failure the variables are cleared, so the prompt cannot pick up values left in the state
    // from before.
    update_user_state(execution.run_state, [&](UserState& state) {
        if (code) state.ckg_variables = std::move(*code);
        else state.ckg_variables.reset();
    });
    co_return fg::NoValue();
}

}  // namespace corvo::agent_v3::supervisor
