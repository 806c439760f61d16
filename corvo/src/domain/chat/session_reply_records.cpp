/*
 * Gives two enums their text and decodes them from JSON: a priority arrives as a word, a
 * notification kind as a number from 1 to 6. Any other input becomes a decode error.
 */
#include "domain/chat/session_reply_records.hpp"

namespace corvo::chat {

std::string_view todo_priority_text(TodoPriority priority) {
    switch (priority) {
        case TodoPriority::low: return "low";
        case TodoPriority::medium: return "medium";
        case TodoPriority::high: return "high";
        case TodoPriority::unset: return "__unset__";
    }
    // Reached only by a value outside the listed ones, such as one made by a cast.
    return "__unset__";
}

std::string corvo_json_debug(NotifyType t) {
    switch (t) {
        case NotifyType::Remind: return "Remind";
        case NotifyType::QueueWhenFastFinish: return "QueueWhenFastFinish";
        case NotifyType::Exhaust: return "Exhaust";
        case NotifyType::MaxModeUsage: return "MaxModeUsage";
        case NotifyType::PaygoStart: return "PaygoStart";
        case NotifyType::PaygoUsage: return "PaygoUsage";
    }
    return std::to_string(static_cast<unsigned>(t));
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

Result<chat::NotifyType> Codec<chat::NotifyType>::decode(const bj::value& v, DecodeContext& ctx) {
    auto n = Codec<std::uint8_t>::decode(v, ctx);
    if (!n) return std::unexpected(std::move(n.error()));
    // Checked before the cast, so 0 or 7 is refused instead of becoming an enum value that no case
    // handles.
    if (*n < 1 || *n > 6)
        return std::unexpected(ctx.error("invalid value: " + std::to_string(*n) + ", expected one of: 1, 2, 3, 4, 5, 6"));
    return static_cast<chat::NotifyType>(*n);
}

}  // namespace corvo::json
