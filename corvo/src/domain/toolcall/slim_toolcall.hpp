#pragma once
// Stored tool calls slimmed before a plan item goes to the IDE: the bulky file contents and search
// lines are dropped or cut, depending on the tool.

#include "domain/records/chat_turn/message_info_records.hpp"

namespace corvo::toolcall {

// Only the params and result of the item's tool call may differ in the copy.
chat::MessagePlanItem slim_toolcall_result_data(const chat::MessagePlanItem& item);
chat::MessagePlanItem slim_toolcall_result_data(chat::MessagePlanItem&& item);

}  // namespace corvo::toolcall
