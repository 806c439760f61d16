#pragma once
// The process-wide task control registry: running agent tasks by task id, the tool calls of each
// that wait for the user's decision, and each task's child tasks.

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvo::framework {

enum class UserDecision { Approve, Reject };
enum class UserActionSource { UserDecision, SystemInterrupt };

struct ToolModifyParams {
    boost::json::value params;
};
using UserActionPayload = std::variant<ToolModifyParams>;

struct UserAction {
    UserDecision decision = UserDecision::Reject;
    std::optional<UserActionPayload> payload;
    std::optional<std::string> message;
    UserActionSource source = UserActionSource::UserDecision;
    std::optional<bool> by_config_change;
};

struct AgentError {
    std::string text;
};

// Receives the decision for one waiting tool call; called once, outside the registry's lock.
using DecisionWaiter = std::function<void(UserAction)>;

class TaskRegistry {
public:
    void register_task(const std::string& task_id);
    void remove_task(const std::string& task_id);
    void add_child(const std::string& parent_task_id, const std::string& child_task_id);
    // `uuid` is the tool call's id; false when the task is not registered.
    bool wait_for_decision(const std::string& task_id, const std::string& uuid, DecisionWaiter waiter);

    // Offers the action to the task's children when it has any, else to its own waiting tool
    // calls (exact id first, then the id's part before its first "-"); true when one took it.
    std::expected<bool, AgentError> deliver_user_action(const std::string& task_id, const std::string& toolcall_id,
                                                        UserAction action);

private:
    struct Impl;
    Impl& impl();
};

// The process-wide registry; never destroyed.
TaskRegistry& task_registry();

std::expected<bool, AgentError> deliver_user_action(const std::string& task_id, const std::string& toolcall_id,
                                                    UserAction action);

}  // namespace corvo::framework
