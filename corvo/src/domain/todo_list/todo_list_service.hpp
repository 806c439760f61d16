#pragma once
// The todo lists of a chat, as model calls read them.

#include "corvo/base/status.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/session_reply_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::todo_list {

class TodoListService {
public:
    virtual ~TodoListService() = default;
    // The list matching the message, the agent kinds and the run, or none.
    virtual boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext context, std::string message_id, std::vector<std::string> message_ids,
        std::int64_t now_ms, std::vector<agent_v3::AgentType> agent_types, std::optional<std::string> agent_run_id) = 0;
};

// Until the todo lists are built: every load fails, nothing claims a list.
class UnavailableTodoListService final : public TodoListService {
public:
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType>, std::optional<std::string>) override {
        co_return std::unexpected(base::Status{2000000, "todo list is not available"});
    }
};

}  // namespace corvo::todo_list
