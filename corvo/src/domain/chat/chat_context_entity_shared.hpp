#pragma once
// What the units of the chat context entity share.

#include "domain/records/chat_turn/notification_payload.hpp"

#include <boost/json/value.hpp>

namespace corvo::chat::detail {

// A notification as the payload of a "notification" event.
boost::json::value notification_value(const chat_turn::NotificationPayload& n);

}  // namespace corvo::chat::detail
