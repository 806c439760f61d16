/*
 * Translates chat messages between their in-memory form and the database rows, and into the form a
 * model reads. Reading starts with common_part, which fills the shared fields from the message
 * row; the function for the kind then adds the content of the side row. General and chat content
 * is first tried with a strict reader that knows just the compact text the writing side produces,
 * and goes to the JSON codec when that reader gives nothing. Both directions have to agree on
 * details such as empty text for an absent value and 1 for revertible.
 */
#include "domain/chat_message/chat_message.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "domain/records/chat/chat_message_role.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/json_escape.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/json_text_size.hpp"
#include "corvo/base/log.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace corvo::chat_message {

namespace {

// The part every kind shares: role, type, reply-to, user context, flags and times.
std::expected<ChatMessage, RepositoryError> common_part(const ChatMessageRow& row) {
    ChatMessage m;
    auto role = chat::parse_chat_message_role(row.message_role);
    if (!role) return std::unexpected(common::system_error(role.error(), 0));
    auto type = chat::parse_chat_message_type(row.message_type);
    if (!type) return std::unexpected(type.error());
    m.role = *role;
    m.message_type = *type;
    m.session_id = row.session_id;
    m.message_id = row.message_id;
    // An empty text in the row means there is no reply-to id; to_row writes an absent id the same
    // way, so the value survives a round trip.
    if (!row.reply_to_message_id.empty()) m.reply_to_message_id = row.reply_to_message_id;
    // An empty text means no context, as in to_row. A text that is there but does not parse fails
    // the whole message.
    if (!row.user_message_context.empty()) {
        auto parsed = json::parse_first_value(row.user_message_context);
        if (!parsed) return std::unexpected(common::system_error(parsed.error().message));
        m.user_message_context = std::move(*parsed);
    }
    m.created_at = row.created_at;
    m.updated_at = row.updated_at;
    m.message_index = static_cast<std::uint32_t>(row.message_index);
    m.revertible = row.revertible == 1;
    return m;
}

// Moves `at` past the literal only on a match, so callers can try one literal after another at the
// same position. `at` must not exceed the size of `s`, or substr throws; it grows by matched
// lengths alone, which keeps this true.
bool take(std::string_view s, std::size_t& at, std::string_view literal) {
    if (s.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

// A string without escapes whose opening quote is at `at`: its bytes, `at` then past its closing
// quote. Nothing for any other text (an escape, a control character, broken UTF-8, no end).
std::optional<std::string_view> take_plain_string(std::string_view s, std::size_t& at) {
    if (at >= s.size() || s[at] != '"') return std::nullopt;
    const std::size_t from = at + 1, end = json::next_to_escape(s, from);
    // The scan has to stop exactly at a closing quote. If it stops at something else or runs to
    // the end, the string is not plain and the caller falls back to the codec.
    if (end >= s.size() || s[end] != '"') return std::nullopt;
    const std::string_view body = s.substr(from, end - from);
    if (!json::is_valid_utf8(body)) return std::nullopt;
    at = end + 1;
    return body;
}

// Contents as this program writes them (compact, members in their order, strings without
// escapes) are read directly; any other text, valid or not, is left to the general reading,
// which gives the same value for these texts.
std::optional<std::vector<StandardChatMessagePart>> written_general_parts(std::string_view s) {
    // For [{"type":"text","text_content":"hi"}] the bracket moves `at` to 1, the 30 bytes of the
    // object's opening to 31, the quoted text to 35, the brace to 36 and the last bracket to 37,
    // which is the size, so one text part is returned.
    std::size_t at = 0;
    std::vector<StandardChatMessagePart> parts;
    if (!take(s, at, "[")) return std::nullopt;
    if (take(s, at, "]")) return at == s.size() ? std::optional(std::move(parts)) : std::nullopt;
    for (;;) {
        if (take(s, at, R"({"type":"text","text_content":)")) {
            auto text = take_plain_string(s, at);
            if (!text) return std::nullopt;
            parts.emplace_back(chat::TextPart{std::string(*text)});
        } else if (take(s, at, R"({"type":"image","image_id":)")) {
            auto id = take_plain_string(s, at);
            if (!id) return std::nullopt;
            parts.emplace_back(chat::ImagePart{std::string(*id)});
        } else {
            return std::nullopt;
        }
        if (!take(s, at, "}")) return std::nullopt;
        // After a comma the loop demands another object, so a trailing comma as in `},]` ends in
        // nullopt. Bytes after the closing bracket do the same through the size check.
        if (take(s, at, ",")) continue;
        if (take(s, at, "]") && at == s.size()) return parts;
        return std::nullopt;
    }
}

std::optional<ChatContent> written_chat_content(std::string_view s) {
    std::size_t at = 0;
    if (!take(s, at, R"({"content":)")) return std::nullopt;
    auto content = take_plain_string(s, at);
    if (!content || !take(s, at, R"(,"reasoning_content":)")) return std::nullopt;
    ChatContent out{std::string(*content), std::nullopt};
    // null leaves the reasoning absent, while "" gives a present but empty string. The two stay
    // distinct, as they do when the content is written.
    if (!take(s, at, "null")) {
        auto reasoning = take_plain_string(s, at);
        if (!reasoning) return std::nullopt;
        out.reasoning_content.emplace(*reasoning);
    }
    if (!take(s, at, "}") || at != s.size()) return std::nullopt;
    return out;
}

}  // namespace

ChatMessage ChatMessage::make(std::string session_id, ChatMessageContent content, ChatMessageRole role,
                              ChatMessageType message_type, std::optional<std::string> reply_to_message_id) {
    ChatMessage m;
    m.session_id = std::move(session_id);
    // The id is made here and not by the database, so the caller knows it before the message is
    // stored and the side row can refer to it.
    m.message_id = util::new_object_id();
    m.reply_to_message_id = std::move(reply_to_message_id);
    m.content = std::move(content);
    m.created_at = util::unix_seconds_now();
    m.updated_at = util::unix_seconds_now();
    m.message_index = 0;
    m.revertible = true;
    m.role = role;
    m.message_type = message_type;
    return m;
}

std::string_view type_text(ChatMessageType type) {
    switch (type) {
        case ChatMessageType::general: return "general";
        case ChatMessageType::chat: return "chat";
        case ChatMessageType::task: return "task";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast; it is then
    // written as chat.
    return "chat";
}

std::string_view role_text(ChatMessageRole role) {
    switch (role) {
        case ChatMessageRole::user: return "user";
        case ChatMessageRole::assistant: return "assistant";
        case ChatMessageRole::system: return "system";
    }
    return "user";
}

ChatMessageRow to_row(const ChatMessage& m) {
    ChatMessageRow row;
    row.session_id = m.session_id;
    row.message_id = m.message_id;
    row.message_type = std::string(type_text(m.message_type));
    row.message_role = std::string(role_text(m.role));
    row.message_index = static_cast<std::int32_t>(m.message_index);
    row.reply_to_message_id = m.reply_to_message_id.value_or("");
    // The context is stored as JSON text. A present JSON null becomes the text null, which is not
    // empty and so reads back as present.
    row.user_message_context = m.user_message_context ? json::to_text(*m.user_message_context) : std::string();
    row.revertible = m.revertible ? 1 : 0;
    row.created_at = m.created_at;
    row.updated_at = m.updated_at;
    return row;
}

// Made at its size: a long message's text does not grow to twice its length.
std::string general_content_text(const GeneralContent& content) {
    const boost::json::value value = json::encode(content.parts);
    std::string out;
    out.reserve(json::text_size(value));
    json::append_text(out, value);
    return out;
}
std::string chat_content_text(const ChatContent& content) { return json::to_json_text(content); }
std::string task_content_text(const TaskContent& content) { return json::to_text(content.content); }

std::expected<ChatMessage, RepositoryError> try_from_general_models(const ChatMessageRow& row,
                                                                    const ChatMessageGeneralRow& side) {
    auto m = common_part(row);
    if (!m) return m;
    // The strict reader comes first because it avoids building a JSON tree. Nothing from it is no
    // error: it only means the text has another layout, and the codec below decides whether it is
    // valid.
    if (auto written = written_general_parts(side.content)) {
        m->content = GeneralContent{std::move(*written)};
        return m;
    }
    auto parts = json::from_text<std::vector<StandardChatMessagePart>>(side.content);
    if (!parts) return std::unexpected(common::system_error(parts.error().message));
    m->content = GeneralContent{std::move(*parts)};
    return m;
}

std::expected<ChatMessage, RepositoryError> try_from_chat_models(const ChatMessageRow& row,
                                                                 const ChatMessageChatRow& side) {
    auto m = common_part(row);
    if (!m) return m;
    if (auto written = written_chat_content(side.content)) {
        m->content = std::move(*written);
        return m;
    }
    auto content = json::from_text<ChatContent>(side.content);
    if (!content) return std::unexpected(common::system_error(content.error().message));
    m->content = std::move(*content);
    return m;
}

std::expected<ChatMessage, RepositoryError> try_from_task_models(const ChatMessageRow& row,
                                                                 const ChatMessageTaskRow& side) {
    auto m = common_part(row);
    if (!m) return m;
    // The content starts as an empty object and is replaced only by a successful parse, so a
    // damaged content text still yields a message with its task id and summary. A bad role, type
    // or user context still fails, since common_part runs first.
    TaskContent task{side.task_id, boost::json::object{}, side.summary};
    auto parsed = json::parse_strict(side.content, json::default_max_depth);
    if (parsed)
        task.content = std::move(parsed->value);
    else
        CORVO_LOG_WARN("try from model task error: {}", parsed.error().message);
    m->content = std::move(task);
    return m;
}

StandardChatMessage to_standard_chat_message(const ChatMessage& message) {
    // The fallback text depends on what was seen. An empty text part with an image keeps the image
    // and appends image_prompt_text; a message with no parts, or with empty texts alone, gets
    // default_message_text. A text that is not empty, with or without images, gets no addition.
    StandardChatMessage out{message.role, {}};
    if (const auto* general = std::get_if<GeneralContent>(&message.content)) {
        bool text_seen = false;
        bool image_seen = false;
        for (const auto& part : general->parts) {
            if (const auto* text = std::get_if<chat::TextPart>(&part)) {
                // An empty text is dropped and does not count as seen, so the fallback below still
                // applies.
                if (text->text_content->empty()) continue;
                text_seen = true;
            } else {
                image_seen = true;
            }
            out.message.push_back(part);
        }
        if (!text_seen)
            out.message.emplace_back(
                chat::TextPart{std::string(image_seen ? image_prompt_text : default_message_text)});
    } else if (const auto* chat = std::get_if<ChatContent>(&message.content)) {
        // Only the answer's content is passed on; its reasoning stays out of what the model reads.
        out.message.emplace_back(chat::TextPart{chat->content});
    } else {
        // The model gets the summary in place of the task's JSON content, which is not passed on.
        const auto& task = std::get<TaskContent>(message.content);
        out.message.emplace_back(
            chat::TextPart{task.summary.empty() ? std::string(default_message_text) : task.summary});
    }
    return out;
}

}  // namespace corvo::chat_message
