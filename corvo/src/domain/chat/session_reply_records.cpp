#include "domain/chat/session_reply_records.hpp"

namespace corvo::chat {

std::string_view todo_priority_text(TodoPriority priority) {
    switch (priority) {
        case TodoPriority::low: return "low";
        case TodoPriority::medium: return "medium";
        case TodoPriority::high: return "high";
        case TodoPriority::unset: return "__unset__";
    }
    return "__unset__";
}

}  // namespace corvo::chat
