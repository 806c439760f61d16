/*
 * Routes a user's decision to the tool call waiting for it. Waiters are stored per task under a
 * tool call id, and a delivery walks from the given task down through its children to a childless
 * task that holds a match. One mutex guards the whole map, and a waiter runs only after it is
 * released. A task must be registered before children or waiters can be added to it.
 */
#include "framework/task_control.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace corvo::framework {

namespace {

struct Entry {
    std::map<std::string, DecisionWaiter> waiting;
    std::vector<std::string> children;
};

}  // namespace

struct TaskRegistry::Impl {
    std::mutex m;
    std::map<std::string, Entry> tasks;
};

TaskRegistry::Impl& TaskRegistry::impl() {
    static auto* state = new Impl();
    return *state;
}

void TaskRegistry::register_task(const std::string& task_id) {
    std::lock_guard lock(impl().m);
    // Registering an id again keeps its waiters and children.
    impl().tasks.try_emplace(task_id);
}

void TaskRegistry::remove_task(const std::string& task_id) {
    std::lock_guard lock(impl().m);
    impl().tasks.erase(task_id);
}

void TaskRegistry::add_child(const std::string& parent, const std::string& child) {
    std::lock_guard lock(impl().m);
    auto it = impl().tasks.find(parent);
    if (it != impl().tasks.end()) it->second.children.push_back(child);
}

bool TaskRegistry::wait_for_decision(const std::string& task_id, const std::string& uuid, DecisionWaiter waiter) {
    std::lock_guard lock(impl().m);
    auto it = impl().tasks.find(task_id);
    if (it == impl().tasks.end()) return false;
    // A second waiter for the same id replaces the first.
    it->second.waiting[uuid] = std::move(waiter);
    return true;
}

std::expected<bool, AgentError> TaskRegistry::deliver_user_action(const std::string& task_id,
                                                                  const std::string& toolcall_id, UserAction action) {
    // Copied out of the locked block: the recursion below locks the same non-recursive mutex
    // again, as would a waiter that calls the registry.
    std::vector<std::string> children;
    DecisionWaiter waiter;
    {
        std::lock_guard lock(impl().m);
        auto it = impl().tasks.find(task_id);
        if (it == impl().tasks.end()) return false;
        children = it->second.children;
        if (children.empty()) {
            auto& waiting = it->second.waiting;
            auto found = waiting.find(toolcall_id);
            // An id "a1-x" without an exact match is tried as "a1"; an id without "-" is just
            // looked up whole again.
            if (found == waiting.end()) found = waiting.find(toolcall_id.substr(0, toolcall_id.find('-')));
            if (found == waiting.end()) return false;
            waiter = std::move(found->second);
            // Erased under the same lock, so two deliveries can't both take one waiter.
            waiting.erase(found);
        }
    }
    if (waiter) {
        waiter(std::move(action));
        return true;
    }
    for (const auto& child : children) {
        auto r = deliver_user_action(child, toolcall_id, action);
        // An error or a taker ends the search; later children aren't asked.
        if (!r || *r) return r;
    }
    return false;
}

TaskRegistry& task_registry() {
    static auto* registry = new TaskRegistry();
    return *registry;
}

std::expected<bool, AgentError> deliver_user_action(const std::string& task_id, const std::string& toolcall_id,
                                                    UserAction action) {
    return task_registry().deliver_user_action(task_id, toolcall_id, std::move(action));
}

}  // namespace corvo::framework
