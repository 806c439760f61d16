#pragma once
// stand-in until fwcore lands: the messages sent to a running task, as the runner receives them.

#include "corvo/base/json_codec.hpp"
#include "framework/core/tagged.hpp"
#include "framework/message.hpp"

#include <string>
#include <variant>
#include <vector>

namespace corvo::framework::agent {

// A user message queued for a running task.
struct MessageQueueEntry {
    std::string message_id;
    std::string user_message_id;
    std::vector<ContentPart> message_contents;
    boost::json::value extra_chat_params;
    bool use_inbox = false;
};

namespace task_message {
struct NewQuery { MessageQueueEntry value; CORVO_TAG(NewQuery) };
struct DelQuery { std::string user_message_id; CORVO_TAG(DelQuery) };
struct SystemReminderInfo { std::string message; CORVO_TAG(SystemReminderInfo) };
struct SaveCheckpoint { CORVO_TAG(SaveCheckpoint) };
using Variant = std::variant<NewQuery, DelQuery, SystemReminderInfo, SaveCheckpoint>;
}  // namespace task_message

struct TaskMessage : task_message::Variant {
    using variant_type = task_message::Variant;
    using variant_type::variant_type;
};

}  // namespace corvo::framework::agent
