/*
 * Plays the chat context entity for a turn under test. A test sets the plain public fields first,
 * the const getters hand them back unchanged, and the three coroutine overrides append to one
 * ordered list, so the order of the driven steps can be checked as strings. The configuration
 * fields have no lock, so they must be set before another thread can use the entity.
 */
#pragma once
// A chat context entity that records how a dispatched turn was driven: the initial notification,
// the closing cancel or finish, and what the strategies saw. Everything else answers as the test
// agent.

#include "../support/chat_context_fake.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat::test {

class RecordingEntity final : public testing::ChatContextEntityFake {
public:
    std::string session = "s1";
    std::string reply_to = "m1";
    bool v3 = false;
    bool local = true;
    std::shared_ptr<agent_v3::GenTaskContext> task_input;
    agent_v3::AgentType type = agent_v3::AgentType::builder;
    chat::SharedCustomModel model_info = std::make_shared<model::CustomModel>();
    chat::AgentContext context;

    // Guards `calls` and `finished_with`; mutable so that the const `recorded()` can lock it.
    mutable std::mutex m;
    std::vector<std::string> calls;           // "initial", "cancel:<reason>", "finish:ok", "finish:<code>:<message>"
    // Stays empty after a successful finish; a later failed finish overwrites an earlier one.
    std::optional<protocol::ErrorResponse> finished_with;

    // Returns a copy, because a reference would be read after the lock is gone.
    std::vector<std::string> recorded() const { std::lock_guard l(m); return calls; }

    const chat::AgentContext& agent_context() const override { return context; }
    chat::SharedCustomModel get_model_info() const override { return model_info; }
    chat::SharedCustomModel current_model_info() const override { return model_info; }
    bool is_model_decoupling_enabled() const override { return false; }
    agent_v3::AgentType agent_type() const override { return type; }
    // The fork is null, so code that dereferences it cannot be driven with this entity.
    chat::SharedChatContextEntity fork_with_model_info(chat::SharedCustomModel) const override { return nullptr; }
    std::string session_id() const override { return session; }
    std::string reply_to_message_id() const override { return reply_to; }
    bool agent_process_support() const override { return v3; }
    bool is_local_task_strategy() const override { return local; }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return task_input; }

    boost::asio::awaitable<void> start_initial_notification(bool) override {
        record("initial");
        co_return;
    }
    boost::asio::awaitable<void> cancel(std::string reason) override {
        record("cancel:" + reason);
        co_return;
    }
    boost::asio::awaitable<void> finish(chat::TurnOutcome outcome) override {
        if (outcome) {
            record("finish:ok");
        } else {
            // Locks here instead of calling `record()`, which would lock the same non-recursive
            // mutex again. One lock also makes the error and its entry appear together: code 7
            // with message "x" gives "finish:7:x".
            std::lock_guard l(m);
            finished_with = outcome.error();
            calls.push_back("finish:" + std::to_string(outcome.error().code) + ":" + outcome.error().message);
        }
        co_return;
    }

private:
    void record(std::string call) {
        std::lock_guard l(m);
        calls.push_back(std::move(call));
    }
};

}  // namespace corvo::chat::test
