/*
 * Turns chat messages and their turns into the records a client reads, as JSON values or directly
 * as text. `record_of` fills a `ChatMessageData` that the codec encodes, while the page writer
 * puts out the same members by hand and writes equal contexts once. The two must agree in member
 * order, defaults and fallbacks, so a change to one needs the same change in the other. Pages also
 * convert between entries that own their turns and messages that point into a turn list by index.
 * Most functions move out of their input, so it shouldn't be read afterwards.
 */
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/chat_message_data_page.hpp"
#include "domain/docset/docset_references.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/log.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/toolcall/slim_toolcall.hpp"

#include <limits>
#include <utility>

namespace corvo::chat {

namespace bj = boost::json;

namespace {

bj::value part_json(StandardChatMessagePart& part) {
    return std::visit(
        [](auto& p) -> bj::value {
            using P = std::decay_t<decltype(p)>;
            // The text is copied from behind its pointer, which must not be null, while the image
            // id is moved out. That is why the part isn't const.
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

// The context is held either as a ready JSON value, returned unchanged as a copy, or as the typed
// persisted context, encoded on each call.
bj::value UserMessageContext::to_json() const {
    if (const auto* own = std::get_if<bj::value>(&context_)) return *own;
    return json::encode(std::get<chat_turn::PersistUserMessageContext>(context_));
}

// For a context that is given up: a held JSON value is moved out instead of copied. The typed form
// still has to be encoded.
bj::value UserMessageContext::take_json() && {
    if (auto* own = std::get_if<bj::value>(&context_)) return std::move(*own);
    return json::encode(std::get<chat_turn::PersistUserMessageContext>(context_));
}

// Writes the same content as `to_json`, but straight into `out`, so the typed form needs no JSON
// value in between.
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

// Shortens the tool call results inside a task's messages. Content of another shape comes back as
// it was: not an object, no "messages" member, or messages that don't parse. Slimming is thus best
// effort and doesn't make a message unreadable.
bj::value slim_task_content(bj::value content) {
    auto* object = content.if_object();
    if (!object) return content;
    auto* messages = object->if_contains("messages");
    if (!messages) return content;
    // This parses into a separate list, so the original messages stay intact until the whole list
    // is encoded back over them.
    auto list = json::from_value<std::vector<MessageInfo>>(*messages);
    if (!list) {
        CORVO_LOG_ERROR("Try to convert task content to message info error, skip simplify: {}", list.error().message);
        return content;
    }
    for (auto& info : *list) {
        // Other message kinds, and plan item messages without an item, pass through unslimmed.
        if (info.message_type == MessageInfoType::plan_item && info.plan_item)
            info.plan_item = toolcall::slim_toolcall_result_data(*info.plan_item);
    }
    *messages = json::encode(*list);
    return content;
}

// The shape depends on the content's kind: an array of parts, an object with content and
// reasoning, or the slimmed task value. `append_content_text` writes the same shapes as text and
// must change along with this.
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
                // Missing reasoning is written as null, not left out, so the member is present in
                // every chat content.
                o["reasoning_content"] = c.reasoning_content ? bj::value(std::move(*c.reasoning_content)) : nullptr;
                return o;
            } else {
                return slim_task_content(std::move(c.content));
            }
        },
        content);
}

// The limit is prompt plus completion maximum, known only when both are: 120000 and 8000 give
// 128000, and either one missing gives no limit.
std::optional<std::int32_t> model_token_limit(std::optional<std::int32_t> prompt_max_tokens,
                                              std::optional<std::int32_t> max_tokens) {
    if (!prompt_max_tokens || !max_tokens) return std::nullopt;
    // Adding in 64 bits keeps the sum from overflowing before it is clamped: 2147483000 + 1000 is
    // 2147484000, which becomes 2147483647.
    const std::int64_t sum = std::int64_t{*prompt_max_tokens} + std::int64_t{*max_tokens};
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::clamp(sum, low, high));
}

