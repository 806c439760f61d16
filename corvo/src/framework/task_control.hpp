#pragma once
// The process-wide task control registry: running agent tasks by task id, the tool calls of each
// that wait for the user's decision, and each task's child tasks.

#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvo::framework {

using core::AgentError;
using core::UserAction;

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
