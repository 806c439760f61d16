#pragma once
// What a running agent reports, one event per happening, in the order below (the order is the
// events' numbering). The records of the model service's notices (queue, fees, usage, content
// filter) are carried as their JSON form: the framework passes them on and never reads them.

#include "framework/agent/execution.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "framework/core/toolcall_update_event.hpp"

#include "corvo/base/queue.hpp"

#include <boost/json/value.hpp>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::framework::agent {

namespace framework_event {

// A queued message opened a new turn of the running stream; `next_turn` holds what the caller
// continues the turn's messages on (the framework passes it on and never reads it).
struct NewQueryReceived {
    std::string query;
    std::any next_turn;
};
struct AskUser {
    std::string question;
};
struct HumanInputReceived {
    std::string response;
    std::string original_context_id;
};
struct WaitingForUserReply {};
// The run's end: the graph's output and what the run leaves behind.
struct ProcessingComplete {
    boost::json::value output;                // the payload
    std::vector<Message> handoff_messages;    // the history handed on
    std::vector<InputEvent> message_queue;
    std::vector<Artifact> artifacts;
    std::string agent_run_id;
    std::uint32_t turns = 0;
    std::optional<std::string> summary;
    std::optional<boost::json::value> session_ref;
};
struct ResponseGenerated {
    std::string agent_id;
    std::string agent_display_name;
    std::string agent_run_id;
    std::string response_text;
};
// A sub-agent run was created for a call of the run.
struct AgentCall {
    std::string agent_display_name;
    std::string agent_run_id;
    std::optional<std::string> description;
};
// The update lives in a box of its own: it is several times the size of any other event, and an
// event is moved several times on its way to its reader and kept in the coroutine frames it passes.
class ToolcallUpdate {
public:
    ToolcallUpdate(core::ToolcallUpdateEvent update)
        : event_(std::make_unique<core::ToolcallUpdateEvent>(std::move(update))) {}
    // An update built in its box (never null), which is then never moved.
    explicit ToolcallUpdate(std::unique_ptr<core::ToolcallUpdateEvent> boxed) noexcept : event_(std::move(boxed)) {}
    ToolcallUpdate(const ToolcallUpdate& other) : event_(std::make_unique<core::ToolcallUpdateEvent>(*other.event_)) {}
    ToolcallUpdate(ToolcallUpdate&&) noexcept = default;
    ToolcallUpdate& operator=(const ToolcallUpdate& other) {
        if (this != &other) event_ = std::make_unique<core::ToolcallUpdateEvent>(*other.event_);
        return *this;
    }
    ToolcallUpdate& operator=(ToolcallUpdate&&) noexcept = default;

    core::ToolcallUpdateEvent& event() { return *event_; }
    const core::ToolcallUpdateEvent& event() const { return *event_; }

private:
    std::unique_ptr<core::ToolcallUpdateEvent> event_;
};
struct ResponseSentSuccessfully {
    std::string original_context_id;
};
struct ErrorOccurred {
    AgentError error;
    std::uint32_t turns = 0;
};
struct ShutdownAgent {};
struct Interrupt {
    core::Interrupt interrupt;
};
struct Queuing {
    boost::json::value event;  // {queue_id, message, position, contact_type, notify_event, queue_type, ...}
};
struct FeeUsage {
    boost::json::value event;  // {contact_type, remaining_usage, remaining_usage_str, upgrade_fee, ...}
};
struct NotifyUsage {
    boost::json::value event;  // {notify_type, usage_type, remain_usage, msg, button}
};
struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
};
struct ContentFilterWarning {
    boost::json::value event;  // {action_type, hit_rule_id, hit_rule_name, execute_point}
};
struct V2 {
    boost::json::value value;
};

}  // namespace framework_event

using FrameworkEvent =
    std::variant<framework_event::NewQueryReceived, framework_event::AskUser, framework_event::HumanInputReceived,
                 framework_event::WaitingForUserReply, framework_event::ProcessingComplete,
                 framework_event::ResponseGenerated, framework_event::AgentCall, framework_event::ToolcallUpdate,
                 framework_event::ResponseSentSuccessfully, framework_event::ErrorOccurred,
                 framework_event::ShutdownAgent, framework_event::Interrupt, framework_event::Queuing,
                 framework_event::FeeUsage, framework_event::NotifyUsage, framework_event::TokenUsage,
                 framework_event::ContentFilterWarning, framework_event::V2>;
using FrameworkEventQueue = base::AsyncQueue<FrameworkEvent>;

// The names the runner has always used for its four events.
using RunErrorEvent = framework_event::ErrorOccurred;
using RunInterruptEvent = framework_event::Interrupt;
using RunCompletedEvent = framework_event::ProcessingComplete;
using AgentRunCreatedEvent = framework_event::AgentCall;

// "WaitingForUserReply", "NewQueryReceived { query: \"x\" }", "ErrorOccurred { error: <json>, turns: 2 }", ...
std::string framework_event_name(const FrameworkEvent& event);
std::string framework_event_debug(const FrameworkEvent& event);

}  // namespace corvo::framework::agent
