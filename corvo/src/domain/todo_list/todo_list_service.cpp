#include "domain/todo_list/todo_list_service.hpp"

namespace corvo::todo_list {

// Until the todo list store is built: no list is kept, so none is current and clearing has nothing to do.
boost::asio::awaitable<bool> TodoListService::is_enabled_from_remote() { co_return false; }

boost::asio::awaitable<bool> TodoListService::is_enabled(std::string, chat::AgentContext, std::optional<agent::Agent>,
                                                         bool) {
    co_return co_await is_enabled_from_remote();
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
TodoListService::load_todo_list_if_not_cleared(chat::AgentContext, std::vector<std::string>, std::int64_t,
                                               std::vector<agent_v3::AgentType>, std::optional<std::string>) {
    co_return std::optional<chat::TodoList>{};
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListService::clear_todo_list(chat::AgentContext,
                                                                                         std::vector<std::string>) {
    co_return std::expected<void, base::Status>{};
}

}  // namespace corvo::todo_list
