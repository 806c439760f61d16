#include "domain/chat/chat_message_data.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/log.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/records/chat/message_info_records.hpp"
#include "domain/toolcall/slim_toolcall.hpp"

#include <limits>

namespace corvo::chat {

namespace bj = boost::json;

namespace {

bj::value part_json(StandardChatMessagePart& part) {
    return std::visit(
        [](auto& p) -> bj::value {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, TextPart>)
                return bj::object{{"type", "text"}, {"text_content", *p.text_content}};
            else
                return bj::object{{"type", "image"}, {"image_id", std::move(p.image_id)}};
        },
        part);
}

bool is_custom(agent_v3::AgentType type) {
    return type == agent_v3::AgentType::custom || type == agent_v3::AgentType::custom_v3;
}

}  // namespace

bj::value UserMessageContext::to_json() const {
    if (const auto* own = std::get_if<bj::value>(&context_)) return *own;
    return json::encode(std::get<chat_turn::PersistUserMessageContext>(context_));
}

bj::value UserMessageContext::take_json() && {
    if (auto* own = std::get_if<bj::value>(&context_)) return std::move(*own);
    return json::encode(std::get<chat_turn::PersistUserMessageContext>(context_));
}

void UserMessageContext::append_text(std::string& out) const {
    if (const auto* own = std::get_if<bj::value>(&context_))
        json::append_encoded(out, *own);
    else
        json::append_encoded(out, std::get<chat_turn::PersistUserMessageContext>(context_));
}

std::string corvo_json_debug(const UserMessageContext& context) {
    std::string out;
    json::debug_append(out, context.to_json());
    return out;
}

bj::value slim_task_content(bj::value content) {
    auto* object = content.if_object();
    if (!object) return content;
    auto* messages = object->if_contains("messages");
    if (!messages) return content;
    auto list = json::from_value<std::vector<MessageInfo>>(*messages);
    if (!list) {
        CORVO_LOG_ERROR("Try to convert task content to message info error, skip simplify: {}", list.error().message);
        return content;
    }
    for (auto& info : *list) {
        if (info.message_type == MessageInfoType::plan_item && info.plan_item)
            info.plan_item = toolcall::slim_toolcall_result_data(*info.plan_item);
    }
    *messages = json::encode(*list);
    return content;
}

bj::value message_content_json(chat_message::ChatMessageContent content) {
    return std::visit(
        [](auto& c) -> bj::value {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, chat_message::GeneralContent>) {
                bj::array parts;
                parts.reserve(c.parts.size());
                for (auto& p : c.parts) parts.push_back(part_json(p));
                return parts;
            } else if constexpr (std::is_same_v<C, chat_message::ChatContent>) {
                bj::object o;
                o["content"] = std::move(c.content);
                o["reasoning_content"] = c.reasoning_content ? bj::value(std::move(*c.reasoning_content)) : nullptr;
                return o;
            } else {
                return slim_task_content(std::move(c.content));
            }
        },
        content);
}

std::optional<std::int32_t> model_token_limit(std::optional<std::int32_t> prompt_max_tokens,
                                              std::optional<std::int32_t> max_tokens) {
    if (!prompt_max_tokens || !max_tokens) return std::nullopt;
    const std::int64_t sum = std::int64_t{*prompt_max_tokens} + std::int64_t{*max_tokens};
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(sum, low, high));
}

ChatTurnTokenUsage turn_token_usage_payload(const chat_turn::TokenUsageEvent& u, std::optional<std::int32_t> max_tokens) {
    ChatTurnTokenUsage p;
    if (u.prompt_tokens_total && u.completion_tokens_total) {
        p.input = format_token_thousands(*u.prompt_tokens_total);
        p.output = format_token_thousands(*u.completion_tokens_total);
    }
    p.last_turn_total_tokens = u.total_tokens;
    p.max_tokens = max_tokens;
    p.completion_tokens = u.completion_tokens;
    p.prompt_tokens = u.prompt_tokens;
    p.reasoning_tokens = u.reasoning_tokens;
    p.total_tokens = u.total_tokens;
    p.cache_creation_input_tokens = u.cache_creation_input_tokens;
    p.cache_read_input_tokens = u.cache_read_input_tokens;
    p.prompt_tokens_total = u.prompt_tokens_total;
    p.completion_tokens_total = u.completion_tokens_total;
    return p;
}

