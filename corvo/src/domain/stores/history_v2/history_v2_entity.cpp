/*
 * Converts history records between their database row and the entity, and rewrites parent records
 * when sub-agent runs are folded. Decoding the messages text is the costly part of reading, so
 * there are three ways to do it: from_row decodes at once, from_row_decoded goes through
 * DecodedMessagesCache, and from_row_deferred hands the text back for read_deferred_messages to
 * decode later. The cache checks the stored text as well as the id, so a row whose text has
 * changed is decoded again. Writing goes through a full insert row, a full update or a partial
 * update that leaves the messages alone.
 */
#include "domain/stores/history_v2/history_v2_entity.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/json_record_text.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

namespace corvo::history_v2 {

namespace {

// The stored messages of a row, read as `read_history_v2_messages` reads them; the text is let go
// once parsed, before the record is made from the tree (a turn's text is held in each of the three).
HistoryV2Messages take_history_messages(std::string text) {
    auto parsed = json::parse_strict(text, 128, json::text_pool(text.size()));
    // Swapping with a temporary gives the buffer back right away; clear() would be allowed to keep
    // the capacity.
    std::string().swap(text);
    // Text that can't be parsed or decoded becomes empty messages, so one bad row doesn't fail the
    // read.
    if (!parsed) return HistoryV2Messages{};
    json::DecodeContext ctx(parsed->duplicates.empty() ? nullptr : &parsed->duplicates);
    auto messages = json::decode<HistoryV2Messages>(parsed->value, ctx);
    return messages ? std::move(*messages) : HistoryV2Messages{};
}

std::string agent_type_text(const std::optional<agent_v3::AgentType>& type) {
    return type ? std::string(agent_v3::agent_type_as_str(*type)) : std::string();
}

std::optional<std::string> summary_column(const std::optional<AccumulatedSummary>& summary) {
    if (!summary) return std::nullopt;
    return accumulated_summary_json(*summary);
}

// Takes the call id from the parent's second message, so it must run before the caller removes the
// parent's last message: in a parent of two messages those are the same one. With fewer than two
// messages the result carries no call id.
LLMRawChatMessage agent_result_message(std::string text, const HistoryV2Entity& parent) {
    LLMRawChatMessage m;
    m.role = "tool";
    m.name = "agent_finish";
    m.content.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    const auto& raw = parent.messages.raw_messages;
    if (raw.size() >= 2) m.tool_call_id = raw[1].tool_call_id;
    return m;
}

void move_remaining(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining) {
    output.insert(output.end(), std::make_move_iterator(remaining.begin()), std::make_move_iterator(remaining.end()));
    remaining.clear();
}

}  // namespace

// Clamps instead of casting directly, which would wrap: 3,000,000,000 is stored as 2,147,483,647.
std::int32_t stored_token_usage(std::int64_t tokens) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(tokens, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Written straight to text: a turn's messages hold long texts, built once more as a JSON value otherwise.
// The text is sized for its long parts first, so a long message is not held twice while it grows.
std::string history_messages_json(const HistoryV2Messages& messages) {
    // An estimate, not a limit. One message with a single text of 10,000 bytes reserves 1024 + 256
    // + 128 + 10,000 = 11,408 bytes; if escaping makes the output longer, the string simply grows.
    std::size_t size = 1024;
    for (const auto& m : messages.raw_messages) {
        size += 256;
        for (const auto& c : m.content) size += 128 + (c.text ? (*c.text)->size() : 0);
        if (m.tool_calls)
            for (const auto& call : *m.tool_calls) size += 256 + call.function_call.arguments.size();
    }
    std::string out;
    out.reserve(size);
    json::append_encoded(out, messages);
    return out;
}

std::string accumulated_summary_json(const AccumulatedSummary& summary) { return json::to_json_text(summary); }

HistoryV2Row to_insert_row(const HistoryV2Entity& r) {
    HistoryV2Row row;
    // The clock is read only when a timestamp is missing, meaning below 1, and the 0 is otherwise
    // never used. If both are missing they get the same value.
    const std::int64_t now = (r.created_at < 1 || r.updated_at < 1) ? util::unix_seconds_now() : 0;
    row.history_v2_id = r.history_v2_id;
    row.session_id = r.session_id;
    row.message_id = r.message_id;
    row.messages = history_messages_json(r.messages);
    row.token_usage = stored_token_usage(r.token_usage);
    row.summary = r.summary;
    row.accumulated_summary = summary_column(r.accumulated_summary);
    row.compress_token_usage = r.compress_token_usage;
    row.summarized_above = r.summarized_above;
    row.micro_compacted = r.micro_compacted;
    row.micro_compact_strategy = r.micro_compact_strategy;
    row.created_at = r.created_at < 1 ? now : r.created_at;
    row.updated_at = r.updated_at < 1 ? now : r.updated_at;
    row.agent_type = agent_type_text(r.agent_type);
    row.content_source = r.content_source;
    // An absent run id is stored as an empty string, which from_row turns back into an absent one.
    row.agent_run_id = r.agent_run_id.value_or(std::string());
    return row;
}

HistoryV2Entity from_row(HistoryV2Row row) {
    HistoryV2Entity r;
    r.history_v2_id = std::move(row.history_v2_id);
    r.session_id = std::move(row.session_id);
    r.message_id = std::move(row.message_id);
    r.messages = take_history_messages(std::move(row.messages));
    r.token_usage = row.token_usage;
    r.summary = std::move(row.summary);
    // A null column means no summary, while text that can't be decoded gives a summary that is
    // present but empty.
    if (row.accumulated_summary) {
        auto summary = json::from_text<AccumulatedSummary>(*row.accumulated_summary);
        r.accumulated_summary = summary ? std::move(*summary) : AccumulatedSummary{};
    }
    r.compress_token_usage = row.compress_token_usage;
    r.summarized_above = row.summarized_above;
    r.micro_compacted = row.micro_compacted;
    r.micro_compact_strategy = std::move(row.micro_compact_strategy);
    r.created_at = row.created_at;
    r.updated_at = row.updated_at;
    r.deleted_at = row.deleted_at;
    r.agent_type = agent_v3::agent_type_from_str(row.agent_type);
    r.content_source = std::move(row.content_source);
    if (!row.agent_run_id.empty()) r.agent_run_id = std::move(row.agent_run_id);
    return r;
}

namespace {
// The stored text the cache keeps, summed over its entries; past it the cache starts over. A longer
// set is decoded on each read, never copied to be kept.
constexpr std::size_t most_decoded_bytes = std::size_t{16} << 20;
// Longer texts skip the cache. The read functions test this limit as well, so that they don't copy
// a long text that keep would refuse.
constexpr std::size_t most_decoded_entry_bytes = std::size_t{1} << 20;
}  // namespace

// The hash sends an id to the same part each time, so one part's mutex is enough to guard its
// entry, and ids in different parts don't block each other.
DecodedMessagesCache::Part& DecodedMessagesCache::part_of(const std::string& history_v2_id) const {
    return parts_[std::hash<std::string>{}(history_v2_id) % part_count];
}

std::optional<HistoryV2Messages> DecodedMessagesCache::find(const std::string& history_v2_id,
                                                            const std::string& text) const {
    // Only the pointer is copied under the lock. The text comparison and the copy of the messages
    // can be long and run afterwards; the entry is const, and the shared pointer keeps it alive
    // even if another thread drops it meanwhile.
    std::shared_ptr<const Entry> entry;
    {
        Part& part = part_of(history_v2_id);
        std::lock_guard lock(part.mutex);
        auto it = part.entries.find(history_v2_id);
        if (it == part.entries.end()) return std::nullopt;
        entry = it->second;
    }
    // The same id with different text means the row was rewritten since it was cached, which
    // counts as a miss.
    if (entry->text != text) return std::nullopt;
    return entry->messages;
}

// Replaces whatever is cached for the id. The new entry is built before the lock is taken, because
// copying the messages can be slow.
void DecodedMessagesCache::keep(const std::string& history_v2_id, std::string text,
                                const HistoryV2Messages& messages) {
    std::shared_ptr<const Entry> entry;
    if (text.size() <= most_decoded_entry_bytes) entry = std::make_shared<const Entry>(Entry{std::move(text), messages});
    std::shared_ptr<const Entry> dropped;  // let go after the lock
    // Declared before the lock guard, so it is destroyed after it: freeing a whole part's entries
    // doesn't hold up other threads.
    std::unordered_map<std::string, std::shared_ptr<const Entry>> cleared;
    Part& part = part_of(history_v2_id);
    std::lock_guard lock(part.mutex);
    // The old entry goes even when the new text is too long to store, since it no longer matches
    // the row. Its size must come off `bytes` before the pointer is moved out.
    if (auto it = part.entries.find(history_v2_id); it != part.entries.end()) {
        part.bytes -= it->second->text.size();
        dropped = std::move(it->second);
        part.entries.erase(it);
    }
    if (!entry) return;
    // Each part has an equal share of the total. When the new text doesn't fit, the whole part is
    // emptied instead of choosing single entries to evict, so no usage order has to be tracked.
    if (part.bytes + entry->text.size() > most_decoded_bytes / part_count) {
        cleared.swap(part.entries);
        part.bytes = 0;
    }
    part.bytes += entry->text.size();
    part.entries.emplace(history_v2_id, std::move(entry));
}

// Builds the record without decoding the raw messages. On a cache hit the messages are complete
// and `messages_text` stays empty; otherwise it receives the text, and the caller must pass it to
// read_deferred_messages before using the raw messages.
HistoryV2Entity from_row_deferred(HistoryV2Row row, std::string& messages_text, const DecodedMessagesCache* decoded) {
    messages_text.clear();
    if (decoded)
        if (auto found = decoded->find(row.history_v2_id, row.messages)) {
            row.messages = "{}";
            HistoryV2Entity r = from_row(std::move(row));
            r.messages = std::move(*found);
            return r;
        }
    std::string text = std::move(row.messages);
    row.messages = "{}";
    HistoryV2Entity r = from_row(std::move(row));
    // Reads only the three small fields, so they are available before the full decode. If even
    // this fails, `messages_text` stays empty and the record keeps empty messages.
    auto fields = json::from_text_pooled<HistoryV2MessageFields>(text);
    if (fields) {
        r.messages.important_user_message_prompt_section = std::move(fields->important_user_message_prompt_section);
        r.messages.bottom_line_tool_call_summary = std::move(fields->bottom_line_tool_call_summary);
        r.messages.mode = fields->mode;
        messages_text = std::move(text);
    }
    return r;
}

// The second half of from_row_deferred. Empty text means there is nothing left to do, and the text
// is emptied on use, so a second call has no effect. The decoded result replaces all of
// `messages`, including the fields read earlier.
void read_deferred_messages(HistoryV2Entity& record, std::string& messages_text, DecodedMessagesCache* decoded) {
    if (messages_text.empty()) return;
    // When the result won't be cached, the text is moved into the decoder, which frees it early.
    // The path below has to pass a copy, because the cache keeps the text to compare against
    // later.
    if (!decoded || messages_text.size() > most_decoded_entry_bytes) {
        record.messages = take_history_messages(std::exchange(messages_text, std::string()));
        return;
    }
    std::string text = std::exchange(messages_text, std::string());
    record.messages = take_history_messages(text);
    decoded->keep(record.history_v2_id, std::move(text), record.messages);
}

HistoryV2Entity from_row_decoded(HistoryV2Row row, DecodedMessagesCache& decoded) {
    if (auto found = decoded.find(row.history_v2_id, row.messages)) {
        row.messages = "{}";
        HistoryV2Entity r = from_row(std::move(row));
        r.messages = std::move(*found);
        return r;
    }
    if (row.messages.size() > most_decoded_entry_bytes) return from_row(std::move(row));
    // Copied before from_row consumes the row, since keep needs the exact stored text.
    std::string text = row.messages;
    HistoryV2Entity r = from_row(std::move(row));
    decoded.keep(r.history_v2_id, std::move(text), r.messages);
    return r;
}

// Leaves out message_id, created_at and deleted_at, so an update doesn't touch them. Unlike the
// insert, it takes updated_at as it is, so the caller must set it beforehand.
dal::model::Changes<HistoryV2Row> to_update_row(const HistoryV2Entity& r) {
    dal::model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::history_v2_id, r.history_v2_id)
        .set(&HistoryV2Row::session_id, r.session_id)
        .set(&HistoryV2Row::messages, history_messages_json(r.messages))
        .set(&HistoryV2Row::token_usage, stored_token_usage(r.token_usage))
        .set(&HistoryV2Row::summary, r.summary)
        .set(&HistoryV2Row::accumulated_summary, summary_column(r.accumulated_summary))
        .set(&HistoryV2Row::compress_token_usage, r.compress_token_usage)
        .set(&HistoryV2Row::summarized_above, r.summarized_above)
        .set(&HistoryV2Row::micro_compacted, r.micro_compacted)
        .set(&HistoryV2Row::micro_compact_strategy, r.micro_compact_strategy)
        .set(&HistoryV2Row::updated_at, r.updated_at)
        .set(&HistoryV2Row::agent_type, agent_type_text(r.agent_type))
        .set(&HistoryV2Row::content_source, r.content_source)
        .set(&HistoryV2Row::agent_run_id, r.agent_run_id.value_or(std::string()));
    return c;
}

// Carries only the summary and compaction state. Messages and token usage are left out, which also
// avoids encoding the messages again, and so is the id, so the caller has to select the row.
dal::model::Changes<HistoryV2Row> to_partial_update_row(const HistoryV2Entity& r) {
    dal::model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::summary, r.summary)
        .set(&HistoryV2Row::accumulated_summary, summary_column(r.accumulated_summary))
        .set(&HistoryV2Row::compress_token_usage, r.compress_token_usage)
        .set(&HistoryV2Row::summarized_above, r.summarized_above)
        .set(&HistoryV2Row::micro_compacted, r.micro_compacted)
        .set(&HistoryV2Row::micro_compact_strategy, r.micro_compact_strategy)
        .set(&HistoryV2Row::updated_at, r.updated_at);
    return c;
}

