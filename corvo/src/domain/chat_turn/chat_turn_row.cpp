/*
 * Turns a chat turn record into the row stored for it and back again, with status and agent type
 * as plain text and both contexts and the error as JSON text. Writing goes through `into_new_row`;
 * reading goes through `turn_of_row`, which the `from_row` overloads share. When rows are read
 * together, a `ContextMemo` lets a repeated context be copied from an earlier turn instead of
 * parsed again. That needs a fixed order for each row: `from_row` with the memo, then `placed`
 * once the turn has its lasting address, then the next row.
 */
#include "domain/chat_turn/chat_turn_row.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::chat_turn {

namespace {

// The stored error of a turn: only `message` is required.
struct StoredError {
    std::optional<std::int32_t> code;
    std::string message;
    std::optional<boost::json::value> data;
};
CORVO_JSON_RECORD(StoredError, (), (code, message, data))

}  // namespace

std::string_view status_text(ChatTurnStatus status) {
    switch (status) {
        case ChatTurnStatus::in_progress: return "in_progress";
        case ChatTurnStatus::completed: return "completed";
        case ChatTurnStatus::failed: return "failed";
        case ChatTurnStatus::canceled: return "canceled";
        case ChatTurnStatus::paused: return "paused";
        case ChatTurnStatus::queuing: return "queuing";
    }
    // Reached only by a value outside the six enumerators, since each case above returns.
    return "in_progress";
}

// Inverts `status_text` by trying each status in turn, with an exact match, so "Completed" gives
// nothing. A new status has to join this list as well as the switch, or rows written with it will
// not read back.
std::optional<ChatTurnStatus> parse_status(std::string_view text) {
    for (auto s : {ChatTurnStatus::in_progress, ChatTurnStatus::completed, ChatTurnStatus::failed,
                   ChatTurnStatus::canceled, ChatTurnStatus::paused, ChatTurnStatus::queuing})
        if (status_text(s) == text) return s;
    return std::nullopt;
}

ChatTurnEntity ChatTurnEntity::make(std::string session_id, std::string reply_to_message_id,
                                    std::string response_message_id, std::optional<ChatTurnStatus> status,
                                    ChatTurnContext context, agent_v3::AgentType agent_type,
                                    ChatTurnAdditionalContext additional_context,
                                    std::optional<protocol::ErrorResponse> error, const agent::Agent* agent,
                                    bool is_worktree) {
    ChatTurnEntity turn;
    turn.context = std::move(context);
    turn.turn_id = user_configuration::new_object_id();
    turn.session_id = std::move(session_id);
    turn.reply_to_message_id = std::move(reply_to_message_id);
    turn.response_message_id = std::move(response_message_id);
    // Without an agent the three agent fields keep their defaults. With one, they are a snapshot:
    // later changes to the agent do not reach the turn.
    if (agent) {
        turn.agent_id = agent->agent_id;
        turn.agent_name = agent->name;
        turn.agent_avatar_id = agent->avatar_id;
    }
    turn.error = std::move(error);
    turn.additional_context = std::move(additional_context);
    turn.is_worktree = is_worktree;
    turn.status = status.value_or(ChatTurnStatus::in_progress);
    turn.agent_type = agent_type;
    return turn;
}

std::string error_message_text(const protocol::ErrorResponse& error) { return json::to_json_text(error); }

ChatTurnRow into_new_row(const ChatTurnEntity& turn) {
    std::string context = json::to_json_text(turn.context);
    std::string additional = json::to_json_text(turn.additional_context);
    CORVO_LOG_INFO("addition context to string {}", additional);
    ChatTurnRow row;
    row.session_id = turn.session_id;
    row.turn_id = turn.turn_id;
    // `as_string` throws unless the agent type encodes to a JSON string. The temporary lives until
    // the assignment ends, so the pointer is still valid while it is copied.
    row.agent_type = json::encode(turn.agent_type).as_string().c_str();
    row.reply_to_message_id = turn.reply_to_message_id;
    row.response_message_id = turn.response_message_id;
    row.turn_status = std::string(status_text(turn.status));
    // Empty text stands for no error; `turn_of_row` skips parsing on it.
    row.error_message = turn.error ? error_message_text(*turn.error) : std::string();
    row.context = std::move(context);
    row.agent_id = turn.agent_id;
    row.agent_name = turn.agent_name;
    row.agent_avatar_id = turn.agent_avatar_id;
    row.additional_context = std::move(additional);
    row.created_at = util::unix_seconds_now();
    row.updated_at = util::unix_seconds_now();
    row.is_worktree = turn.is_worktree;
    return row;
}

