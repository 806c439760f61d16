#pragma once
// The building blocks of saving a turn and of loading history within a token budget: the Raw-form
// normalisation of a new turn, the new record, the reserve for the provider's cached context, the
// summarized checkpoint and the summary text of the records before it.

#include "domain/stores/history_v2/history_v2_entity.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

// A lone assistant "finish" / "response_to_user" call written as JSON text, or an [assistant call,
// user result] pair, rewritten into native tool calls; any other list is returned as it is.
std::vector<LLMRawChatMessage> normalize_raw_messages(const std::vector<LLMRawChatMessage>& messages);

struct NewHistoryRecord {
    std::string session_id;
    std::string message_id;
    std::vector<LLMRawChatMessage> messages;  // normalised
    std::int64_t token_usage = 0;             // of the messages as passed in
    std::optional<ImportantUserMessagePromptSection> important_section;
    std::optional<std::string> bottom_line_tool_call_summary;
    std::optional<agent_v3::AgentType> agent_type;
    std::string content_source;
    std::optional<HistoryV2MessagesMode> mode;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> history_v2_id;  // none: a fresh UUID
};
// A record with its id (a fresh UUID when none is given), cache marks cleared from every part and times left to the repository.
HistoryV2Entity build_history_record(NewHistoryRecord in);

struct ExtraInfoReserve {
    std::size_t checkpoint = 0;  // the oldest record whose cached context is reused; the count when none
    std::uint32_t reserved_tokens = 0;
};
// Walks the records of the current message from the newest while the provider's context of
// `model_name` is still valid (`now_ms`: the wall clock in Unix milliseconds).
ExtraInfoReserve reserve_extra_info_tokens(const std::vector<HistoryV2Entity>& records,
                                           std::string_view current_message_id, std::string_view model_name,
                                           std::uint64_t now_ms);
void strip_extra_info_before(std::vector<HistoryV2Entity>& records, std::size_t checkpoint);

// The index of the newest record with `summarized_above`, 0 when none has it.
std::size_t stored_summarized_checkpoint(const std::vector<HistoryV2Entity>& records);

// The newest records (the newest always when `keep_newest`) and up to `count` older ones whose
// tokens stay within `token_limit`; returns the index of the oldest kept one.
std::size_t choose_summarized_checkpoint(const std::vector<HistoryV2Entity>& records, std::int32_t token_limit,
                                         std::int32_t count, bool keep_newest);

// "Summary of the conversation so far:\n" and the summary lines of the records before the
// checkpoint, the newest ones that fit in `budget`.
std::string build_summary_text(const std::vector<HistoryV2Entity>& records, std::size_t checkpoint,
                               std::int64_t budget);

}  // namespace corvo::history_v2

namespace corvo::history_v2 {

// The first messages of two records call the same tools with the same arguments (ids ignored).
bool same_tool_calls(const HistoryV2Entity& a, const HistoryV2Entity& b);
// How many records at the end repeat the last record's tool calls, capped at `threshold`.
std::uint64_t repeated_tool_call_count(const std::vector<HistoryV2Entity>& records, std::uint64_t threshold);

// The index after the newest record whose accumulated summary is in use, 0 when none.
std::size_t used_summary_checkpoint(const std::vector<HistoryV2Entity>& records);

// The texts of the summary message of a load without compaction: the session reminder, the
// accumulated summary and up to `restore_reads` read-file results before the checkpoint; an
// error text when the record before the checkpoint has no accumulated summary.
std::expected<std::vector<std::string>, std::string> load_summary_message_strings(
    const std::vector<HistoryV2Entity>& records, std::size_t checkpoint, std::optional<std::uint64_t> restore_reads);

}  // namespace corvo::history_v2