std::string join_text_parts(const LLMRawChatMessage& message) {
    std::string out;
    // A flag and not out.empty(), so an empty first text still counts as a part: "" and "a" give a
    // newline followed by "a".
    bool first = true;
    for (const auto& part : message.content) {
        if (part.type != LLMRawContentType::text || !part.text) continue;
        if (!first) out += '\n';
        out += *part.text;
        first = false;
    }
    return out;
}

void append_agent_finish_result(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                HistoryV2Entity parent, const HistoryV2Entity& child) {
    const auto& child_messages = child.messages.raw_messages;
    if (child_messages.empty()) return;
    std::string answer;
    // A child with one message answers through the arguments of its first tool call, or a fixed
    // phrase if it has none. With two or more, the answer is the text of the second message.
    if (child_messages.size() == 1) {
        const auto& calls = child_messages.front().tool_calls;
        answer = (calls && !calls->empty()) ? calls->front().function_call.arguments : std::string("agent finished");
    } else {
        answer = join_text_parts(child_messages[1]);
    }
    auto result = agent_result_message(
        "\n<toolcall_status>done</toolcall_status>\n<toolcall_result>" + answer + "</toolcall_result>\n", parent);
    auto& raw = parent.messages.raw_messages;
    // The result takes the place of the parent's last message: [assistant, tool] becomes
    // [assistant, agent_finish], with the call id of the replaced tool message.
    if (!raw.empty()) raw.pop_back();
    raw.push_back(std::move(result));
    // Adds the usage of the one child record passed in; fold_sub_agent_runs passes the finish
    // record.
    parent.token_usage += child.token_usage;
    output.push_back(std::move(parent));
    move_remaining(output, remaining);
}

