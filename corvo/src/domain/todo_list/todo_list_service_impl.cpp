#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include "domain/records/task/task_error_status.hpp"

#include "corvo/base/log.hpp"

namespace corvo::todo_list {

namespace {

// A store failure as the task error the IDE is shown.
base::Status infra_status(const common::RepositoryError& error) {
    auto reply = task::serialize_task_error(task::TaskExecError::infra(error.text()));
    return base::Status{reply.code, std::move(reply.message)};
}

}  // namespace

TodoListServiceImpl::TodoListServiceImpl(std::shared_ptr<TodoListRepository> repository,
                                         std::shared_ptr<user_configuration::ConfigurationService> configurations,
                                         TodoListRemoteSwitch remote)
    : repository_(std::move(repository)), configurations_(std::move(configurations)), remote_(std::move(remote)) {}

boost::asio::awaitable<bool> TodoListServiceImpl::is_enabled_from_remote() {
    co_return co_await remote_todo_switch(remote_, chat::AgentContext());
}

boost::asio::awaitable<bool> TodoListServiceImpl::is_enabled(std::string user_id, chat::AgentContext context,
                                                            std::optional<agent::Agent>, bool) {
    co_return co_await user_todo_switch(remote_, configurations_, std::move(user_id), std::move(context),
                                        SwitchReadFailure::logged_as_error);
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> TodoListServiceImpl::load_todo_list(
    chat::AgentContext, std::string message_id, std::vector<std::string> message_ids, std::int64_t max_created_at,
    std::vector<agent_v3::AgentType> agent_types, std::optional<std::string> agent_run_id) {
    TodoListLookup lookup;
    lookup.msg_id = std::move(message_id);
    lookup.msg_ids = std::move(message_ids);
    lookup.agent_types = std::move(agent_types);
    lookup.agent_run_id = std::move(agent_run_id);
    lookup.max_created_at = max_created_at;
    auto snapshot = co_await repository_->load_todo_list(std::move(lookup));
    if (!snapshot) co_return std::unexpected(infra_status(snapshot.error()));
    co_return std::optional<chat::TodoList>(std::move(snapshot->todo_list));
}

boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
TodoListServiceImpl::load_todo_list_if_not_cleared(chat::AgentContext context, std::vector<std::string> message_ids,
                                                   std::int64_t max_created_at,
                                                   std::vector<agent_v3::AgentType> agent_types,
                                                   std::optional<std::string> agent_run_id) {
    auto flags = co_await repository_->is_last_todo_list_cleared(std::string(), message_ids);
    if (!flags) co_return std::unexpected(infra_status(flags.error()));
    if (!flags->found || flags->cleared) co_return std::optional<chat::TodoList>{};
    co_return co_await load_todo_list(std::move(context), std::string(), std::move(message_ids), max_created_at,
                                      std::move(agent_types), std::move(agent_run_id));
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListServiceImpl::clear_todo_list(
    chat::AgentContext, std::vector<std::string> message_ids) {
    auto last = co_await repository_->get_last_todo_list_update_message(message_ids);
    if (!last) co_return std::unexpected(infra_status(last.error()));
    if (!*last) {
        CORVO_LOG_WARN("[TodoListService] no history todo list with msg_ids: {}", ids_debug(message_ids));
        co_return std::expected<void, base::Status>{};
    }
    auto cleared = co_await repository_->clear_todo_list_by_msg_id((*last)->message_id);
    if (!cleared) co_return std::unexpected(infra_status(cleared.error()));
    co_return std::expected<void, base::Status>{};
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListServiceImpl::link_history_record(
    std::string message_id, std::optional<std::string> agent_run_id, std::string history_v2_id) {
    auto linked = co_await repository_->link_history_record(std::move(message_id), agent_run_id.value_or(""),
                                                            std::move(history_v2_id));
    if (!linked) co_return std::unexpected(infra_status(linked.error()));
    co_return std::expected<void, base::Status>{};
}

boost::asio::awaitable<std::expected<void, base::Status>> TodoListServiceImpl::save_todo_list(
    chat::AgentContext, std::string session_id, std::string message_id, std::string history_v2_id,
    std::vector<TodoItem> todos, std::optional<agent_v3::AgentType> agent_type,
    std::optional<std::string> agent_run_id) {
    HistoryTodoListEntry entry;
    entry.session_id = std::move(session_id);
    entry.message_id = std::move(message_id);
    entry.history_v2_id = std::move(history_v2_id);
    entry.agent_type = agent_type ? std::string(agent_v3::agent_type_as_str(*agent_type)) : std::string();
    entry.agent_run_id = agent_run_id.value_or("");
    TodoListRepository* repository = repository_.get();
    std::function<common::RepoResult<void>(dal::Connection&)> job =
        [repository, &entry, &todos](dal::Connection& tx) -> common::RepoResult<void> {
            auto version = repository->save_todo_list(todos, tx);
            if (!version) return std::unexpected(std::move(version.error()));
            entry.todo_list_id = version->id;
            auto link = repository->save_history_todo_list(entry, tx);
            if (!link) return std::unexpected(std::move(link.error()));
            return {};
        };
    auto saved = co_await repository_->in_transaction(std::move(job));
    if (!saved) co_return std::unexpected(infra_status(saved.error()));
    co_return std::expected<void, base::Status>{};
}

boost::asio::awaitable<std::expected<ClearedFlags, base::Status>> TodoListServiceImpl::is_last_todo_list_cleared(
    chat::AgentContext, std::string message_id, std::vector<std::string> message_ids) {
    auto flags = co_await repository_->is_last_todo_list_cleared(std::move(message_id), std::move(message_ids));
    if (!flags) co_return std::unexpected(infra_status(flags.error()));
    co_return *flags;
}

}  // namespace corvo::todo_list
