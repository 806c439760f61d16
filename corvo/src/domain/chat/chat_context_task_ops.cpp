// The chat context entity as the task context of the client-rendered plan loop: the turn's tools
// and the workspace context cells.
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/toolcall/agent_tools.hpp"

#include "corvo/base/log.hpp"

#include <fmt/ranges.h>

namespace corvo::chat {

boost::asio::awaitable<TurnTools> ChatContextEntityImpl::tool_provider(SharedCustomModel model,
                                                                      bool native_function_call) {
    // The model is chosen in steps: the caller's, else the entity's current one, else a default
    // `CustomModel` when both are null.
    if (!model) model = current_model_info();
    model::CustomModel turn_model = model ? *model : model::CustomModel();
    // The run context is built before `turn_model` is moved into `resolve_tools`; the other order
    // would read a moved-from model.
    auto run = agent::plain_run_context(f_.agent_context, turn_model, f_.todo_list_service);
    auto tools = co_await f_.agent_provider->resolve_tools(std::move(run), false, std::move(turn_model),
                                                           native_function_call, std::nullopt);
    CORVO_LOG_DEBUG("[ChatContextEntity] tools of {}: {}", f_.agent_provider->name(),
                    fmt::join(toolcall::tool_list_names(tools), ", "));
    co_return tools;
}

boost::asio::awaitable<std::optional<WorkspaceItems>> ChatContextEntityImpl::workspace_context() {
    if (!f_.workspace) co_return std::nullopt;
    // The context is copied out under the mutex, and nothing is awaited while it is held, so the
    // coroutine can't resume on another thread with the lock.
    std::lock_guard lock(f_.workspace->m);
    co_return f_.workspace->context;
}

boost::asio::awaitable<void> ChatContextEntityImpl::receive_retrieved_items(WorkspaceItems items) {
    // Without a workspace the items are dropped silently.
    if (!f_.workspace) co_return;
    std::lock_guard lock(f_.workspace->m);
    f_.workspace->retrieved = std::move(items);
}

// Returns a copy of what `receive_retrieved_items` stored last, read under the same mutex.
std::optional<WorkspaceItems> ChatContextEntityImpl::retrieved_items() const {
    if (!f_.workspace) return std::nullopt;
    std::lock_guard lock(f_.workspace->m);
    return f_.workspace->retrieved;
}

}  // namespace corvo::chat
