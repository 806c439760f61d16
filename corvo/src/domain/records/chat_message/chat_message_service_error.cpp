#include "domain/records/chat_message/chat_message_service_error.hpp"

namespace corvo::chat_message {

std::string ChatMessageServiceError::display() const {
    switch (kind) {
        case Kind::System: return "system error: " + text;
        case Kind::NotFound: return "message not found: " + text;
        case Kind::DiskFull: return "disk full: " + text;
        case Kind::AlreadyStored: return "message already stored: " + text;
    }
    return text;
}

ChatMessageServiceError ChatMessageServiceError::from(const common::RepositoryError& e) {
    if (e.kind == common::RepositoryError::Kind::disk_full) return {Kind::DiskFull, e.message};
    return {Kind::System, e.text()};
}

}  // namespace corvo::chat_message
