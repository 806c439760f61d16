#include "domain/history_v2/micro_compact.hpp"

#include "domain/history_v2/history_budget.hpp"
#include "domain/history_v2/token_estimation.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

namespace corvo::history_v2 {

namespace {

constexpr std::size_t keep_recent_tools = 3;
constexpr std::string_view tag = "[check_and_exec_micro_compact] ";

bool is_tool_call_record(const HistoryV2Entity& r) {
    for (const auto& m : r.messages.raw_messages)
        if (m.tool_calls && !m.tool_calls->empty()) return true;
    return false;
}

std::int64_t tool_result_tokens(const HistoryV2Entity& r) {
    std::int64_t sum = 0;
    for (const auto& m : r.messages.raw_messages)
        if (m.role == "tool") sum = saturating_add(sum, estimate_multi_content_tokens(m));
    return sum;
}

}  // namespace

bool micro_compact_supported(std::string_view content_source) {
    static constexpr std::array<std::string_view, 10> sources = {"Read",  "Grep",      "Glob",  "LS",         "WebSearch",
                                                                 "Edit",  "MultiEdit", "Write", "RunCommand", "SearchCodebase"};
    for (auto s : sources)
        if (s == content_source) return true;
    return false;
}

boost::asio::awaitable<MicroCompactOutcome> check_and_exec_micro_compact(HistoryV2Repository& repository,
                                                                        std::string response_message_id,
                                                                        std::vector<HistoryV2Entity>& records,
                                                                        model::CustomModel model,
                                                                        std::uint64_t now_ms) {
    auto& log = base::logger();
    log.debug("{}Starting MicroCompact check, history_list length: {}", tag, records.size());
    if (records.empty()) {
        log.debug("{}History list is empty, skipping", tag);
        co_return MicroCompactOutcome{};
    }
    std::int64_t usage = 0;
    for (std::size_t i = records.size(); i-- > 0;) {
        if (records[i].compress_token_usage) {
            usage = *records[i].compress_token_usage;
            log.debug("{}Found current token usage: {} at history index {}", tag, usage, i);
            break;
        }
    }
    const auto reserve = reserve_extra_info_tokens(records, response_message_id, model.model_name, now_ms);
    strip_extra_info_before(records, reserve.checkpoint);
    log.info("reserved extra_info token usage={}", reserve.reserved_tokens);
    usage = saturating_add(usage, reserve.reserved_tokens);

    const double ratio = model::extra_setting(model, &model::ModelExtraConfig::v3_micro_compact_trigger_token_ratio).value_or(0.85);
    const std::int64_t kept = static_cast<std::int64_t>(
        std::min<std::uint64_t>(model::extra_setting(model, &model::ModelExtraConfig::v3_micro_compact_kept_token).value_or(40000), INT64_MAX));
    const std::int64_t minimum = static_cast<std::int64_t>(
        std::min<std::uint64_t>(model::extra_setting(model, &model::ModelExtraConfig::v3_micro_compact_min_token).value_or(20000), INT64_MAX));
    const std::int32_t prompt_limit = model.prompt_max_tokens.value_or(60000);
    const double threshold = ratio * prompt_limit;
    log.debug("{}Token usage check: current={}, max={}, threshold={}, trigger_ratio={}", tag, usage, prompt_limit,
              threshold, ratio);
    if (static_cast<double>(usage) < threshold) {
        log.debug("{}Token usage below threshold, skipping MicroCompact", tag);
        co_return MicroCompactOutcome{};
    }
    log.info("{}Token usage exceeded threshold, triggering MicroCompact", tag);

    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (is_tool_call_record(records[i])) entries.push_back(i);
    log.debug("{}Found {} tool call entries at indexes: [{}]", tag, entries.size(), fmt::join(entries, ", "));
    std::optional<std::size_t> last_summary;
    for (std::size_t i = records.size(); i-- > 0;)
        if (records[i].accumulated_summary && records[i].accumulated_summary->accumulated_summary_used) {
            last_summary = i;
            break;
        }
    log.debug("{}Last accumulated summary index: {}", tag,
              last_summary ? fmt::format("Some({})", *last_summary) : std::string("None"));
    if (entries.empty()) {
        log.debug("{}No tool calls found, skipping", tag);
        co_return MicroCompactOutcome{};
    }

    std::int64_t saved = 0;
    std::vector<std::size_t> picked;
    for (std::size_t t = 0; t < entries.size(); ++t) {
        const std::size_t i = entries[t];
        const auto& r = records[i];
        log.trace("{}Evaluating tool call at index {} (tool_idx={}), content_source={}", tag, i, t, r.content_source);
        if (last_summary && i <= *last_summary) {
            log.trace("{}Skipping index {} - before last summary at {}", tag, i, *last_summary);
            continue;
        }
        if (t + keep_recent_tools >= entries.size()) {
            log.trace("{}Stopping at index {} - keeping recent {} tools", tag, i, keep_recent_tools);
            break;
        }
        if (r.micro_compacted == true) {
            log.trace("{}Skipping index {} - already micro compacted", tag, i);
            continue;
        }
        if (!micro_compact_supported(r.content_source)) {
            log.trace("{}Skipping index {} - tool type '{}' not supported", tag, i, r.content_source);
            continue;
        }
        const std::int64_t tokens = tool_result_tokens(r);
        const std::int64_t after = saturating_add(saved, tokens);
        if (usage <= after || usage - after <= kept) {
            log.trace("{}Stopping compaction - would exceed keep token limit (current-saved={}, keep={})", tag,
                      usage - saved, kept);
            break;
        }
        log.debug("{}Selected index {} for compaction, tool_tokens={}, total_saved_tokens={}", tag, i, tokens, after);
        picked.push_back(i);
        saved = after;
    }
    if (saved < minimum) {
        log.debug("{}Saved tokens {} below minimum threshold {}, skipping execution", tag, saved, minimum);
        co_return MicroCompactOutcome{};
    }
    log.info("{}Executed: {} tools compacted, {} tokens saved", tag, picked.size(), saved);
    for (std::size_t i : picked) {
        auto& r = records[i];
        log.debug("{}Compacting history at index {} (id={})", tag, i, r.history_v2_id);
        auto done = co_await repository.set_micro_compacted(r.history_v2_id, true);
        if (done) {
            r.micro_compacted = true;
            log.trace("{}Successfully compacted history {}", tag, r.history_v2_id);
        } else {
            log.error("{}Failed to set micro_compacted for history {}: {}", tag, r.history_v2_id, done.error().text());
        }
    }
    log.debug("{}MicroCompact completed successfully", tag);
    co_return MicroCompactOutcome{static_cast<std::uint32_t>(picked.size()), static_cast<std::uint32_t>(saved),
                                  static_cast<std::uint32_t>(reserve.checkpoint), reserve.reserved_tokens};
}

}  // namespace corvo::history_v2
