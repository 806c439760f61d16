#pragma once
// The todo flags of a turn: whether todo lists are on, whether the message chain's list has nothing
// left to do, and whether the user cleared it. They set the todo variables of the plan prompt.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace corvo::todo_list {
class TodoListService;
}

namespace corvo::plan {

struct TodoListFlags {
    bool enable_todo_list = false;
    bool empty_todo_list = true;
    bool is_user_clear_todo_list = false;
    bool operator==(const TodoListFlags&) const = default;
};

// What the flags are asked for.
struct TodoFlagsQuery {
    chat::AgentContext agent_context;
    std::string msg_id;
    std::vector<std::string> msg_ids;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    bool decouple_enabled = false;
};

// Never fails: a failing switch counts as off, a failing cleared-check as not cleared (one
// warning), a failing load as an empty list.
boost::asio::awaitable<TodoListFlags> obtain_todo_list_for_messages(todo_list::TodoListService& todos,
                                                                    TodoFlagsQuery query);

}  // namespace corvo::plan
