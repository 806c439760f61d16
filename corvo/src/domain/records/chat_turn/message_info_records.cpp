/*
 * Builds message entries and passes them through the JSON codec. Each make_message_info overload
 * starts from entry(), which sets a fresh id and the given type, and then fills the one optional
 * member that belongs to that type. Type and member are paired by hand in each overload and
 * nothing here checks the pair, so a new overload must set both.
 */
#include "domain/records/chat_turn/message_info_records.hpp"

#include "infrastructure/util/object_id.hpp"

namespace corvo::chat {

std::string new_message_id() { return util::new_object_id(); }

namespace {

// Leaves the payload members empty; a caller that fills none yields an entry with just an id and a
// type.
MessageInfo entry(MessageInfoType type) {
    MessageInfo m;
    m.id = new_message_id();
    m.message_type = type;
    return m;
}

}  // namespace

MessageInfo make_message_info(MessagePlanItem plan_item) {
    auto m = entry(MessageInfoType::plan_item);
    m.plan_item = std::move(plan_item);
    return m;
}

// The one overload whose type and member differ in name: type `queuing` goes with member `event`.
MessageInfo make_message_info(RequestWaitInQueueEvent event) {
    auto m = entry(MessageInfoType::queuing);
    m.event = std::move(event);
    return m;
}

MessageInfo make_message_info(FeeUsageEvent fee_usage) {
    auto m = entry(MessageInfoType::fee_usage);
    m.fee_usage = std::move(fee_usage);
    return m;
}

MessageInfo make_message_info(NotifyUsageEvent notify_usage) {
    auto m = entry(MessageInfoType::notify_usage);
    m.notify_usage = std::move(notify_usage);
    return m;
}

MessageInfo make_message_info(AgentCall agent_call) {
    auto m = entry(MessageInfoType::agent_call);
    m.agent_call = std::move(agent_call);
    return m;
}

MessageInfo make_message_info(TokenUsage token_usage) {
    auto m = entry(MessageInfoType::token_usage);
    m.token_usage = token_usage;
    return m;
}

MessageInfo make_message_info(LLMContentFilterWarningEvent warning) {
    auto m = entry(MessageInfoType::content_filter_warning);
    m.content_filter_warning = std::move(warning);
    return m;
}

json::Result<std::vector<MessageInfo>> parse_message_infos(const boost::json::value& value) {
    return json::from_value<std::vector<MessageInfo>>(value);
}

boost::json::value message_info_to_json(const MessageInfo& entry) { return json::encode(entry); }

}  // namespace corvo::chat
