#pragma once
// The todo lists of a chat, as model calls read them.

#include "corvo/base/status.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/todo_list/todo_list_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::user_configuration {
class ConfigurationService;
}

namespace corvo::todo_list {

// Reads the remote switch; the process-wide cache when not set.
using TodoListRemoteSwitch = std::function<boost::asio::awaitable<bool>()>;

// The remote switch: `remote` when set, else the process-wide cache read for the request of `context`
// (an empty context reads only what an earlier request left in the cache).
boost::asio::awaitable<bool> remote_todo_switch(TodoListRemoteSwitch remote, chat::AgentContext context);

// How loud a user configuration that cannot be read is: the store's service reports it as an
// error, the stand-in without a store as a warning.
enum class SwitchReadFailure { logged_as_error, logged_as_warning };

// The full switch of the services below: the remote switch, then the user's own switch (its vond
// switch in vond mode); no configuration service, or a configuration that cannot be read, is off.
boost::asio::awaitable<bool> user_todo_switch(TodoListRemoteSwitch remote,
                                              std::shared_ptr<user_configuration::ConfigurationService> configurations,
                                              std::string user_id, chat::AgentContext context,
                                              SwitchReadFailure failure);

class TodoListService {
public:
    virtual ~TodoListService() = default;
    // The list matching the message, the agent kinds and the run, or none.
    virtual boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext context, std::string message_id, std::vector<std::string> message_ids,
        std::int64_t now_ms, std::vector<agent_v3::AgentType> agent_types, std::optional<std::string> agent_run_id) = 0;

    // Stores `list` as the list of the message (the two texts are passed on as given): the items go
    // to the overload below.
    virtual boost::asio::awaitable<std::expected<void, base::Status>> save_todo_list(
        chat::AgentContext context, std::string first, std::string message_id, std::string second,
        chat::TodoList list, std::optional<agent_v3::AgentType> agent_type, std::optional<std::string> agent_run_id);

    // The "enable" switch of the remote "todoListToolCall" section; false when it cannot be read.
    virtual boost::asio::awaitable<bool> is_enabled_from_remote();
    // The remote switch, then the user's own switch (its vond switch in vond mode); `flag` is not read.
    virtual boost::asio::awaitable<bool> is_enabled(std::string user_id, chat::AgentContext context,
                                                    std::optional<agent::Agent> agent, bool flag);
    // The current list of those messages; none when there is none or the newest list was cleared.
    virtual boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
    load_todo_list_if_not_cleared(chat::AgentContext context, std::vector<std::string> message_ids,
                                  std::int64_t now_secs, std::vector<agent_v3::AgentType> agent_types,
                                  std::optional<std::string> agent_run_id);
    // Marks the newest list of those messages cleared; succeeds when none has a list.
    virtual boost::asio::awaitable<std::expected<void, base::Status>> clear_todo_list(
        chat::AgentContext context, std::vector<std::string> message_ids);
    // The lists the message's run stored before the history record of its calls existed name that
    // record now; none is an empty success.
    virtual boost::asio::awaitable<std::expected<void, base::Status>> link_history_record(
        std::string message_id, std::optional<std::string> agent_run_id, std::string history_v2_id);

    // Stores the complete list as one new version linked to the message, in one transaction:
    // both rows or neither. A missing agent type or run is stored as the empty text.
    virtual boost::asio::awaitable<std::expected<void, base::Status>> save_todo_list(
        chat::AgentContext context, std::string session_id, std::string message_id, std::string history_v2_id,
        std::vector<TodoItem> todos, std::optional<agent_v3::AgentType> agent_type,
        std::optional<std::string> agent_run_id);
    // Whether the message (else the newest of the messages) has a list, and whether it was cleared.
    virtual boost::asio::awaitable<std::expected<ClearedFlags, base::Status>> is_last_todo_list_cleared(
        chat::AgentContext context, std::string message_id, std::vector<std::string> message_ids);
};

class TodoListRepository;

// The todo lists on the database; the switches read as UnavailableTodoListService reads them.
class TodoListServiceImpl final : public TodoListService {
public:
    TodoListServiceImpl(std::shared_ptr<TodoListRepository> repository,
                        std::shared_ptr<user_configuration::ConfigurationService> configurations,
                        TodoListRemoteSwitch remote = {});
    boost::asio::awaitable<bool> is_enabled_from_remote() override;
    boost::asio::awaitable<bool> is_enabled(std::string user_id, chat::AgentContext context,
                                            std::optional<agent::Agent> agent, bool flag) override;
    // A list that is not found is an error, as every failure of the store.
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext context, std::string message_id, std::vector<std::string> message_ids,
        std::int64_t max_created_at, std::vector<agent_v3::AgentType> agent_types,
        std::optional<std::string> agent_run_id) override;
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>>
    load_todo_list_if_not_cleared(chat::AgentContext context, std::vector<std::string> message_ids,
                                  std::int64_t max_created_at, std::vector<agent_v3::AgentType> agent_types,
                                  std::optional<std::string> agent_run_id) override;
    // Clears the newest message of those that wrote a list (all its rows).
    boost::asio::awaitable<std::expected<void, base::Status>> clear_todo_list(
        chat::AgentContext context, std::vector<std::string> message_ids) override;
    boost::asio::awaitable<std::expected<void, base::Status>> link_history_record(
        std::string message_id, std::optional<std::string> agent_run_id, std::string history_v2_id) override;
    boost::asio::awaitable<std::expected<void, base::Status>> save_todo_list(
        chat::AgentContext context, std::string session_id, std::string message_id, std::string history_v2_id,
        std::vector<TodoItem> todos, std::optional<agent_v3::AgentType> agent_type,
        std::optional<std::string> agent_run_id) override;
    boost::asio::awaitable<std::expected<ClearedFlags, base::Status>> is_last_todo_list_cleared(
        chat::AgentContext context, std::string message_id, std::vector<std::string> message_ids) override;

private:
    std::shared_ptr<TodoListRepository> repository_;
    std::shared_ptr<user_configuration::ConfigurationService> configurations_;
    TodoListRemoteSwitch remote_;
};

// Until the todo lists are built: every load fails, nothing claims a list; the switches are read
// from the remote configuration and, when a configuration service is given, the user's configuration.
class UnavailableTodoListService final : public TodoListService {
public:
    UnavailableTodoListService() = default;
    explicit UnavailableTodoListService(std::shared_ptr<user_configuration::ConfigurationService> configurations,
                                        TodoListRemoteSwitch remote = {})
        : configurations_(std::move(configurations)), remote_(std::move(remote)) {}
    boost::asio::awaitable<bool> is_enabled_from_remote() override;
    boost::asio::awaitable<bool> is_enabled(std::string user_id, chat::AgentContext context,
                                            std::optional<agent::Agent> agent, bool flag) override;
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType>, std::optional<std::string>) override;

private:
    std::shared_ptr<user_configuration::ConfigurationService> configurations_;
    TodoListRemoteSwitch remote_;
};

}  // namespace corvo::todo_list
