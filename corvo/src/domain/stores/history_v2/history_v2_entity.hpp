#pragma once
// A history record and its `history_v2` row in both directions, and the three fix-ups that close a
// parent agent's call of a sub-agent when the records of an agent-run tree are read together.

#include "domain/stores/history_v2/history_v2_record.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::history_v2 {

using HistoryV2Row = dal::model::HistoryV2;

// A 64-bit count as the 32-bit `token_usage` column holds it: saturated, never its low bits.
std::int32_t stored_token_usage(std::int64_t tokens);

// The decoded message sets of rows read before, each with the stored text it was decoded from: a
// row read again with the same text is not decoded again (each step of a turn reads its rows anew).
class DecodedMessagesCache {
public:
    std::optional<HistoryV2Messages> find(const std::string& history_v2_id, const std::string& text) const;
    void keep(const std::string& history_v2_id, std::string text, const HistoryV2Messages& messages);

private:
    // Never changed once kept: readers compare and copy it without the lock, which the range
    // readers of one read would otherwise queue on.
    struct Entry {
        std::string text;
        HistoryV2Messages messages;
    };
    // The entries are spread by id over a few parts with a lock each, so that the range readers
    // of one read rarely wait on each other.
    struct Part {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t part_count = 16;
    Part& part_of(const std::string& history_v2_id) const;
    mutable std::array<Part, part_count> parts_;
};

// The complete row for an insert; `id` and `deleted_at` are left to the database, and times below
// 1 become the current Unix time in seconds.
HistoryV2Row to_insert_row(const HistoryV2Entity& record);
// The record of a stored row; unreadable JSON columns fall back to empty values, never an error.
HistoryV2Entity from_row(HistoryV2Row row);
// The same with the raw messages left unread: `messages` holds the set's other fields and
// `messages_text` takes the stored text, to be read with `read_deferred_messages` when needed
// (empty when the text does not read, as `from_row` then gives the empty set as well).
// With `decoded`, a set decoded before is taken whole from there (`messages_text` left empty).
HistoryV2Entity from_row_deferred(HistoryV2Row row, std::string& messages_text,
                                  const DecodedMessagesCache* decoded = nullptr);
// Reads a deferred message set into `record` and empties `messages_text`; nothing when it is empty.
// With `decoded`, the set is taken from there or kept there.
void read_deferred_messages(HistoryV2Entity& record, std::string& messages_text,
                            DecodedMessagesCache* decoded = nullptr);
// `from_row` with the message set taken from `decoded` or kept there.
HistoryV2Entity from_row_decoded(HistoryV2Row row, DecodedMessagesCache& decoded);
// The columns an update from the server writes: all but `id`, `message_id`, `created_at` and
// `deleted_at` (`updated_at` as the record has it).
dal::model::Changes<HistoryV2Row> to_update_row(const HistoryV2Entity& record);
// Only the summary and compaction columns and `updated_at`.
dal::model::Changes<HistoryV2Row> to_partial_update_row(const HistoryV2Entity& record);

std::string history_messages_json(const HistoryV2Messages& messages);
std::string accumulated_summary_json(const AccumulatedSummary& summary);

// The texts of the message's text parts joined with a line feed.
std::string join_text_parts(const LLMRawChatMessage& message);

// Each takes a parent record whose step calls a sub-agent and ends with a placeholder tool result,
// pushes the fixed parent onto `output` and then moves every remaining record onto it.
void append_agent_finish_result(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                HistoryV2Entity parent, const HistoryV2Entity& child);
void append_agent_terminated_result(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                    HistoryV2Entity parent);
// A parent whose first message is not the assistant's is not pushed (the remaining records are).
void strip_leading_assistant_tool_calls(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                        HistoryV2Entity parent);

}  // namespace corvo::history_v2