// Always gives a payload. The formatted `input` and `output` are set only when both running totals
// are known; otherwise they keep their defaults, and the raw counters are copied as they are.
ChatTurnTokenUsage turn_token_usage_payload(const chat_turn::TokenUsageEvent& u, std::optional<std::int32_t> max_tokens) {
    ChatTurnTokenUsage p;
    if (u.prompt_tokens_total && u.completion_tokens_total) {
        p.input = format_token_thousands(*u.prompt_tokens_total);
        p.output = format_token_thousands(*u.completion_tokens_total);
    }
    // The same total fills this member and `total_tokens` below, so the two agree.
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

// The stricter form for stored messages: without both running totals the record has no token usage
// at all, while the live event from `turn_token_usage_payload` would still go out with partial
// numbers.
std::optional<ChatTurnTokenUsage> build_turn_token_usage(const chat_turn::TokenUsageEvent& u,
                                                         std::optional<std::int32_t> max_tokens) {
    if (!u.prompt_tokens_total || !u.completion_tokens_total) return std::nullopt;
    return turn_token_usage_payload(u, max_tokens);
}

std::vector<ExternalDocumentReferenceItem> to_external_document_references(
    const std::vector<context::ExternalDocument>& documents) {
    return docset::build_doc_references(documents);
}

namespace {

// The text of `message_content_json(content)`, written without building that value (task content
// still goes through it, for the slimming).
void append_content_text(std::string& out, chat_message::ChatMessageContent& content) {
    // One text part "hi" gives [{"type":"text","text_content":"hi"}], and no parts give []. Texts
    // and ids go through `append_quoted`, which escapes them; the literals around them are fixed.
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
        // Task content is moved out here, so the message can't be written a second time.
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
    // When skipped, the content stays in the message, where `append_messages_text` picks it up
    // after the record is written.
    if (with_content) d.content = message_content_json(std::move(message.content));
    d.reply_to_message_id = std::move(message.reply_to_message_id);
    d.user_message_context = std::move(message.user_message_context);
    d.revertible = message.revertible;
    d.created_at = message.created_at;
    // These defaults are what user messages and messages without a turn report. An answer with a
    // turn overwrites the agent members further down.
    d.agent_type = agent_v3::AgentType::builder;
    d.agent_is_built_in = true;
    d.chat_process_version = "v2";
    d.agent_process_support = agent_process_support;
    // Set before the early return, so a user message also reports the worktree flag of the turn it
    // started.
    if (turn) d.is_worktree = turn->is_worktree;

    // A user message takes nothing more from its turn: id, status, error, usage and the rest
    // belong to the answer.
    if (!turn || message.role == ChatMessageRole::user) return d;

    auto& ctx = turn->context;
    auto& persisted = ctx.persist_user_message_context;
    // This refers into `persisted`, so that context can't be moved away until the last read of
    // `model`, which is for the token limit.
    const auto& model = persisted.model_info;
    d.turn_id = std::move(turn->turn_id);
    d.status = turn->status;
    d.error = std::move(turn->error);
    d.references = std::move(ctx.references);
    d.context_metadata = std::move(ctx.metadata);
    // The turn's own search data wins, and the render context's copy is the fallback. The document
    // references below choose in the same way.
    if (ctx.search_reference_data)
        d.search_reference_data = std::move(ctx.search_reference_data);
    else
        d.search_reference_data = std::move(ctx.render_context.search_reference_data);
    d.doc_references = DocsetReferenceData{to_external_document_references(
        ctx.document_contexts ? *ctx.document_contexts : ctx.render_context.document_contexts)};
    // Type and id are passed through the reporting functions, but whether the agent is built in is
    // decided from the stored type.
    d.agent_type = reported_agent_type(turn->agent_type);
    d.agent_id = reported_agent_id(std::move(turn->agent_id));
    d.agent_is_built_in = !is_custom(turn->agent_type);
    d.agent_name = std::move(turn->agent_name);
    d.agent_avatar_id = std::move(turn->agent_avatar_id);
    // Copied, not moved: `persisted` may still be moved whole into the record at the end and must
    // keep its environment name.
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
    // Usage can stay unset even when the turn has some, because `build_turn_token_usage` needs
    // both running totals.
    if (ctx.token_usage)
        d.token_usage =
            build_turn_token_usage(*ctx.token_usage, model_token_limit(model.prompt_max_tokens, model.max_tokens));
    // A context stored with the message itself wins; the turn's persisted one only fills the gap.
    // This comes last because it empties `persisted`.
    if (!d.user_message_context) d.user_message_context.emplace(std::move(persisted));
    return d;
}

}  // namespace

// Both arguments are taken by value, so the moves inside `record_of` empty these parameters and
// not an object the caller passed as an lvalue.
ChatMessageData to_chat_message_data(chat_message::ChatMessage message, std::optional<chat_turn::ChatTurnEntity> turn,
                                     AgentProcessSupport agent_process_support) {
    return record_of(message, turn, agent_process_support);
}

void write_messages(bj::object& reply, std::vector<ChatMessageData>&& messages) {
    bj::array list;
    list.reserve(messages.size());
    for (auto& m : messages) {
        // Content and context are lifted out before encoding and put back into the result by move,
        // which spares a deep copy of what may be the largest values of the record.
        bj::value content = std::move(m.content);
        m.content = nullptr;
        std::optional<UserMessageContext> context = std::move(m.user_message_context);
        m.user_message_context.reset();
        bj::value encoded = json::encode(m);
        bj::object& fields = encoded.as_object();
        // Assigning to an existing key keeps its position, so the member order stays that of the
        // encoded record.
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
    // Fifty entries reserve 102400 bytes beyond what `out` already holds. It is an estimate:
    // longer entries still fit, at the cost of further growth.
    out.reserve(out.size() + entries.size() * expected_entry_bytes);
    out += '[';
    // Each record is written with a null content, whose place then takes the content's text. No
    // member before it can hold these bytes: a quote inside a text is escaped.
    constexpr std::string_view content_member = R"(,"content":)";
    // The pattern includes the next member's name, so it depends on `reply_to_message_id`
    // following `content` directly in the record. If that order changes, the search finds nothing.
    constexpr std::string_view null_content = R"(,"content":null,"reply_to_message_id":)";
    std::string content;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        auto& e = entries[i];
        // The search for the content's place starts at this entry and doesn't scan the text of
        // earlier ones again.
        const std::size_t start = out.size();
        {
            // The record moves everything but the content out of the entry, and it is destroyed
            // before the content is built.
            const ChatMessageData d = record_of(e.message, e.turn, agent_process_support, false);
            json::append_encoded(out, d);
        }
        // Clearing keeps the buffer's capacity, so later entries reuse the memory.
        content.clear();
        append_content_text(content, e.message.content);
        // The member prefix is 11 characters long, so a match at 300 puts the value at 311. The 4
        // characters replaced there are the word null.
        const std::size_t at = out.find(null_content, start) + content_member.size();
        out.replace(at, 4, content);
    }
    out += ']';
}

namespace {

// The turn a user message started as its page entry keeps it: everything but the turn's contexts.
// Built in place: a turn is large, and a page holds many.
void set_started_turn(chat_turn::ChatTurnEntity& out, const chat_turn::ChatTurnEntity& turn) {
    out.turn_id = turn.turn_id;
    out.session_id = turn.session_id;
    out.reply_to_message_id = turn.reply_to_message_id;
    out.response_message_id = turn.response_message_id;
    out.agent_id = turn.agent_id;
    out.agent_name = turn.agent_name;
    out.agent_avatar_id = turn.agent_avatar_id;
    out.error = turn.error;
    out.is_worktree = turn.is_worktree;
    out.status = turn.status;
    out.agent_type = turn.agent_type;
}

// An enumerator's text as the record writer writes it, made once for each value a page meets.
template <class E>
class EnumTexts {
public:
    // Looks through the values met so far and encodes a new one once. The returned reference holds
    // only until the next call, which may grow the vector and move the strings, so append it at
    // once.
    const std::string& operator()(E value) {
        for (const auto& [known, text] : known_)
            if (known == value) return text;
        std::string text;
        json::append_encoded(text, value);
        return known_.emplace_back(value, std::move(text)).second;
    }

private:
    std::vector<std::pair<E, std::string>> known_;
};

// One set of caches serves a whole page, with a separate cache for each enum type.
struct PageTexts {
    EnumTexts<chat_turn::ChatTurnStatus> status;
    EnumTexts<ChatMessageType> type;
    EnumTexts<ChatMessageRole> role;
    EnumTexts<agent_v3::AgentType> agent_type;
    EnumTexts<AgentProcessSupport> support;
};

// A member's value written as the record's member of that name is: a value of another type is
// first made into the member's type.
template <auto Member, class V>
void append_as(std::string& out, const V& value) {
    using M = std::remove_cvref_t<decltype(std::declval<ChatMessageData&>().*Member)>;
    // Naming `M` explicitly makes the value convert to the member's type first, so the encoder
    // chosen is the one the record itself would use. A value that already has that type is bound
    // without a copy.
    json::append_encoded<M>(out, value);
}

using namespace std::string_view_literals;

// The members of an answer's entry that its turn's context alone gives, each run of them as it
// stands in the entry.
void append_references_to_documents(std::string& out, const chat_turn::ChatTurnContext& ctx) {
    // The run begins with a comma because other members stand before it in the entry. Its order
    // and fallbacks must match those in `record_of`.
    out += R"(,"references":)"sv;
    json::append_encoded(out, ctx.references);
    out += R"(,"context_metadata":)"sv;
    append_as<&ChatMessageData::context_metadata>(out, ctx.metadata);
    out += R"(,"search_reference_data":)"sv;
    append_as<&ChatMessageData::search_reference_data>(
        out, ctx.search_reference_data ? ctx.search_reference_data : ctx.render_context.search_reference_data);
    out += R"(,"doc_references":)"sv;
    json::append_encoded(out, DocsetReferenceData{to_external_document_references(
                                  ctx.document_contexts ? *ctx.document_contexts : ctx.render_context.document_contexts)});
}

// Kept apart from the run before it because agent members, which come from the turn and not its
// context, stand between the two.
void append_environment_and_trace(std::string& out, const chat_turn::ChatTurnContext& ctx) {
    out += R"(,"env_name":)"sv;
    append_as<&ChatMessageData::env_name>(out, ctx.persist_user_message_context.ruvo_env_name);
    out += R"(,"trace_id":)"sv;
    append_as<&ChatMessageData::trace_id>(out, ctx.trace_id);
}

// The run stops at `from_append_msg`, since the next member, `shallow_memento_type`, is read from
// the turn and can differ between turns with equal contexts.
void append_fees_to_append_flag(std::string& out, const chat_turn::ChatTurnContext& ctx) {
    const auto& persisted = ctx.persist_user_message_context;
    const auto& model = persisted.model_info;
    out += R"(,"fee_usage":)"sv;
    append_as<&ChatMessageData::fee_usage>(out, ctx.fee_usage);
    out += R"(,"max_fee_usage":)"sv;
    append_as<&ChatMessageData::max_fee_usage>(out, ctx.max_fee_usage);
    out += R"(,"notifications":)"sv;
    append_as<&ChatMessageData::notifications>(out, ctx.notifications);
    out += R"(,"model_smart_selection_meta":)"sv;
    if (model.persist_meta && model.persist_meta->smart_selection)
        json::append_encoded(out, ModelSmartSelectionMeta{model.config_name,
                                                          static_cast<ModelSmartSelectionMode>(
                                                              model.persist_meta->smart_selection->strategy)});
    else
        out += "null"sv;
    out += R"(,"from_append_msg":)"sv;
    append_as<&ChatMessageData::from_append_msg>(out, persisted.is_append_msg);
}

// Writes just the value; the caller has already written the member's name. The null covers a turn
// without usage, and `build_turn_token_usage` may also give none.
void append_token_usage(std::string& out, const chat_turn::ChatTurnContext& ctx) {
    const auto& model = ctx.persist_user_message_context.model_info;
    if (ctx.token_usage)
        append_as<&ChatMessageData::token_usage>(
            out, build_turn_token_usage(*ctx.token_usage, model_token_limit(model.prompt_max_tokens, model.max_tokens)));
    else
        out += "null"sv;
}

// The context parts of the entries whose turns hold one context, written once a page.
struct ContextTexts {
    std::string references_to_documents, environment_and_trace, fees_to_append_flag, token_usage;
    std::optional<std::string> persisted_user_context;  // made when an entry needs it

    // The four runs are made at once because every sharing entry needs them. The persisted user
    // context waits, since a message with its own context doesn't use it.
    explicit ContextTexts(const chat_turn::ChatTurnContext& ctx) {
        append_references_to_documents(references_to_documents, ctx);
        append_environment_and_trace(environment_and_trace, ctx);
        append_fees_to_append_flag(fees_to_append_flag, ctx);
        append_token_usage(token_usage, ctx);
    }
    // The first call fixes the text and later calls ignore `ctx`, so pass only contexts equal to
    // the one this object was built from.
    const std::string& persisted(const chat_turn::ChatTurnContext& ctx) {
        if (!persisted_user_context) {
            persisted_user_context.emplace();
            json::append_encoded(*persisted_user_context, ctx.persist_user_message_context);
        }
        return *persisted_user_context;
    }
};

// One entry's record text, member by member in the record's order, from the message and the turn
// it started (a user message) or answers. `shared`, when given, holds the context parts of the
// answered turn's context.
void append_entry_text(std::string& out, chat_message::ChatMessage& m, const chat_turn::ChatTurnEntity* turn,
                       AgentProcessSupport agent_process_support, PageTexts& texts, ContextTexts* shared) {
    // A user message counts as unanswered even when it has a turn. This one pointer repeats the
    // early return of `record_of` and decides which members are null.
    const chat_turn::ChatTurnEntity* answered = m.role == ChatMessageRole::user ? nullptr : turn;
    out += R"({"session_id":)"sv;
    json::append_quoted(out, m.session_id);
    out += R"(,"message_id":)"sv;
    json::append_quoted(out, m.message_id);
    out += R"(,"turn_id":)"sv;
    if (answered)
        json::append_quoted(out, answered->turn_id);
    else
        out += "null"sv;
    out += R"(,"status":)"sv;
    out += answered ? texts.status(answered->status) : std::string_view("null");
    out += R"(,"message_type":)"sv;
    out += texts.type(m.message_type);
    out += R"(,"role":)"sv;
    out += texts.role(m.role);
    out += R"(,"message_index":)"sv;
    json::append_encoded(out, m.message_index);
    out += R"(,"content":)"sv;
    append_content_text(out, m.content);
    out += R"(,"reply_to_message_id":)"sv;
    json::append_encoded(out, m.reply_to_message_id);
    out += R"(,"user_message_context":)"sv;
    // The order of choice is that of `record_of`: the message's own context, then the answered
    // turn's, then null. The shared text is just a quicker source for the second.
    if (m.user_message_context)
        json::append_text(out, *m.user_message_context);
    else if (answered && shared)
        out += shared->persisted(answered->context);
    else if (answered)
        json::append_encoded(out, answered->context.persist_user_message_context);
    else
        out += "null"sv;
    // Everything an answer's turn would supply is written here as constants. They must equal what
    // `record_of` leaves in place when it returns early, such as the builder agent type and the
    // null ids.
    if (!answered) {
        out += R"(,"error":null,"revertible":)"sv;
        json::append_encoded(out, m.revertible);
        out += R"(,"references":null,"context_metadata":null,"search_reference_data":null,"doc_references":null,)"
               R"("agent_type":)"sv;
        out += texts.agent_type(agent_v3::AgentType::builder);
        out += R"(,"agent_id":null,"agent_is_built_in":true,"agent_name":null,"agent_avatar_id":null,"env_name":null,)"
               R"("trace_id":null,"created_at":)"sv;
        json::append_encoded(out, m.created_at);
        out += R"(,"fee_usage":null,"max_fee_usage":null,"notifications":null,"model_smart_selection_meta":null,)"
               R"("from_append_msg":null,"shallow_memento_type":null,"timing_events":null,"request_client":null,)"
               R"("chat_process_version":"v2","token_usage":null,"pylox_abtest":null,"agent_process_support":)"sv;
        out += texts.support(agent_process_support);
        out += R"(,"is_worktree":)"sv;
        // The turn is still used here for a user message: its flag gives true or false, and no
        // turn at all gives null.
        out += turn ? (turn->is_worktree ? "true" : "false") : "null";
        out += '}';
        return;
    }
    const auto& ctx = answered->context;
    out += R"(,"error":)"sv;
    append_as<&ChatMessageData::error>(out, answered->error);
    out += R"(,"revertible":)"sv;
    json::append_encoded(out, m.revertible);
    // Both ways give the same text for equal contexts, so sharing changes the cost and not the
    // output.
    if (shared)
        out += shared->references_to_documents;
    else
        append_references_to_documents(out, ctx);
    out += R"(,"agent_type":)"sv;
    out += texts.agent_type(reported_agent_type(answered->agent_type));
    out += R"(,"agent_id":)"sv;
    json::append_quoted(out, reported_agent_id(answered->agent_id));
    out += R"(,"agent_is_built_in":)"sv;
    // Decided from the stored type, as in `record_of`, and not from the reported type written
    // above.
    json::append_encoded(out, !is_custom(answered->agent_type));
    out += R"(,"agent_name":)"sv;
    json::append_quoted(out, answered->agent_name);
    out += R"(,"agent_avatar_id":)"sv;
    append_as<&ChatMessageData::agent_avatar_id>(out, answered->agent_avatar_id);
    if (shared)
        out += shared->environment_and_trace;
    else
        append_environment_and_trace(out, ctx);
    out += R"(,"created_at":)"sv;
    json::append_encoded(out, m.created_at);
    if (shared)
        out += shared->fees_to_append_flag;
    else
        append_fees_to_append_flag(out, ctx);
    out += R"(,"shallow_memento_type":)"sv;
    append_as<&ChatMessageData::shallow_memento_type>(out, answered->additional_context.smt);
    // No turn or message fills these null members, so they are constants, in step with
    // `record_of`, which leaves them unset too.
    out += R"(,"timing_events":null,"request_client":null,"chat_process_version":"v2","token_usage":)"sv;
    if (shared)
        out += shared->token_usage;
    else
        append_token_usage(out, ctx);
    out += R"(,"pylox_abtest":null,"agent_process_support":)"sv;
    out += texts.support(agent_process_support);
    out += R"(,"is_worktree":)"sv;
    json::append_encoded(out, answered->is_worktree);
    out += '}';
}

}  // namespace

ChatMessagePage to_message_page(ChatMessagePageParts parts) {
    constexpr std::size_t no_turn = ChatMessagePageParts::no_turn;
    auto& turns = parts.turns;
    // The answers take their turns whole, the last of them by move.
    std::vector<std::size_t> whole_uses(turns.size(), 0);
    // Counts how many answers will take each turn whole; user messages don't count, because they
    // get a reduced copy. A turn with one user message and two answers counts 2: the first answer
    // copies it (2 to 1) and the second moves it (1 to 0).
    for (std::size_t k = 0; k < parts.messages.size(); ++k)
        if (parts.turn_of[k] != no_turn && parts.messages[k].role != ChatMessageRole::user) ++whole_uses[parts.turn_of[k]];
    ChatMessagePage out;
    out.next_page_token = std::move(parts.next_page_token);
    out.messages.reserve(parts.messages.size());
    std::vector<std::size_t> taker;  // by entry: the turn it takes whole, if any
    taker.reserve(parts.messages.size());
    for (std::size_t k = 0; k < parts.messages.size(); ++k) {
        const std::size_t t = parts.turn_of[k];
        auto& entry = out.messages.emplace_back(ChatMessageWithTurn{std::move(parts.messages[k]), std::nullopt});
        if (t != no_turn && entry.message.role == ChatMessageRole::user) {
            // This has to happen before the second loop, which moves turns out. Copying a user
            // message's part any later could read an emptied turn.
            if (turns[t]) set_started_turn(entry.turn.emplace(), *turns[t]);
            taker.push_back(no_turn);
        } else {
            taker.push_back(t);
        }
    }
    for (std::size_t e = 0; e < out.messages.size(); ++e) {
        const std::size_t t = taker[e];
        // An entry whose turn place is empty keeps no turn.
        if (t == no_turn || !turns[t]) continue;
        // At zero no later entry needs the turn, so it can be given away. A count that was too low
        // would leave a later answer with a moved-from turn.
        if (--whole_uses[t] == 0)
            out.messages[e].turn = std::move(turns[t]);
        else
            out.messages[e].turn = turns[t];
    }
    return out;
}

// The way back from `to_message_page`. Each entry's turn gets a place of its own, so answers that
// shared a turn come back with separate ones. `turn_context_source` isn't filled, so when such
// parts have turns, `append_page_messages_text` writes each context directly.
ChatMessagePageParts to_message_page_parts(ChatMessagePage page) {
    ChatMessagePageParts parts;
    parts.next_page_token = std::move(page.next_page_token);
    parts.messages.reserve(page.messages.size());
    parts.turn_of.reserve(page.messages.size());
    for (auto& e : page.messages) {
        parts.messages.push_back(std::move(e.message));
        if (e.turn) {
            // The index is taken before the push, when the list's size is still the place the turn
            // is about to get.
            parts.turn_of.push_back(parts.turns.size());
            parts.turns.push_back(std::move(e.turn));
        } else {
            parts.turn_of.push_back(ChatMessagePageParts::no_turn);
        }
    }
    return parts;
}

void append_page_messages_text(std::string& out, ChatMessagePageParts&& parts, AgentProcessSupport agent_process_support) {
    constexpr std::size_t expected_entry_bytes = 2048;
    out.reserve(out.size() + parts.messages.size() * expected_entry_bytes);
    PageTexts texts;
    // By source place: the context parts of the turns whose contexts are equal, once two
    // answers share them.
    const auto& source = parts.turn_context_source;
    // Sharing needs one source place for each turn. With any other size it is switched off, and
    // both helper vectors below stay empty.
    const bool sources_known = source.size() == parts.turns.size();
    std::vector<std::size_t> answers_of(sources_known ? parts.turns.size() : 0, 0);
    if (sources_known)
        for (std::size_t k = 0; k < parts.messages.size(); ++k) {
            const std::size_t t = parts.turn_of[k];
            // Counting by source place adds up answers of different turns with equal contexts. For
            // sources 0, 0, 2 and one answer to each turn, the counts are 2, 0, 1: the first two
            // share their texts and the third is written directly.
            if (t != ChatMessagePageParts::no_turn && parts.messages[k].role != ChatMessageRole::user)
                ++answers_of[source[t]];
        }
    std::vector<std::optional<ContextTexts>> shared(answers_of.size());
    out += '[';
    for (std::size_t k = 0; k < parts.messages.size(); ++k) {
        if (k) out += ',';
        const std::size_t t = parts.turn_of[k];
        // The pointer is null both for a message without a turn and for a turn place that holds
        // none.
        const chat_turn::ChatTurnEntity* turn =
            t != ChatMessagePageParts::no_turn && parts.turns[t] ? &*parts.turns[t] : nullptr;
        ContextTexts* context_texts = nullptr;
        // The order of these tests matters: a non-null `turn` shows that `t` is a real index, and
        // `sources_known` that `source` may be read with it. A single answer isn't worth storing
        // texts for.
        if (turn && sources_known && parts.messages[k].role != ChatMessageRole::user && answers_of[source[t]] > 1) {
            auto& held = shared[source[t]];
            // The first sharing answer builds the texts from its own context, and later ones with
            // the same source reuse them.
            if (!held) held.emplace(turn->context);
            context_texts = &*held;
        }
        append_entry_text(out, parts.messages[k], turn, agent_process_support, texts, context_texts);
    }
    out += ']';
}

// The records keep the entries' order, and each entry is emptied into its record, content
// included.
std::vector<ChatMessageData> to_chat_message_data(std::vector<ChatMessageWithTurn> entries,
                                                  AgentProcessSupport agent_process_support) {
    std::vector<ChatMessageData> out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(record_of(e.message, e.turn, agent_process_support));
    return out;
}

}  // namespace corvo::chat

// Records encoded as text reach a message's context through this specialization, so a typed
// context is written by `append_text` without first becoming a JSON value.
template <>
void corvo::json::append_encoded<corvo::chat::UserMessageContext>(std::string& out,
                                                                  const corvo::chat::UserMessageContext& v) {
    v.append_text(out);
}
