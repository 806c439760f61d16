/*
 * Shapes history records and decides how much of them a model request can carry. Records run from
 * oldest to newest, and most walks start at the newest end. A checkpoint is an index that splits
 * the list: the records before it are the part to strip or summarize, those from it on are kept.
 * One group of functions finds checkpoints from token counts or stored marks; another turns the
 * records before a checkpoint into summary text. The rest bring raw messages into tool-call form,
 * build records and count repeated calls.
 */
#include "domain/history_v2/history_budget.hpp"

#include "domain/history_v2/model_messages.hpp"
#include "domain/history_v2/token_estimation.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace corvo::history_v2 {

namespace {

namespace bj = boost::json;

LLMRawMultiContent text_part(std::string text) {
    return LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt};
}

// Looks at the first part only. The pointer refers into `m`, so it is valid only while that
// message lives unchanged.
const std::string* first_text(const LLMRawChatMessage& m) {
    if (m.content.empty() || m.content[0].type != LLMRawContentType::text || !m.content[0].text) return nullptr;
    return &**m.content[0].text;
}

// The required `summary` text of the params of "finish" and "response_to_user".
std::optional<std::string> summary_param(const bj::value& params) {
    const auto* object = params.if_object();
    if (!object) return std::nullopt;
    auto it = object->find("summary");
    if (it == object->end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

}  // namespace

// Turns calls written as plain text into structured ones. A lone assistant message is converted
// only for "finish" and "response_to_user"; an assistant and user pair becomes a call and its tool
// result. Any other shape, or text that does not parse, comes back unchanged.
std::vector<LLMRawChatMessage> normalize_raw_messages(const std::vector<LLMRawChatMessage>& messages) {
    if (messages.size() == 1) {
        const auto& m = messages[0];
        const std::string* text = m.role == "assistant" ? first_text(m) : nullptr;
        if (!text) return messages;
        auto parsed = parse_raw_llm_response(*text);
        if (!parsed) return messages;
        const auto& call = parsed->toolcall;
        if (call.name != "finish" && call.name != "response_to_user") return messages;
        auto summary = summary_param(call.params);
        if (!summary) return messages;
        LLMRawChatMessage out;
        out.role = "assistant";
        out.content.push_back(text_part(std::move(*summary)));
        // The summary has become the message text, so the call keeps only its name: id, type and
        // arguments are empty, and no tool message answers it.
        out.tool_calls = std::vector<LLMRawToolcallItem>{{0, "", "", {call.name, ""}}};
        return {std::move(out)};
    }
    if (messages.size() == 2) {
        const auto& a = messages[0];
        const auto& u = messages[1];
        if (a.role != "assistant" || u.role != "user") return messages;
        const std::string* text = first_text(a);
        if (!text) return messages;
        auto parsed = parse_raw_llm_response(*text);
        if (!parsed) return messages;
        const auto& call = parsed->toolcall;
        // One fresh id goes into both the call and the tool message; that is what links the result
        // to its call.
        const std::string id = base::uuid_v4();
        LLMRawChatMessage assistant;
        assistant.role = "assistant";
        assistant.content.push_back(text_part(call.thought));
        assistant.tool_calls =
            std::vector<LLMRawToolcallItem>{{0, id, "function", {call.name, bj::serialize(call.params)}}};
        LLMRawChatMessage tool;
        tool.role = "tool";
        tool.content = u.content;
        tool.tool_call_id = id;
        return {std::move(assistant), std::move(tool)};
    }
    return messages;
}

HistoryV2Entity build_history_record(NewHistoryRecord in) {
    HistoryV2Entity r;
    r.history_v2_id = in.history_v2_id ? std::move(*in.history_v2_id) : base::uuid_v4();
    r.session_id = std::move(in.session_id);
    r.message_id = std::move(in.message_id);
    for (auto& m : in.messages)
        for (auto& part : m.content) part.cache_control.reset();
    r.messages.raw_messages = std::move(in.messages);
    r.messages.important_user_message_prompt_section = std::move(in.important_section);
    r.messages.bottom_line_tool_call_summary = std::move(in.bottom_line_tool_call_summary);
    r.messages.mode = in.mode;
    r.token_usage = in.token_usage;
    r.agent_type = in.agent_type;
    r.content_source = std::move(in.content_source);
    r.agent_run_id = std::move(in.agent_run_id);
    return r;
}

// Walks back over the current message's records, adding up the input tokens noted in their extra
// info. `checkpoint` ends at the oldest record counted, or at records.size() when none was. With
// five records, of which 3 and 4 belong to the message and hold 100 and 50 tokens, the result is
// checkpoint 3 and 150 reserved.
ExtraInfoReserve reserve_extra_info_tokens(const std::vector<HistoryV2Entity>& records,
                                           std::string_view current_message_id, std::string_view model_name,
                                           std::uint64_t now_ms) {
    ExtraInfoReserve out{records.size(), 0};
    for (std::size_t i = records.size(); i-- > 0;) {
        const auto& r = records[i];
        if (r.message_id != current_message_id) continue;
        // A record with an accumulated summary ends the walk before its own tokens are counted;
        // one marked `summarized_above`, tested below, is counted first.
        if (r.accumulated_summary) break;
        for (const auto& m : r.messages.raw_messages) {
            if (!m.extra_info) continue;
            const auto& info = *m.extra_info;
            // An expiry of 0 means none, and the exact expiry moment already counts as expired.
            // Stale info, or info from another model, ends the walk but keeps what newer entries
            // added.
            if (info.expire_time != 0 && now_ms >= info.expire_time) return out;
            if (info.model_name != model_name) return out;
            out.checkpoint = i;
            out.reserved_tokens += info.input_token;
            // The entry that reset the context still counts; whatever is older does not.
            if (info.context_reset) {
                base::logger().warn("extra_info invalid before {}", i);
                return out;
            }
        }
        if (r.summarized_above) break;
    }
    return out;
}

// Takes a checkpoint such as reserve_extra_info_tokens gives; one equal to the list's size strips
// every record.
void strip_extra_info_before(std::vector<HistoryV2Entity>& records, std::size_t checkpoint) {
    for (std::size_t i = 0; i < checkpoint && i < records.size(); ++i)
        for (auto& m : records[i].messages.raw_messages) m.extra_info.reset();
}

std::size_t stored_summarized_checkpoint(const std::vector<HistoryV2Entity>& records) {
    for (std::size_t i = records.size(); i-- > 0;)
        if (records[i].summarized_above) return i;
    // 0 stands both for no mark at all and for a mark on the first record; either way nothing lies
    // before it.
    return 0;
}

// Keeps records from the newest back while their token sum stays within the limit, and returns the
// index of the oldest one kept. With usages 50, 40, 30, 20, limit 60, count 5 and `keep_newest`,
// the sum goes 20, 50, then 90, which is too much: two are kept and the result is 2.
std::size_t choose_summarized_checkpoint(const std::vector<HistoryV2Entity>& records, std::int32_t token_limit,
                                         std::int32_t count, bool keep_newest) {
    const std::size_t n = records.size();
    std::size_t kept = 0;
    std::int64_t sum = 0;
    if (keep_newest) {
        // The newest record is kept whatever its size, and it does not use up one of the `count`
        // steps. On an empty list the final comparison still gives 0.
        kept = 1;
        sum = n ? records.back().token_usage : 0;
    }
    for (std::int32_t step = 0; step < count; ++step) {
        if (kept >= n) break;
        const auto& r = records[n - 1 - kept];
        sum = saturating_add(sum, r.token_usage);
        if (sum > token_limit) break;
        ++kept;
    }
    return n > kept ? n - kept : 0;
}

std::string build_summary_text(const std::vector<HistoryV2Entity>& records, std::size_t checkpoint,
                               std::int64_t budget) {
    static constexpr std::string_view header = "Summary of the conversation so far:\n";
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < checkpoint && i < records.size(); ++i) {
        const auto& r = records[i];
        // The record's own summary wins over the bottom-line one; with neither, the record adds an
        // empty line.
        std::string line = r.summary ? *r.summary : r.messages.bottom_line_tool_call_summary.value_or(std::string());
        line += '\n';
        lines.push_back(std::move(line));
    }
    std::int64_t total = estimate_text_tokens(header);
    std::size_t first = lines.size();
    while (first > 0) {
        const std::int64_t next = saturating_add(total, estimate_text_tokens(lines[first - 1]));
        if (next > budget) break;
        total = next;
        --first;
    }
    std::string out(header);
    for (std::size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    return out;
}

}  // namespace corvo::history_v2

