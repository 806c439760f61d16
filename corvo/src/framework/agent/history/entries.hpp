#pragma once
// How recorded messages become entries of the history store, and two small helpers of the
// recording: the finishing tool call and the removal of a tool call's "thought" parameter.

#include "framework/agent/context.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace corvo::framework::agent::history {

// One message with the texts it is filed under.
struct HistoryMessageRecord {
    std::string session_id;
    std::string message_id;
    std::string user_message_id;
    std::string settings_key;
    std::string agent_run_id;
    Message message;
};

// The entry of one message: filed under the user message id for a human message, under the
// message id otherwise.
agent::HistoryStoreEntry history_entry_from_record(const HistoryMessageRecord& record);

// The record's message followed by `more`, filed under the message id.
agent::HistoryStoreEntry history_entry_with_messages(const HistoryMessageRecord& record, std::vector<Message> more);

// True for exactly "finish".
bool is_finish_tool(std::string_view name);

// The value without its member "thought"; the object's last member takes the removed member's place.
boost::json::value strip_thought(boost::json::value params);

}  // namespace corvo::framework::agent::history
