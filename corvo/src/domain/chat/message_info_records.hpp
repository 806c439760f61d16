#pragma once
// One entry of a chat message's content as the IDE shows it: a plan item, a summary, a queue
// notice, fee or token usage, an agent call, a usage notice, a content-filter warning or plain
// content. Only the members an entry has are written.

#include "domain/chat/chat_message_records.hpp"
#include "domain/chat/session_reply_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::chat {

enum class MessageInfoType {
    plan_item,
    proposal,
    summary,
    queuing,
    fee_usage,
    token_usage,
    agent_call,
    compressing,
    finish,
    notify_usage,
    content_filter_warning,
    unknown,
};
BOOST_DESCRIBE_ENUM(MessageInfoType, plan_item, proposal, summary, queuing, fee_usage, token_usage, agent_call,
                    compressing, finish, notify_usage, content_filter_warning, unknown)

// Every member but `confirm_info` is written, null when absent.
struct MessagePlanItem {
    std::string id;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_display_name;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> sub_agent_call_description;
    std::optional<std::string> render_mode;
    std::optional<std::string> agent_status;
    std::string thought;
    std::optional<std::string> plan_type;
    std::string reasoning_content;
    MessageToolcall tool_call_info;
    std::optional<MessageConfirmInfo> confirm_info;
    std::optional<bool> hide;
};
CORVO_JSON_RECORD(MessagePlanItem, (),
                  (id, agent_id, agent_display_name, agent_run_id, sub_agent_call_description, render_mode,
                   agent_status, thought, plan_type, reasoning_content, tool_call_info, confirm_info, hide))
inline constexpr std::string_view plan_item_left_out[] = {"confirm_info"};
constexpr json::RecordOptions corvo_json_options(const MessagePlanItem*) {
    return {.null_for_absent = true, .left_out_when_absent = plan_item_left_out};
}

struct MessageSummary {
    boost::json::value content;
};
CORVO_JSON_RECORD(MessageSummary, (), (content))

// `action_type` and `execute_point` hold the 1-based position of their kind.
struct LLMContentFilterWarningEvent {
    std::string hit_rule_id;
    std::string hit_rule_name;
    std::int32_t action_type = 1;
    std::int32_t execute_point = 1;
};
CORVO_JSON_RECORD(LLMContentFilterWarningEvent, (), (hit_rule_id, hit_rule_name, action_type, execute_point))

struct MessageInfo {
    std::string id;
    MessageInfoType type = MessageInfoType::unknown;
    std::optional<MessagePlanItem> plan_item;
    std::optional<MessageSummary> summary;
    std::optional<RequestWaitInQueueEvent> event;
    std::optional<FeeUsageEvent> fee_usage;
    std::optional<TokenUsage> token_usage;
    std::optional<AgentCall> agent_call;
    std::optional<NotifyUsageEvent> notify_usage;
    std::optional<LLMContentFilterWarningEvent> content_filter_warning;
    std::optional<std::string> content;
};
CORVO_JSON_RECORD(MessageInfo, (),
                  (id, type, plan_item, summary, event, fee_usage, token_usage, agent_call, notify_usage,
                   content_filter_warning, content))

}  // namespace corvo::chat
