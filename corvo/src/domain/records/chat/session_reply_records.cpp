#include "domain/records/chat/session_reply_records.hpp"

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

namespace corvo::json {

Result<chat::TodoPriority> Codec<chat::TodoPriority>::decode(const bj::value& v, DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"low", "medium", "high", "__unset__"};
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    for (auto p : {chat::TodoPriority::low, chat::TodoPriority::medium, chat::TodoPriority::high,
                   chat::TodoPriority::unset})
        if (v.get_string() == chat::todo_priority_text(p)) return p;
    return std::unexpected(ctx.error("unknown variant `" + std::string(v.get_string()) + "`, expected " + one_of(names)));
}

}  // namespace corvo::json
