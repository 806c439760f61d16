#include "domain/records/chat/session_reply_records.hpp"

#include "corvo/base/json_tagged.hpp"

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
    // The spelling, or an object whose one key is the spelling and whose value is null.
    auto form = tagged_form(v, ctx);
    if (!form) return std::unexpected(std::move(form.error()));
    const std::string_view name = form->name;
    const bj::value* unit = form->payload;
    for (auto p : {chat::TodoPriority::low, chat::TodoPriority::medium, chat::TodoPriority::high,
                   chat::TodoPriority::unset})
        if (name == chat::todo_priority_text(p)) {
            if (unit && !unit->is_null()) return std::unexpected(invalid_type(ctx, *unit, "unit"));
            return p;
        }
    return std::unexpected(ctx.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names)));
}

}  // namespace corvo::json
