#pragma once
// One entry of a chat message's content as the IDE shows it: a plan item, a summary, a queue
// notice, fee or token usage, an agent call, a usage notice, a content-filter warning or plain
// content. Only the members an entry has are written.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(MessagePlanItem);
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

// A content filter rule that fired; its two kinds are written as their numbers.
using LLMContentFilterWarningEvent = chat_turn::ContentFilterWarning;

// `message_type` travels as "type" and `finish_content` as "content".
struct MessageInfo {
    std::string id;
    MessageInfoType message_type = MessageInfoType::unknown;
    std::optional<MessagePlanItem> plan_item;
    std::optional<MessageSummary> summary;
    std::optional<RequestWaitInQueueEvent> event;
    std::optional<FeeUsageEvent> fee_usage;
    std::optional<TokenUsage> token_usage;
    std::optional<AgentCall> agent_call;
    std::optional<NotifyUsageEvent> notify_usage;
    std::optional<LLMContentFilterWarningEvent> content_filter_warning;
    std::optional<std::string> finish_content;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(MessageInfo);
};
CORVO_JSON_RECORD(MessageInfo, (),
                  (id, message_type, plan_item, summary, event, fee_usage, token_usage, agent_call, notify_usage,
                   content_filter_warning, finish_content))
inline constexpr json::Rename message_info_renames[] = {{"message_type", "type"}, {"finish_content", "content"}};
inline constexpr std::string_view message_info_defaulted[] = {"id"};
constexpr json::RecordOptions corvo_json_options(const MessageInfo*) {
    return {.renames = message_info_renames, .defaulted = message_info_defaulted};
}

// A fresh entry id: a new ObjectId, 24 lowercase hexadecimal digits.
std::string new_message_id();

// New entries with a fresh id, the matching type and only the given payload.
MessageInfo make_message_info(MessagePlanItem plan_item);
MessageInfo make_message_info(RequestWaitInQueueEvent event);
MessageInfo make_message_info(FeeUsageEvent fee_usage);
MessageInfo make_message_info(NotifyUsageEvent notify_usage);
MessageInfo make_message_info(AgentCall agent_call);
MessageInfo make_message_info(TokenUsage token_usage);
MessageInfo make_message_info(LLMContentFilterWarningEvent warning);

// The entries of a content's "messages" array; any entry that does not decode fails the list.
json::Result<std::vector<MessageInfo>> parse_message_infos(const boost::json::value& value);
boost::json::value message_info_to_json(const MessageInfo& entry);

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::MessagePlanItem);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MessageSummary);
CORVO_JSON_RECORD_EXTERN(corvo::chat::MessageInfo);
