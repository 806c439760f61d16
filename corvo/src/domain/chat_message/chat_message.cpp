#include "domain/chat_message/chat_message.hpp"

#include "domain/records/chat/chat_message_role.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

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
    if (!row.reply_to_message_id.empty()) m.reply_to_message_id = row.reply_to_message_id;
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

}  // namespace

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ChatMessage ChatMessage::make(std::string session_id, ChatMessageContent content, ChatMessageRole role,
                              ChatMessageType message_type, std::optional<std::string> reply_to_message_id) {
    ChatMessage m;
    m.session_id = std::move(session_id);
    m.message_id = util::new_object_id();
    m.reply_to_message_id = std::move(reply_to_message_id);
    m.content = std::move(content);
    m.created_at = now_seconds();
    m.updated_at = now_seconds();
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
    row.user_message_context = m.user_message_context ? json::to_text(*m.user_message_context) : std::string();
    row.revertible = m.revertible ? 1 : 0;
    row.created_at = m.created_at;
    row.updated_at = m.updated_at;
    return row;
}

std::string general_content_text(const GeneralContent& content) { return json::to_json_text(content.parts); }
std::string chat_content_text(const ChatContent& content) { return json::to_json_text(content); }
std::string task_content_text(const TaskContent& content) { return json::to_text(content.content); }

std::expected<ChatMessage, RepositoryError> try_from_general_models(const ChatMessageRow& row,
                                                                    const ChatMessageGeneralRow& side) {
    auto m = common_part(row);
    if (!m) return m;
    auto parts = json::from_text<std::vector<StandardChatMessagePart>>(side.content);
    if (!parts) return std::unexpected(common::system_error(parts.error().message));
    m->content = GeneralContent{std::move(*parts)};
    return m;
}

std::expected<ChatMessage, RepositoryError> try_from_chat_models(const ChatMessageRow& row,
                                                                 const ChatMessageChatRow& side) {
    auto m = common_part(row);
    if (!m) return m;
    auto content = json::from_text<ChatContent>(side.content);
    if (!content) return std::unexpected(common::system_error(content.error().message));
    m->content = std::move(*content);
    return m;
}

std::expected<ChatMessage, RepositoryError> try_from_task_models(const ChatMessageRow& row,
                                                                 const ChatMessageTaskRow& side) {
    auto m = common_part(row);
    if (!m) return m;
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
    StandardChatMessage out{message.role, {}};
    if (const auto* general = std::get_if<GeneralContent>(&message.content)) {
        bool text_seen = false;
        bool image_seen = false;
        for (const auto& part : general->parts) {
            if (const auto* text = std::get_if<chat::TextPart>(&part)) {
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
        out.message.emplace_back(chat::TextPart{chat->content});
    } else {
        const auto& task = std::get<TaskContent>(message.content);
        out.message.emplace_back(
            chat::TextPart{task.summary.empty() ? std::string(default_message_text) : task.summary});
    }
    return out;
}

}  // namespace corvo::chat_message
