/*
 * Converts a server history item into a local record and folds later parts of the same item into
 * it. The conversion parses the JSON columns and bounds the counts, so the merge works on decoded
 * values and never parses text. Neither step reports an error: unreadable JSON becomes an empty
 * value. Parts must be merged in arrival order, because some fields keep their first value and
 * others take the latest.
 */
#include "domain/stores/history_v2/history_v2_record.hpp"

#include <algorithm>
#include <limits>

namespace corvo::history_v2 {

HistoryV2Messages read_history_v2_messages(std::string_view text) {
    auto messages = json::from_text_pooled<HistoryV2Messages>(text);
    return messages ? std::move(*messages) : HistoryV2Messages{};
}

HistoryV2Record history_record_from_server(adapter::ServerHistory server, std::string message_id) {
    HistoryV2Record record;
    record.history_v2_id = std::move(server.history_id);
    record.session_id = std::move(server.conversation_id);
    record.message_id = std::move(message_id);
    record.messages = read_history_v2_messages(server.messages);
    record.token_usage = server.item_token_usage > 0 ? server.item_token_usage : 0;
    // Clamped before the cast, which alone would wrap: 5,000,000,000 is stored as 4,294,967,295,
    // not 705,032,704, and -5 as 0.
    record.compress_token_usage = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(server.token_usage, 0, std::numeric_limits<std::uint32_t>::max()));
    // Absent stays absent, but a summary that does not parse becomes an empty one, so the field
    // being set does not mean it has text.
    if (server.summary) {
        auto summary = json::from_text<AccumulatedSummary>(*server.summary);
        record.accumulated_summary = summary ? std::move(*summary) : AccumulatedSummary{};
    }
    record.summary = std::move(server.item_summary);
    record.summarized_above = server.summarized_above;
    record.micro_compacted = server.micro_compacted;
    record.micro_compact_strategy = std::move(server.micro_compact_strategy);
    record.content_source = std::move(server.source);
    record.agent_run_id = std::move(server.agent_run_id);
    record.agent_type = agent_v3::agent_type_from_str(server.agent_type);
    record.created_at = server.created_at;
    record.updated_at = server.updated_at;
    record.deleted_at = 0;
    return record;
}

void merge_history_record(HistoryV2Record& target, HistoryV2Record update) {
    // Only the session is compared; matching the item ids is left to the caller.
    if (target.session_id != update.session_id) return;
    auto& into = target.messages;
    auto& from = update.messages;
    into.raw_messages.insert(into.raw_messages.end(), std::make_move_iterator(from.raw_messages.begin()),
                             std::make_move_iterator(from.raw_messages.end()));
    if (from.important_user_message_prompt_section)
        into.important_user_message_prompt_section = std::move(from.important_user_message_prompt_section);
    // From here a value already in the target wins, unlike the prompt section above, where the
    // newer one does.
    if (!into.bottom_line_tool_call_summary) into.bottom_line_tool_call_summary = std::move(from.bottom_line_tool_call_summary);
    if (!into.mode) into.mode = from.mode;
    if (!target.summary) target.summary = std::move(update.summary);
    // Usage adds up over the parts: 300 then 120 gives 420.
    target.token_usage += update.token_usage;
    target.summarized_above = target.summarized_above || update.summarized_above;
    if (!target.agent_type) target.agent_type = update.agent_type;
    if (!target.agent_run_id) target.agent_run_id = std::move(update.agent_run_id);
    if (!update.content_source.empty()) target.content_source = std::move(update.content_source);
    // The state from here on is replaced outright, so an absent value in the update clears the
    // target's.
    target.compress_token_usage = update.compress_token_usage;
    target.accumulated_summary = std::move(update.accumulated_summary);
    target.micro_compacted = update.micro_compacted;
    target.micro_compact_strategy = std::move(update.micro_compact_strategy);
}

}  // namespace corvo::history_v2