namespace {

// `Row` is a ChatTurnRow, taken or copied from as it comes.
template <class Row>
std::expected<ChatTurnEntity, std::string> turn_of_row(Row&& row, ContextMemo* memo = nullptr) {
    ChatTurnEntity turn;
    // A hit points into a turn placed earlier, so it is copied, never moved from.
    if (const ChatTurnContext* known = memo ? memo->find(row.context) : nullptr) {
        turn.context = *known;
    } else if (auto context = json::from_text_pooled<ChatTurnContext>(row.context)) {
        // Noted only after a successful parse, so unreadable text never enters the memo and is
        // parsed, and warned about, at each row.
        if (memo) memo->read(row.context);
        turn.context = std::move(*context);
    } else {
        CORVO_LOG_WARN("Invalid context: {}", context.error().message);
    }
    if (const ChatTurnAdditionalContext* known = memo ? memo->find_additional(row.additional_context) : nullptr) {
        turn.additional_context = *known;
    } else if (auto additional = json::from_text<ChatTurnAdditionalContext>(row.additional_context)) {
        // The memo takes its own copy before the next line moves the value away; unlike the main
        // context, it needs no `placed` call.
        if (memo) memo->read_additional(row.additional_context, *additional);
        turn.additional_context = std::move(*additional);
    } else {
        CORVO_LOG_WARN("Invalid additional context: {}", additional.error().message);
    }
    auto status = parse_status(row.turn_status);
    if (!status) return std::unexpected("Invalid chat turn status: " + row.turn_status);
    turn.status = *status;
    if (!row.error_message.empty()) {
        // A stored error that cannot be read leaves the turn readable, without its error.
        if (auto error = json::from_text<StoredError>(row.error_message)) {
            // A stored error without a code reads back with code 0.
            turn.error = protocol::ErrorResponse{error->code.value_or(0), std::move(error->message),
                                                 std::move(error->data)};
        } else {
            CORVO_LOG_WARN("Invalid error message: {}", error.error().message);
        }
    }
    if (const agent_v3::AgentType* known = memo ? memo->find_agent_type(row.agent_type) : nullptr) {
        turn.agent_type = *known;
    } else {
        auto agent_type = json::from_value<agent_v3::AgentType>(boost::json::value(row.agent_type));
        // An unknown agent type becomes `builder` rather than failing the row, and that fallback
        // is remembered for the text too.
        turn.agent_type = agent_type ? *agent_type : agent_v3::AgentType::builder;
        if (memo) memo->read_agent_type(row.agent_type, turn.agent_type);
    }
    // Each forward moves out only the member it names, so using `row` again below is sound; a
    // const row is copied instead.
    turn.turn_id = std::forward<Row>(row).turn_id;
    turn.session_id = std::forward<Row>(row).session_id;
    turn.reply_to_message_id = std::forward<Row>(row).reply_to_message_id;
    turn.response_message_id = std::forward<Row>(row).response_message_id;
    turn.agent_id = std::forward<Row>(row).agent_id;
    turn.agent_name = std::forward<Row>(row).agent_name;
    turn.agent_avatar_id = std::forward<Row>(row).agent_avatar_id;
    turn.is_worktree = row.is_worktree;
    return turn;
}

}  // namespace

std::expected<ChatTurnEntity, std::string> from_row(const ChatTurnRow& row) { return turn_of_row(row); }

std::expected<ChatTurnEntity, std::string> from_row(ChatTurnRow&& row) { return turn_of_row(std::move(row)); }

std::expected<ChatTurnEntity, std::string> from_row(ChatTurnRow&& row, ContextMemo& memo) {
    memo.read(std::nullopt);
    auto turn = turn_of_row(std::move(row), &memo);
    // The status is checked after the context is parsed, so a failed row can leave its text
    // pending. Dropping it keeps the next `placed` from tying that text to another turn.
    if (!turn) memo.read(std::nullopt);
    return turn;
}

const ChatTurnContext* ContextMemo::find(std::string_view text) const {
    // The view in `last_` refers to a key of `by_text_`, which stays put when the map rehashes.
    if (last_.second && last_.first == text) return last_.second;
    auto found = by_text_.find(text);
    return found == by_text_.end() ? nullptr : found->second;
}

void ContextMemo::placed(const ChatTurnEntity& turn, std::size_t place) {
    // Must run before the other `placed`, which clears `last_read_`. Only a newly parsed context
    // gets a place: for contexts A, A, B at places 0, 1, 2, the entries are 0 and 2, and the
    // second A resolves to 0.
    if (last_read_) places_.emplace_back(&turn.context, place);
    placed(turn);
}

std::optional<std::size_t> ContextMemo::place_of(const ChatTurnContext* known) const {
    // Compares addresses, not contents, so `known` has to be a pointer obtained from `find`. Going
    // from the newest entry answers a run of rows sharing the latest context at the first step.
    for (auto it = places_.rbegin(); it != places_.rend(); ++it)
        if (it->first == known) return it->second;
    return std::nullopt;
}

void ContextMemo::placed(const ChatTurnEntity& turn) {
    if (last_read_) {
        // Stores the address of the turn's context, so moving or destroying that turn would leave
        // the memo dangling.
        auto [at, made] = by_text_.try_emplace(std::move(*last_read_), &turn.context);
        last_ = {at->first, at->second};
    }
    // Clearing the text makes a further `placed` without a new read do nothing.
    last_read_.reset();
}

}  // namespace corvo::chat_turn