// Replaces the parent's last message as the finish case does, but with a fixed failure text. The
// parent's token usage stays as it was, as there is no child record to add.
void append_agent_terminated_result(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                    HistoryV2Entity parent) {
    auto result = agent_result_message(
        "\n<toolcall_status>failed</toolcall_status>\n<toolcall_result>The agent running process was terminated "
        "unexpectedly.</toolcall_result>\n        ",
        parent);
    auto& raw = parent.messages.raw_messages;
    if (!raw.empty()) raw.pop_back();
    raw.push_back(std::move(result));
    output.push_back(std::move(parent));
    move_remaining(output, remaining);
}

// Reduces the parent to its opening assistant message without the call. The messages after it are
// removed too, so a tool call left in place would have no result to match it. A parent without
// messages passes unchanged, and one that opens with another role is left out; `remaining` follows
// in each case.
void strip_leading_assistant_tool_calls(std::vector<HistoryV2Entity>& output, std::vector<HistoryV2Entity>& remaining,
                                        HistoryV2Entity parent) {
    auto& raw = parent.messages.raw_messages;
    if (raw.empty()) {
        output.push_back(std::move(parent));
    } else if (raw.front().role == "assistant") {
        // Moved out before the clear, which would otherwise destroy it with the rest.
        LLMRawChatMessage first = std::move(raw.front());
        first.tool_calls.reset();
        first.tool_call_id.reset();
        raw.clear();
        raw.push_back(std::move(first));
        output.push_back(std::move(parent));
    }
    move_remaining(output, remaining);
}

}  // namespace corvo::history_v2
