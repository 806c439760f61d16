/*
 * Chooses which tool calls go into a prompt and renders one text for each. Views cached from
 * earlier prompts are reused for the leading calls, and the remaining calls are rendered without a
 * practical limit to learn their full size. If the sum exceeds the budget, all calls are fitted
 * again into a smaller one. The final views go back to the cache and through the template, all
 * under the cache's mutex.
 */
#include "domain/prompt/toolcall_results.hpp"

#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace corvo::prompt {

ToolCallViewCache& ToolCallViewCache::process_wide() {
    static ToolCallViewCache cache;
    return cache;
}

std::size_t ToolCallViewCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Replaces an existing entry whole, so the dropped flag can change in either direction.
void ToolCallViewCache::put(const ToolCallView& view, bool dropped) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(view.key, Entry{view, dropped});
}

// A friend of the cache, so that one run can hold the mutex across many reads and writes of the
// entries.
struct ToolcallResultsSection {
    static ToolcallResultsOutput run(const ToolcallResultsInput& in, ToolCallViewCache& cache) {
        ToolcallResultsOutput out;
        if (in.calls.empty()) return out;
        // With limit 40000, system 9000, current turn 6000 and allowance 4000, t is 25000 and
        // total 29000. More than 29000 used tokens cause a refit to 25000 + 2000 = 27000, which
        // leaves some room before the next overflow.
        const std::int64_t t = std::max<std::int64_t>(0, in.limit - (in.system_tokens + in.current_turn_tokens));
        const std::int64_t total = t + in.extra_allowance;
        const auto now = cache.now();
        {
            // The inner scope releases the mutex before it is locked again below; std::mutex is
            // not recursive. Age counts from when a view was rendered, and reuse does not renew
            // it.
            std::lock_guard lock(cache.mutex_);
            std::erase_if(cache.entries_, [&](const auto& e) { return now - e.second.view.made_at > cache.expiry; });
            CORVO_LOG_INFO("check and clean cache, cache len: {}", cache.entries_.size());
        }
        std::lock_guard lock(cache.mutex_);
        std::vector<ToolCallView> views;
        std::uint64_t used = 0;
        std::size_t k = 0;
        for (; k < in.calls.size(); ++k) {
            auto it = cache.entries_.find(in.calls[k].id);
            // Reuse stops at the first call that is not cached; k then marks where fresh rendering
            // starts, even if later calls have entries.
            if (it == cache.entries_.end()) break;
            if (it->second.dropped) continue;
            views.push_back(it->second.view);
            used = saturating_add(used, it->second.view.used_tokens);
        }
        if (value_less(used, total) && k < in.calls.size()) {
            std::vector<ToolcallHistoryItem> rest(in.calls.begin() + static_cast<std::ptrdiff_t>(k), in.calls.end());
            for (auto& view : render_toolcall_views(in.counter, rest, INT32_MAX, now)) {
                used = saturating_add(used, view.used_tokens);
                views.push_back(std::move(view));
            }
        }
        const bool overflow = total < 0 || used > static_cast<std::uint64_t>(total);
        if (overflow) {
            // Everything is marked dropped first; the loop below clears the mark for the views
            // that survive the refit. The rest stay marked and are skipped when a later run reads
            // them from the cache.
            for (const auto& view : views)
                cache.entries_.insert_or_assign(view.key, ToolCallViewCache::Entry{view, true});
            views = render_toolcall_views(in.counter, in.calls, t + in.extra_allowance / 2, now);
        }
        std::uint64_t final_count = 0;
        std::size_t p = 1;
        for (const auto& view : views) {
            cache.entries_.insert_or_assign(view.key, ToolCallViewCache::Entry{view, false});
            final_count = saturating_add(final_count, view.used_tokens);
            boost::json::object vars;
            for (const auto& [name, value] : view.fields) vars[name] = value;
            // The index counts views from 1 and advances even when the template fails, so a failed
            // view leaves a gap in the numbers and its tokens still count.
            vars["index"] = std::to_string(p++);
            auto text = util::render_prompt_template(in.result_template, boost::json::value(std::move(vars)));
            if (text)
                out.texts.push_back(std::move(*text));
            else
                CORVO_LOG_ERROR("render prompt failed with error: {}", text.error().message);
        }
        out.toolcall_prompt_token = final_count;
        // If 31000 tokens were used and 26500 remain after the refit, 4500 are reported. The
        // comparison keeps the unsigned subtraction from wrapping.
        out.truncated_toolcall_history_token = overflow && used > final_count ? used - final_count : 0;
        return out;
    }

    static bool value_less(std::uint64_t used, std::int64_t total) {
        // The sign is tested first, because a negative total cast to unsigned would become a huge
        // budget.
        return total > 0 && used < static_cast<std::uint64_t>(total);
    }
};

ToolcallResultsOutput render_toolcall_results(const ToolcallResultsInput& input, ToolCallViewCache& cache) {
    return ToolcallResultsSection::run(input, cache);
}

}  // namespace corvo::prompt
