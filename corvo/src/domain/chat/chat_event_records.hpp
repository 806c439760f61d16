#pragma once
// Payloads of the chat stream's events.

#include <boost/json.hpp>

#include <string>

namespace corvo::chat {

// A plan item event as its sender built it.
using ChatPlanItemEventPayload = boost::json::value;

// A notice shown in a turn; `notification_type` names its kind.
using NotificationPayload = boost::json::object;

struct SessionTitleEventPayload {
    std::string session_id;
    std::string session_title;
};

}  // namespace corvo::chat
