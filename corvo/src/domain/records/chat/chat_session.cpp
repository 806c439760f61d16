/*
 * Turns stored texts into typed values and a stored row into a ChatSession. The three parsers
 * report an unknown text as an error, and from_row absorbs such failures with defaults, so one bad
 * column does not lose the session. The session type is the exception: from_row copies its text
 * unread, and a caller has to parse it when needed.
 */
#include "domain/records/chat/chat_session.hpp"

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/json/value.hpp>

namespace corvo::chat {

namespace {

// Gives the parsers one form of error: the prefix followed directly by the text, so the prefix
// must bring its own trailing space.
common::ServiceError invalid(std::string_view prefix, std::string_view text) {
    common::ServiceError e;
    e.kind = common::ServiceError::Kind::system;
    e.message = std::string(prefix) + std::string(text);
    e.code = 0;
    return e;
}

// The member whose name equals `text` byte for byte.
template <class E>
std::optional<E> member_named(std::string_view text) {
    // The loop visits every described enumerator and cannot stop early, so the test on `found`
    // keeps the first match.
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
        if (!found && text == std::string_view(D.name)) found = D.value;
    });
    return found;
}

}  // namespace

std::expected<ChatMessageType, common::ServiceError> parse_chat_message_type(std::string_view text) {
    if (auto m = member_named<ChatMessageType>(text)) return *m;
    return std::unexpected(invalid("Invalid chat message type: ", text));
}

std::expected<ChatSessionType, common::ServiceError> parse_chat_session_type(std::string text) {
    if (auto m = member_named<ChatSessionType>(text)) return *m;
    return std::unexpected(invalid("Invalid chat session type: ", text));
}

std::expected<AgentProcessSupport, common::ServiceError> parse_agent_process_support(std::string_view text) {
    // The text is wrapped as a JSON string value and not parsed as JSON, so the column holds v3
    // without quotes.
    boost::json::value as_json(boost::json::string_view(text.data(), text.size()));
    auto decoded = json::from_value<AgentProcessSupport>(as_json);
    if (decoded) return *decoded;
    return std::unexpected(invalid("Invalid agent process support: ", text));
}

// An empty object is readable and gives the default limit of 400, since the one member is
// defaulted; text that cannot be decoded gives nothing.
std::optional<ChatSessionContext> read_chat_session_context(std::string_view text) {
    auto parsed = json::from_text<ChatSessionContext>(text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// The row is taken by value so that its texts can be moved out. `context` and
// `agent_process_support` are not moved, because they are still parsed further down.
ChatSession ChatSession::from_row(dal::model::ChatSession row, std::vector<std::string> project_ids) {
    ChatSession s;
    s.session_id = std::move(row.session_id);
    s.project_id = std::move(row.project_id);
    s.project_ids = std::move(project_ids);
    s.session_type = std::move(row.session_type);
    s.session_title = std::move(row.session_title);
    // The column marks "no worktree" with an empty text; the entity marks it with an absent value.
    if (!row.worktree_id.empty()) s.worktree_id = std::move(row.worktree_id);
    s.created_at = row.created_at;
    s.updated_at = row.updated_at;
    auto context = read_chat_session_context(row.context);
    // a context that cannot be read gives the default limit, as a row without the column does
    s.server_history_cache_limit = context ? context->server_history_cache_limit : default_server_history_cache_limit;
    // The error is dropped here: "v3" gives v3, while an empty text or "v4" gives v2.
    s.agent_process_support = parse_agent_process_support(row.agent_process_support).value_or(AgentProcessSupport::v2);
    return s;
}

}  // namespace corvo::chat
