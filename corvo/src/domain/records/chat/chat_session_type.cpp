#include "domain/records/chat/chat_session_type.hpp"

namespace corvo::chat {

json::Result<std::optional<ChatSessionType>> parse_optional_session_type(const boost::json::value& value) {
    return json::from_value<std::optional<ChatSessionType>>(value);
}

}  // namespace corvo::chat
