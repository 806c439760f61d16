/*
 * Builds human, system and assistant messages holding a single text part, and flattens a message
 * back into one string, taken from its text parts or, for a tool message, from its result.
 */
#include "framework/message.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::framework {

namespace {

std::vector<ContentPart> text_content(base::SharedValue<std::string> text) {
    std::vector<ContentPart> parts;
    parts.emplace_back(content_part::Text{std::move(text)});
    return parts;
}

std::string joined_text(const std::vector<ContentPart>& parts) {
    std::string out;
    // Parts of other kinds are skipped and no separator goes in: "ab" and "cd" give "abcd", and no
    // text parts give an empty string.
    for (const auto& part : parts)
        if (const auto* text = std::get_if<content_part::Text>(&part)) out += text->value;
    return out;
}

}  // namespace

Message Message::human(base::SharedValue<std::string> text) { return HumanMessage{text_content(std::move(text))}; }

Message Message::system(base::SharedValue<std::string> text) { return SystemMessage{text_content(std::move(text))}; }

Message Message::assistant(base::SharedValue<std::string> text, std::optional<std::vector<ToolCall>> tool_calls) {
    return AIAssistant{text_content(std::move(text)), std::move(tool_calls), std::nullopt};
}

std::string message_text(const Message& message) {
    if (const auto* tool = std::get_if<ToolMessage>(&message)) {
        // A string result is returned as it is, because serializing it as JSON would put quotes
        // around it.
        if (tool->result->is_string()) return std::string(tool->result->get_string());
        return json::to_text(*tool->result);
    }
    return std::visit(
        [](const auto& m) -> std::string {
            // An alternative without a content member yields an empty string.
            if constexpr (requires { m.content; }) return joined_text(m.content);
            else return {};
        },
        static_cast<const Message::variant_type&>(message));
}

}  // namespace corvo::framework

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::ContentPart, ContentPart);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::Message, Message);
