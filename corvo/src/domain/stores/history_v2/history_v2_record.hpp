#pragma once
// The local form of a model-level history item (one row of history_v2, with its message set and
// summary state already read), and its bridge from the agent server's history records.

#include "domain/records/adapter/server_history.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

// Summary state of a history prefix; the two optional counts and the text are left out when absent.
struct AccumulatedSummary {
    std::string summary;
    std::optional<std::string> system_reminder_session_initialized;
    std::optional<std::uint64_t> summarized_token_usage;
    std::optional<std::uint64_t> summary_content_token_usage;
    bool accumulated_summary_used = false;
    friend bool operator==(const AccumulatedSummary&, const AccumulatedSummary&) = default;
};
CORVO_JSON_RECORD(AccumulatedSummary, (),
                  (summary, system_reminder_session_initialized, summarized_token_usage, summary_content_token_usage,
                   accumulated_summary_used))
// Every member has its default: a missing key, or a short positional form, takes it.
inline constexpr std::string_view accumulated_summary_defaulted[] = {
    "summary", "system_reminder_session_initialized", "summarized_token_usage", "summary_content_token_usage",
    "accumulated_summary_used"};
constexpr json::RecordOptions corvo_json_options(const AccumulatedSummary*) {
    return {.defaulted = accumulated_summary_defaulted};
}

// The user's original request and the rules that came with it, kept past a summary.
struct ImportantUserMessagePromptSection {
    std::string original_user_input;
    std::optional<std::string> must_keep_rules;
    std::optional<std::string> response_rules;
    std::optional<std::string> parent_agent_instruction;
    friend bool operator==(const ImportantUserMessagePromptSection&, const ImportantUserMessagePromptSection&) = default;
};
CORVO_JSON_RECORD(ImportantUserMessagePromptSection, (),
                  (original_user_input, must_keep_rules, response_rules, parent_agent_instruction))
inline constexpr std::string_view important_section_defaulted[] = {"original_user_input", "must_keep_rules",
                                                                   "response_rules", "parent_agent_instruction"};
constexpr json::RecordOptions corvo_json_options(const ImportantUserMessagePromptSection*) {
    return {.null_for_absent = true, .defaulted = important_section_defaulted};
}

// The message set of one history item, stored as JSON text.
struct HistoryV2Messages {
    std::vector<LLMRawChatMessage> raw_messages;
    std::optional<ImportantUserMessagePromptSection> important_user_message_prompt_section;
    std::optional<std::string> bottom_line_tool_call_summary;
    std::optional<HistoryV2MessagesMode> mode;
    friend bool operator==(const HistoryV2Messages&, const HistoryV2Messages&) = default;
};
CORVO_JSON_RECORD(HistoryV2Messages, (),
                  (raw_messages, important_user_message_prompt_section, bottom_line_tool_call_summary, mode))
inline constexpr std::string_view history_messages_defaulted[] = {
    "raw_messages", "important_user_message_prompt_section", "bottom_line_tool_call_summary", "mode"};
constexpr json::RecordOptions corvo_json_options(const HistoryV2Messages*) {
    return {.null_for_absent = true, .defaulted = history_messages_defaulted};
}

// The message set without its raw messages, read from the same stored text.
struct HistoryV2MessageFields {
    std::optional<ImportantUserMessagePromptSection> important_user_message_prompt_section;
    std::optional<std::string> bottom_line_tool_call_summary;
    std::optional<HistoryV2MessagesMode> mode;
};
CORVO_JSON_RECORD(HistoryV2MessageFields, (),
                  (important_user_message_prompt_section, bottom_line_tool_call_summary, mode))
inline constexpr std::string_view history_message_fields_defaulted[] = {
    "important_user_message_prompt_section", "bottom_line_tool_call_summary", "mode"};
constexpr json::RecordOptions corvo_json_options(const HistoryV2MessageFields*) {
    return {.null_for_absent = true, .defaulted = history_message_fields_defaulted};
}

// One saved step of an agent run: one row of `history_v2` with its JSON columns read.
struct HistoryV2Entity {
    std::string history_v2_id;
    std::string session_id;
    std::string message_id;
    HistoryV2Messages messages;
    std::int64_t token_usage = 0;
    std::optional<std::uint32_t> compress_token_usage;
    std::optional<AccumulatedSummary> accumulated_summary;
    std::optional<std::string> summary;
    bool summarized_above = false;
    std::optional<bool> micro_compacted;
    std::optional<std::string> micro_compact_strategy;
    std::string content_source;
    std::optional<std::string> agent_run_id;
    std::optional<agent_v3::AgentType> agent_type;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t deleted_at = 0;
    friend bool operator==(const HistoryV2Entity&, const HistoryV2Entity&) = default;
};
using HistoryV2Record = HistoryV2Entity;

// The message set stored as `text`; the empty set when the text does not read as a whole.
HistoryV2Messages read_history_v2_messages(std::string_view text);

// The local record of a server history item that belongs to the chat message `message_id`.
HistoryV2Record history_record_from_server(adapter::ServerHistory server, std::string message_id);

// Folds a later part of the same item into `target`; an update of another session is dropped.
void merge_history_record(HistoryV2Record& target, HistoryV2Record update);

}  // namespace corvo::history_v2

CORVO_JSON_RECORD_EXTERN(corvo::history_v2::AccumulatedSummary);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::ImportantUserMessagePromptSection);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::HistoryV2Messages);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::HistoryV2MessageFields);