namespace corvo::history_v2 {

// Compares only the first message of each record, call by call in order, by name and exact
// argument text. Call ids are ignored, since they differ between repeats. Records without calls
// never match, not even each other.
bool same_tool_calls(const HistoryV2Entity& a, const HistoryV2Entity& b) {
    const auto& ma = a.messages.raw_messages;
    const auto& mb = b.messages.raw_messages;
    if (ma.empty() || ma.size() != mb.size()) return false;
    const auto& x = ma.front();
    const auto& y = mb.front();
    if (x.role != y.role || !x.tool_calls || !y.tool_calls) return false;
    if (x.tool_calls->empty() || x.tool_calls->size() != y.tool_calls->size()) return false;
    for (std::size_t i = 0; i < x.tool_calls->size(); ++i) {
        const auto& cx = (*x.tool_calls)[i].function_call;
        const auto& cy = (*y.tool_calls)[i].function_call;
        if (cx.name != cy.name || cx.arguments != cy.arguments) return false;
    }
    return true;
}

// Length of the run of equal calls at the end of the list, the newest record included. Three equal
// records give 3 under a threshold of 5, and 2 under a threshold of 2, where counting stops. The
// count starts at 1, so an empty list gives 1 and a threshold of 0 sets no cap.
std::uint64_t repeated_tool_call_count(const std::vector<HistoryV2Entity>& records, std::uint64_t threshold) {
    std::uint64_t count = 1;
    while (count != threshold && count < records.size()) {
        if (!same_tool_calls(records.back(), records[records.size() - 1 - count])) break;
        ++count;
    }
    return count;
}

std::size_t used_summary_checkpoint(const std::vector<HistoryV2Entity>& records) {
    for (std::size_t i = records.size(); i-- > 0;)
        if (records[i].accumulated_summary && records[i].accumulated_summary->accumulated_summary_used) return i + 1;
    return 0;
}

std::expected<std::vector<std::string>, std::string> load_summary_message_strings(
    const std::vector<HistoryV2Entity>& records, std::size_t checkpoint, std::optional<std::uint64_t> restore_reads) {
    std::vector<std::string> out;
    if (checkpoint == 0) {
        base::logger().warn("[load_summary_message_strings] summarized_checkpoint is 0, return empty string");
        return out;
    }
    if (checkpoint > records.size()) {
        base::logger().warn("[load_summary_message_strings] summarized_checkpoint {} > history_list.len {}, return "
                            "empty string",
                            checkpoint, records.size());
        return out;
    }
    const auto& summary = records[checkpoint - 1].accumulated_summary;
    // Only this case is an error; a checkpoint of 0 or past the end gives an empty list and a
    // warning.
    if (!summary) return std::unexpected(std::string("invalid summarized checkpoint"));
    if (summary->system_reminder_session_initialized) out.push_back(*summary->system_reminder_session_initialized);
    out.push_back(summary->summary);
    if (!restore_reads || *restore_reads < 1) return out;
    std::vector<std::pair<std::string, std::string>> reads;
    // Collects "Read" calls from the record before the checkpoint backwards, so the limit favours
    // the most recent records.
    for (std::size_t i = checkpoint; i-- > 0 && reads.size() < *restore_reads;) {
        const auto& messages = records[i].messages.raw_messages;
        for (const auto& m : messages) {
            if (reads.size() >= *restore_reads) break;
            if (m.role != "assistant" || !m.tool_calls) continue;
            for (const auto& call : *m.tool_calls) {
                if (reads.size() >= *restore_reads) break;
                if (call.function_call.name != "Read") continue;
                // The answer is looked for only within the same record; a call without one is
                // skipped and takes no place in the limit.
                auto result = std::find_if(messages.begin(), messages.end(), [&](const LLMRawChatMessage& t) {
                    return t.role == "tool" && t.tool_call_id == call.id;
                });
                if (result == messages.end()) continue;
                for (const auto& part : result->content) {
                    // Takes the first non-empty text of at most 10000 bytes; longer parts are
                    // passed over, and a result with no fitting part restores nothing.
                    if (part.text && !(*part.text)->empty() && (*part.text)->size() <= 10000) {
                        reads.emplace_back(call.function_call.arguments, **part.text);
                        break;
                    }
                }
            }
        }
    }
    // Going backwards puts older records first again: a read found in record 4 and then one in
    // record 3 come out as 3, then 4. Each gives two strings, the input and then its result.
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
        out.push_back("<system-reminder>\nCalled the read_file tool with the following input: " + it->first +
                      "\n</system-reminder>");
        out.push_back("<system-reminder>\nResult of calling the read_file tool: " + it->second + "\n</system-reminder>");
    }
    return out;
}

}  // namespace corvo::history_v2
