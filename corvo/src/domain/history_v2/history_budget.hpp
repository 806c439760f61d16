#pragma once
// The building blocks of saving a turn and of loading history within a token budget: the Raw-form
// normalisation of a new turn, the new record, the reserve for the provider's cached context, the
// summarized checkpoint and the summary text of the records before it.

#include "domain/history_v2/history_v2_entity.hpp"

#include <cstdint>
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
};
// A record with a fresh UUID, cache marks cleared from every part and times left to the repository.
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
