#pragma once
// A chat turn between its record and its row of `chat_turn`.

#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::chat_turn {

using ChatTurnRow = dal::model::ChatTurn;

// The row to insert: `id` and `deleted_at` are left to the database, both times are now.
ChatTurnRow into_new_row(const ChatTurnEntity& turn);
// An unreadable context document gives its default and a warning; only an unknown status text
// fails, with "Invalid chat turn status: <text>".
std::expected<ChatTurnEntity, std::string> from_row(const ChatTurnRow& row);
// The same, taking the row's texts instead of copying them.
std::expected<ChatTurnEntity, std::string> from_row(ChatTurnRow&& row);

// The contexts of turns already converted, by their stored text, for rows read together: the
// turns of a session often carry one context (a migrated history gives every turn the same),
// which is then read once and copied. The turns stay where they were placed while it is used.
// The last additional context and agent type read are kept the same way, by their texts.
class ContextMemo {
public:
    const ChatTurnContext* find(std::string_view text) const;
    // The text of the context the last conversion read (none when it found it here or failed);
    // `placed` then names the turn that holds it.
    void read(std::optional<std::string> text) { last_read_ = std::move(text); }
    void placed(const ChatTurnEntity& turn);
    // The same, for a turn at a place of a listing: a later turn whose context is found here then
    // names that place as its context's source.
    void placed(const ChatTurnEntity& turn, std::size_t place);
    std::optional<std::size_t> place_of(const ChatTurnContext* known) const;

    const ChatTurnAdditionalContext* find_additional(std::string_view text) const {
        return additional_ && additional_->first == text ? &additional_->second : nullptr;
    }
    void read_additional(std::string_view text, const ChatTurnAdditionalContext& value) {
        additional_.emplace(std::string(text), value);
    }
    const agent_v3::AgentType* find_agent_type(std::string_view text) const {
        return agent_type_ && agent_type_->first == text ? &agent_type_->second : nullptr;
    }
    void read_agent_type(std::string_view text, agent_v3::AgentType value) { agent_type_.emplace(std::string(text), value); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, const ChatTurnContext*, Hash, std::equal_to<>> by_text_;
    std::optional<std::string> last_read_;
    // The entry found or placed last: rows in a row mostly repeat it, and comparing costs less
    // than hashing the text.
    std::pair<std::string_view, const ChatTurnContext*> last_{};
    std::optional<std::pair<std::string, ChatTurnAdditionalContext>> additional_;
    std::optional<std::pair<std::string, agent_v3::AgentType>> agent_type_;
    std::vector<std::pair<const ChatTurnContext*, std::size_t>> places_;
};
// `from_row` with the contexts of the turns converted before at hand; the turn is the one
// `from_row` gives.
std::expected<ChatTurnEntity, std::string> from_row(ChatTurnRow&& row, ContextMemo& memo);

std::string error_message_text(const protocol::ErrorResponse& error);

}  // namespace corvo::chat_turn