std::optional<ChatTurnTokenUsage> build_turn_token_usage(const chat_turn::TokenUsageEvent& u,
                                                         std::optional<std::int32_t> max_tokens) {
    if (!u.prompt_tokens_total || !u.completion_tokens_total) return std::nullopt;
    return turn_token_usage_payload(u, max_tokens);
}

std::vector<ExternalDocumentReferenceItem> to_external_document_references(
    const std::vector<context::ExternalDocument>& documents) {
    std::vector<ExternalDocumentReferenceItem> items;
    items.reserve(documents.size());
    for (const auto& doc : documents) {
        ExternalDocumentReferenceItem item;
        item.type = doc.related_doc.type.empty() ? std::string("doc") : doc.related_doc.type;
        item.title = doc.title;
        item.link = doc.url;
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

// The text of `message_content_json(content)`, written without building that value (task content
// still goes through it, for the slimming).
void append_content_text(std::string& out, chat_message::ChatMessageContent& content) {
    if (auto* general = std::get_if<chat_message::GeneralContent>(&content)) {
        out += '[';
        bool first = true;
        for (const auto& part : general->parts) {
            if (!first) out += ',';
            first = false;
            if (const auto* text = std::get_if<TextPart>(&part)) {
                out += R"({"type":"text","text_content":)";
                json::append_quoted(out, *text->text_content);
            } else {
                out += R"({"type":"image","image_id":)";
                json::append_quoted(out, std::get<ImagePart>(part).image_id);
            }
            out += '}';
        }
        out += ']';
    } else if (auto* chat = std::get_if<chat_message::ChatContent>(&content)) {
        out += R"({"content":)";
        json::append_quoted(out, chat->content);
        out += R"(,"reasoning_content":)";
        if (chat->reasoning_content)
            json::append_quoted(out, *chat->reasoning_content);
        else
            out += "null";
        out += '}';
    } else {
        json::append_text(out, slim_task_content(std::move(std::get<chat_message::TaskContent>(content).content)));
    }
}

// The record of a message and its turn, moving out of both.
// Without `with_content` the record's content stays null and the message keeps it.
ChatMessageData record_of(chat_message::ChatMessage& message, std::optional<chat_turn::ChatTurnEntity>& turn,
                          AgentProcessSupport agent_process_support, bool with_content = true) {
    ChatMessageData d;
    d.session_id = std::move(message.session_id);
    d.message_id = std::move(message.message_id);
    d.message_type = message.message_type;
    d.role = message.role;
    d.message_index = message.message_index;
    if (with_content) d.content = message_content_json(std::move(message.content));
    d.reply_to_message_id = std::move(message.reply_to_message_id);
    d.user_message_context = std::move(message.user_message_context);
    d.revertible = message.revertible;
    d.created_at = message.created_at;
    d.agent_type = agent_v3::AgentType::builder;
    d.agent_is_built_in = true;
    d.chat_process_version = "v2";
    d.agent_process_support = agent_process_support;
    if (turn) d.is_worktree = turn->is_worktree;

    if (!turn || message.role == ChatMessageRole::user) return d;

    auto& ctx = turn->context;
    auto& persisted = ctx.persist_user_message_context;
    const auto& model = persisted.model_info;
    d.turn_id = std::move(turn->turn_id);
    d.status = turn->status;
    d.error = std::move(turn->error);
    d.references = std::move(ctx.references);
    d.context_metadata = std::move(ctx.metadata);
    if (ctx.search_reference_data)
        d.search_reference_data = std::move(ctx.search_reference_data);
    else
        d.search_reference_data = std::move(ctx.render_context.search_reference_data);
    d.doc_references = DocsetReferenceData{to_external_document_references(
        ctx.document_contexts ? *ctx.document_contexts : ctx.render_context.document_contexts)};
    d.agent_type = reported_agent_type(turn->agent_type);
    d.agent_id = reported_agent_id(std::move(turn->agent_id));
    d.agent_is_built_in = !is_custom(turn->agent_type);
    d.agent_name = std::move(turn->agent_name);
    d.agent_avatar_id = std::move(turn->agent_avatar_id);
    d.env_name = persisted.ruvo_env_name;
    d.trace_id = std::move(ctx.trace_id);
    d.fee_usage = std::move(ctx.fee_usage);
    d.max_fee_usage = std::move(ctx.max_fee_usage);
    d.notifications = std::move(ctx.notifications);
    if (model.persist_meta && model.persist_meta->smart_selection)
        d.model_smart_selection_meta = ModelSmartSelectionMeta{
            model.config_name, static_cast<ModelSmartSelectionMode>(model.persist_meta->smart_selection->strategy)};
    d.from_append_msg = persisted.is_append_msg;
    d.shallow_memento_type = turn->additional_context.smt;
    if (ctx.token_usage)
        d.token_usage =
            build_turn_token_usage(*ctx.token_usage, model_token_limit(model.prompt_max_tokens, model.max_tokens));
    if (!d.user_message_context) d.user_message_context.emplace(std::move(persisted));
    return d;
}

}  // namespace

ChatMessageData to_chat_message_data(chat_message::ChatMessage message, std::optional<chat_turn::ChatTurnEntity> turn,
                                     AgentProcessSupport agent_process_support) {
    return record_of(message, turn, agent_process_support);
}

void write_messages(bj::object& reply, std::vector<ChatMessageData>&& messages) {
    bj::array list;
    list.reserve(messages.size());
    for (auto& m : messages) {
        bj::value content = std::move(m.content);
        m.content = nullptr;
        std::optional<UserMessageContext> context = std::move(m.user_message_context);
        m.user_message_context.reset();
        bj::value encoded = json::encode(m);
        bj::object& fields = encoded.as_object();
        fields["content"] = std::move(content);
        if (context) fields["user_message_context"] = std::move(*context).take_json();
        list.push_back(std::move(encoded));
    }
    reply["messages"] = std::move(list);
}

void append_messages_text(std::string& out, const std::vector<ChatMessageData>& messages) {
    json::append_encoded(out, messages);
}

void append_messages_text(std::string& out, std::vector<ChatMessageWithTurn> entries,
                          AgentProcessSupport agent_process_support) {
    // Most entries write between one and two kilobytes: growing the text step by step copies it
    // again and again.
    constexpr std::size_t expected_entry_bytes = 2048;
    out.reserve(out.size() + entries.size() * expected_entry_bytes);
    out += '[';
    // Each record is written with a null content, whose place then takes the content's text. No
    // member before it can hold these bytes: a quote inside a text is escaped.
    constexpr std::string_view content_member = R"(,"content":)";
    constexpr std::string_view null_content = R"(,"content":null,"reply_to_message_id":)";
    std::string content;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        auto& e = entries[i];
        const std::size_t start = out.size();
        {
            const ChatMessageData d = record_of(e.message, e.turn, agent_process_support, false);
            json::append_encoded(out, d);
        }
        content.clear();
        append_content_text(content, e.message.content);
        const std::size_t at = out.find(null_content, start) + content_member.size();
        out.replace(at, 4, content);
    }
    out += ']';
}

std::vector<ChatMessageData> to_chat_message_data(std::vector<ChatMessageWithTurn> entries,
                                                  AgentProcessSupport agent_process_support) {
    std::vector<ChatMessageData> out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(record_of(e.message, e.turn, agent_process_support));
    return out;
}

}  // namespace corvo::chat

template <>
void corvo::json::append_encoded<corvo::chat::UserMessageContext>(std::string& out,
                                                                  const corvo::chat::UserMessageContext& v) {
    v.append_text(out);
}
