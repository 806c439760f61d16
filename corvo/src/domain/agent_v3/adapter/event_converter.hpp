#pragma once
// The framework events of one workflow run turned into the task's messages: tool calls and answers
// become plan items of the task's message list (appended, or replaced in place on a later update
// of the same call), usage and queue notices go to the turn's chat context, and the run ends at the
// stream's end, an interrupt or the first error.

#include "domain/agent_v3/model/tool_call.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "framework/agent/event_backlog.hpp"
#include "framework/agent/framework_event.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::chat {
class ChatContextEntity;
}

namespace corvo::agent_v3 {

// ---- what a run leaves for the next one ----

struct PlanItemPlace {
    std::size_t position = 0;
    std::string message_id;
    bool operator==(const PlanItemPlace&) const = default;
};

struct StoredPlanItem {
    chat::MessagePlanItem item;
    std::size_t position = 0;
    std::string message_id;
};

// Filled by the conversion and carried from run to run of a task, so that a resumed run updates the
// messages shown before instead of appending new ones.
struct WorkflowRunOutcome {
    std::optional<StoredPlanItem> last_plan_item;
    std::unordered_map<std::string, PlanItemPlace> plan_items;  // plan-item id -> its message
    std::optional<framework::core::Interrupt> pending_interrupt;
};

// ---- what the conversion reads ----

struct McpToolMaps {
    std::map<std::string, std::pair<std::string, std::string>> tool_names;  // exposed name -> (server id, tool)
    std::optional<std::map<std::string, std::string>> server_labels;        // server id -> label
};

struct EventConversionContext {
    std::optional<McpToolMaps> mcp;
    // The agent context of the task: its chat session id, and the folders an apply-patch call's
    // paths are resolved against. Without it a patch call shows nothing.
    std::shared_ptr<const chat::AgentContext> agent_context;
    // The base type of a v3 agent type name ("builder_v3" -> "builder"); unchanged when empty.
    std::function<std::string(std::string_view)> base_agent_type_name;
    // The plan file registered for a chat session; empty when none.
    std::function<std::string(const std::string&)> plan_file_path;
    // Told of each event taken and of the end of the reading, when the run paces its events.
    std::shared_ptr<framework::agent::EventBacklog> backlog;
};

// ---- what one event becomes ----

namespace converted {
struct Append {
    std::vector<chat::MessageInfo> messages;
};
struct Replace {
    std::vector<std::pair<std::size_t, chat::MessageInfo>> messages;
};
struct Finish {};
// The messages from here on belong to the turn a queued message opened.
struct NextTurn {
    std::shared_ptr<chat::ChatContextEntity> chat_context;
};
}  // namespace converted

using ConvertedEvent = std::variant<converted::Append, converted::Replace, converted::Finish, converted::NextTurn,
                                    chat::RequestWaitInQueueEvent, chat::FeeUsageEvent, chat::TokenUsage,
                                    chat::AgentCall, chat::NotifyUsageEvent, chat::LLMContentFilterWarningEvent>;

// The task's message list and the turn's chat context, as the conversion drives them.
class TaskMessageSink {
public:
    virtual ~TaskMessageSink() = default;
    // Stores the message (replacing the entry with its id, else appending) and sends its plan item
    // when it is new or changed; gives its position.
    virtual boost::asio::awaitable<std::size_t> upsert_message(chat::MessageInfo message) = 0;
    // Replaces the entry at the position and sends its plan item when it changed; fails with
    // "message index <p> out of range, messages length <n>".
    virtual boost::asio::awaitable<std::expected<void, std::string>> replace_message_at(std::size_t position,
                                                                                       chat::MessageInfo message) = 0;
    // The whole list as the turn's finished content: {"task_id", "messages"}.
    virtual boost::asio::awaitable<void> finish_messages() = 0;
    // The notices; dropped when the task has no chat context.
    virtual boost::asio::awaitable<void> emit_queuing(chat::RequestWaitInQueueEvent event) = 0;
    virtual boost::asio::awaitable<void> emit_fee_usage(chat::FeeUsageEvent event) = 0;
    virtual boost::asio::awaitable<void> emit_notify_usage(chat::NotifyUsageEvent event) = 0;
    virtual boost::asio::awaitable<void> update_token_usage(chat::TokenUsage usage) = 0;
    virtual boost::asio::awaitable<void> send_agent_call(chat::AgentCall call) = 0;
    virtual boost::asio::awaitable<void> content_filter_warning(chat::LLMContentFilterWarningEvent event) = 0;
    // A queued message opened a new turn: the list starts empty and goes, with the notices and the
    // finish, to that turn's chat context; the earlier turn keeps what it was sent.
    virtual boost::asio::awaitable<void> switch_turn(std::shared_ptr<chat::ChatContextEntity> chat_context) = 0;
};

// How a run's conversion ended in failure; the v3 agent reports each with its prefix.
struct EventConversionError {
    enum class Kind { framework, workflow_execution, event_conversion };
    Kind kind = Kind::event_conversion;
    std::optional<framework::core::AgentError> error;  // framework
    std::string message;                               // workflow_execution, event_conversion
    // "Framework error: ...", "Workflow execution failed: ...", "Event conversion failed: ..."
    std::string text() const;
};

// ---- the steps ----

// A fresh plan-item message: a new message id, a plan item with its own new id and the thought.
chat::MessageInfo new_plan_item_message(std::optional<std::string> thought = std::nullopt);
// "[<agent type> <run id>]:<text>" as the thought of a plan item naming the agent.
chat::MessageInfo response_text_message(const std::string& agent_type, const std::string& agent_display_name,
                                        const std::string& agent_run_id, const std::string& response_text);

// The rewrites before a tool-call update is shown: base agent type, MCP tools as run_mcp, Write as
// write_to_file with "rewrite", Complete as finish, WebFetch as WebSearch, ExitPlanMode's plan file.
void adjust_tool_call_update(framework::core::ToolcallUpdateEvent& event, const EventConversionContext& context);
// Nothing for a call that is no apply-patch call; else one update per file of the patch (none while
// the patch does not read yet).
std::optional<std::vector<framework::core::ToolcallUpdateEvent>> split_apply_patch_tool_call(
    const framework::core::ToolcallUpdateEvent& event, const chat::AgentContext* agent_context);
// The plan item the chat shows for the update (its tool result slimmed).
chat::MessagePlanItem tool_call_to_plan_item(framework::core::ToolcallUpdateEvent event);
// Append for a call not shown yet, Replace at its message for one already shown.
ConvertedEvent tool_call_to_converted(framework::core::ToolcallUpdateEvent event, const WorkflowRunOutcome& outcome);

// What one event becomes; an Interrupt is the loop's own and converts to nothing.
std::expected<std::vector<ConvertedEvent>, EventConversionError> convert_event(framework::agent::FrameworkEvent event,
                                                                               const WorkflowRunOutcome& outcome,
                                                                               const EventConversionContext& context);

// Delivers one record, noting stored plan items in the outcome; a failure is the delivery's text.
boost::asio::awaitable<std::expected<void, std::string>> deliver_converted_event(ConvertedEvent record,
                                                                                 TaskMessageSink& sink,
                                                                                 WorkflowRunOutcome& outcome);

// The loop of one run: events one at a time, each event's records delivered in order before the
// next event is read. Ends with the outcome at the stream's end or an interrupt (kept as pending
// unless it finishes the work, which finishes the task's messages first).
boost::asio::awaitable<std::expected<WorkflowRunOutcome, EventConversionError>> convert_framework_event(
    framework::agent::FrameworkEventQueue::Receiver& events, TaskMessageSink& sink, EventConversionContext context,
    WorkflowRunOutcome outcome);

}  // namespace corvo::agent_v3
