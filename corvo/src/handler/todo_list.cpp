#include "handler/todo_list.hpp"

#include "corvo/base/log.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

#include <chrono>

namespace corvo::handler {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> send_enabled(BaseHandler& base, bool enabled) {
    CORVO_LOG_INFO("[TodoListHandler] todo list feature is {}", enabled ? "true" : "false");
    GetTodoListFeatureStatusResponse reply{enabled};
    (void)co_await base.send_success(reply);
}

std::int64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : secs;
}

// The agent kinds whose lists a session shows, in the order the store is asked.
const std::vector<agent_v3::AgentType>& listed_agent_types() {
    using agent_v3::AgentType;
    static const std::vector<AgentType> types{AgentType::builder,  AgentType::builder_v3, AgentType::custom,
                                              AgentType::custom_v3, AgentType::builder_with_mcp,
                                              AgentType::builder_with_mcp_v3};
    return types;
}

asio::awaitable<void> get_current_todo_list(Request request, BaseHandler& base, chat::AgentContext context) {
    auto args = validate_dto<GetCurrentTodoListBySessionRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto messages = base.service<chat_message::ChatMessageService>();
    auto ids = co_await messages->get_all_user_msg_id_by_sid(args->session_id);
    if (!ids) {
        CORVO_LOG_ERROR("[TodoListHandler] get messages error: {}", ids.error().display());
        auto status = chat_message_error_to_status(ids.error());
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    auto todos = base.service<todo_list::TodoListService>();
    const std::optional<std::string> no_run;
    auto list =
        co_await todos->load_todo_list_if_not_cleared(context, std::move(*ids), now_seconds(), listed_agent_types(), no_run);
    if (!list) {
        auto status = new_status(list.error().code, std::move(list.error().message));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    GetCurrentTodoListBySessionResponse reply{std::move(*list)};
    (void)co_await base.send_success(std::move(reply));
}

asio::awaitable<void> clear_last_todo_items(Request request, BaseHandler& base, chat::AgentContext context) {
    auto args = validate_dto<ClearSessionLastMessageTodoItemsRequest>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto messages = base.service<chat_message::ChatMessageService>();
    auto ids = co_await messages->get_all_user_msg_id_by_sid(args->session_id);
    if (!ids) {
        CORVO_LOG_WARN("[TodoListHandler] get messages error: {}", ids.error().display());
        auto status = chat_message_error_to_status(ids.error());
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    if (ids->empty()) {
        std::string text = "no message where session_id = " + args->session_id;
        CORVO_LOG_INFO("[TodoListHandler] {}", text);
        auto status = new_status(1000000, std::move(text));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    auto todos = base.service<todo_list::TodoListService>();
    auto cleared = co_await todos->clear_todo_list(context, std::move(*ids));
    if (!cleared) {
        CORVO_LOG_INFO("[TodoListHandler] clear todo list failed: {}", cleared.error().message);
        auto status = new_status(cleared.error().code, std::move(cleared.error().message));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    CORVO_LOG_INFO("[TodoListHandler] successfully clear todo list where session_id = {}", args->session_id);
    ClearSessionLastMessageTodoItemsResponse reply{true};
    (void)co_await base.send_success(reply);
}

}  // namespace

asio::awaitable<void> TodoListHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                  std::shared_ptr<const chat::AgentContext> context,
                                                  base::CancellationToken) {
    CORVO_LOG_DEBUG("[TodoListHandler] message incoming {}", json::debug_form(request));
    const std::string& method = request.method;
    if (method == "get_current_todo_list_by_session") {
        chat::AgentContext copy = *context;
        co_await get_current_todo_list(std::move(request), *base, std::move(copy));
    } else if (method == "clear_session_last_message_todo_items") {
        chat::AgentContext copy = *context;
        co_await clear_last_todo_items(std::move(request), *base, std::move(copy));
    } else if (method == "is_todo_list_enabled_from_remote") {
        auto todos = base->service<todo_list::TodoListService>();
        co_await send_enabled(*base, co_await todos->is_enabled_from_remote());
    } else if (method == "is_todo_list_enabled") {
        auto todos = base->service<todo_list::TodoListService>();
        std::string user_id = context->user_info.user_id;
        const std::optional<agent::Agent> no_agent;
        const bool enabled = co_await todos->is_enabled(std::move(user_id), *context, no_agent, false);
        co_await send_enabled(*base, enabled);
    } else {
        CORVO_LOG_ERROR("[TodoListHandler] unknown method: {}", method);
        auto status = new_status(1010003, "unknown method " + method);
        (void)co_await base->send_error(std::move(status));
    }
}

}  // namespace corvo::handler
