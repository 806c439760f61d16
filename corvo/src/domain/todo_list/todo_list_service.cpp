#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/log.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/user_configuration/configuration_service.hpp"

namespace corvo::todo_list {

namespace {

base::Status unavailable() { return base::Status{2000000, "todo list is not available"}; }

}  // namespace

// Until the todo list store is built: no list is kept, so none is current and clearing has nothing to do.
boost::asio::awaitable<bool> TodoListService::is_enabled_from_remote() { co_return false; }

// Fails instead of dropping the items silently, so the caller learns that nothing was stored.
boost::asio::awaitable<std::expected<void, base::Status>> TodoListService::save_todo_list(
    chat::AgentContext, std::string, std::string, std::string, std::vector<TodoItem>, std::optional<agent_v3::AgentType>,
    std::optional<std::string>) {
    co_return std::unexpected(unavailable());
}

boost::asio::awaitable<std::expected<ClearedFlags, base::Status>> TodoListService::is_last_todo_list_cleared(
    chat::AgentContext, std::string, std::vector<std::string>) {
    // Both flags stay false: no list was found, which is not the same as a list that was cleared.
    co_return ClearedFlags();
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
UnavailableTodoListService::load_todo_list(chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
                                           std::vector<agent_v3::AgentType>, std::optional<std::string>) {
    co_return std::unexpected(unavailable());
}

// Unpacks the list and forwards the other arguments in the same order. Passing the item vector
// selects the overload above, so this does not call itself.
boost::asio::awaitable<std::expected<void, base::Status>> TodoListService::save_todo_list(
    chat::AgentContext context, std::string first, std::string message_id, std::string second, chat::TodoList list,
    std::optional<agent_v3::AgentType> agent_type, std::optional<std::string> agent_run_id) {
    co_return co_await save_todo_list(std::move(context), std::move(first), std::move(message_id), std::move(second),
                                      std::move(list.todos), agent_type, std::move(agent_run_id));
}

boost::asio::awaitable<bool> TodoListService::is_enabled(std::string, chat::AgentContext, std::optional<agent::Agent>,
                                                         bool) {
    co_return co_await is_enabled_from_remote();
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
TodoListService::load_todo_list_if_not_cleared(chat::AgentContext, std::vector<std::string>, std::int64_t,
                                               std::vector<agent_v3::AgentType>, std::optional<std::string>) {
    // An empty optional is a success meaning "no list", unlike
    // UnavailableTodoListService::load_todo_list, which returns an error.
    co_return std::optional<chat::TodoList>{};
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListService::clear_todo_list(chat::AgentContext,
                                                                                         std::vector<std::string>) {
    co_return std::expected<void, base::Status>{};
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListService::link_history_record(std::string,
                                                                                             std::optional<std::string>,
                                                                                             std::string) {
    co_return std::expected<void, base::Status>{};
}

boost::asio::awaitable<bool> remote_todo_switch(TodoListRemoteSwitch remote, chat::AgentContext context) {
    // A supplied function replaces the configuration entirely: its answer is final and nothing is
    // fetched.
    if (remote) co_return co_await remote();
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context));
    co_return config && config->kesto_app.todo_list && config->kesto_app.todo_list->enable;
}

boost::asio::awaitable<bool> UnavailableTodoListService::is_enabled_from_remote() {
    co_return co_await remote_todo_switch(remote_, chat::AgentContext());
}

// The remote switch is asked first, and when it is off the user's configuration is not read. A
// missing service or a failed read also gives false, so the caller sees no error; `failure` only
// chooses the log level.
boost::asio::awaitable<bool> user_todo_switch(TodoListRemoteSwitch remote,
                                              std::shared_ptr<user_configuration::ConfigurationService> configurations,
                                              std::string user_id, chat::AgentContext context,
                                              SwitchReadFailure failure) {
    // The context is copied here because it is needed again below.
    if (!co_await remote_todo_switch(std::move(remote), context)) co_return false;
    if (!configurations) co_return false;
    // Must be read before the context is moved into the next call.
    const bool vond = context.is_vond_mode.value_or(false);
    auto conf = co_await configurations->get_conf_by_user_id(std::move(context), std::move(user_id));
    if (!conf) {
        if (failure == SwitchReadFailure::logged_as_error)
            CORVO_LOG_ERROR("[TodoListService] is_enabled get user configuration failed: {}", conf.error().text());
        else
            CORVO_LOG_WARN("[TodoListService] is_enabled get user configuration failed: {}", conf.error().text());
        co_return false;
    }
    const auto& todo = conf->configuration.todo_list;
    // The mode selects one setting and the other is ignored: with enabled true and vond_enabled
    // false, the result is false in vond mode and true outside it.
    co_return vond ? todo.vond_enabled : todo.enabled;
}

boost::asio::awaitable<bool> UnavailableTodoListService::is_enabled(std::string user_id, chat::AgentContext context,
                                                                   std::optional<agent::Agent>, bool) {
    co_return co_await user_todo_switch(remote_, configurations_, std::move(user_id), std::move(context),
                                        SwitchReadFailure::logged_as_warning);
}

}  // namespace corvo::todo_list
