/*
 * Fits tool calls into a token budget, favouring the newest, and returns a view for each call that
 * got in, in call order. Each call becomes two batches, one with its name, status, params and
 * similar fields and one with its result. The batches are sorted by priority and charged against
 * the budget in turn until one does not fit. A main batch goes in whole or not at all, while a
 * result may be cut short.
 */
#include "domain/prompt/toolcall_views.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace corvo::prompt {

namespace {

constexpr std::size_t recent_results = 3;
constexpr std::size_t piece_chars = 100;

bool blank(std::string_view text) {
    // The unsigned char parameter matters: std::isspace is undefined for negative char values.
    // Empty text counts as blank.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

struct FieldBatch {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t call = 0;
    std::uint64_t priority = 0;
    bool result = false;
};

// Splits into pieces of at most `chars` characters.
std::vector<std::string_view> char_pieces(std::string_view text, std::size_t chars) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, i = 0, n = 0;
    while (i < text.size()) {
        // Advancing by whole UTF-8 steps keeps a cut from splitting a character. A text of 250
        // characters gives pieces of 100, 100 and 50; the views point into the caller's text.
        i += base::utf8::step(text, i).length;
        if (++n == chars) {
            pieces.push_back(text.substr(start, i - start));
            start = i;
            n = 0;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

std::string_view toolcall_status_word(framework::tool::ToolcallStatus status) {
    // The choice goes by numeric value, so renumbering the enum changes the words without a
    // compile error.
    switch (static_cast<int>(status)) {
        case 0: return "success";
        case 1:
        case 2: return "done";
        case 3: return "skipped";
        case 4: return "running";
        default: return "no_need_execute";
    }
}

std::vector<ToolCallView> render_toolcall_views(const TokenCounter& counter,
                                                const std::vector<ToolcallHistoryItem>& calls, std::int64_t budget,
                                                std::chrono::steady_clock::time_point now) {
    const std::size_t n = calls.size();
    const std::size_t old = n < recent_results ? 0 : n - recent_results;
    std::vector<ToolCallView> views(n);
    std::vector<FieldBatch> batches;
    batches.reserve(2 * n);
    // Call i gets 100(i+1) for its main batch; its result gets 100i+99 among the last three calls,
    // else i+1. Five calls are taken as main 4 (500), result 4 (499), main 3 (400), result 3
    // (399), main 2 (300), result 2 (299), main 1 (200), main 0 (100), result 1 (2), result 0 (1).
    std::uint64_t p = 99;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& call = calls[i];
        views[i].key = call.id;
        views[i].made_at = now;
        FieldBatch main{{}, i, p + 1, false};
        main.pairs.emplace_back("name", call.name);
        if (!blank(call.explanation)) main.pairs.emplace_back("explanation", call.explanation);
        main.pairs.emplace_back("status", std::string(toolcall_status_word(call.result.status)));
        main.pairs.emplace_back("params", boost::json::serialize(call.params));
        if (!blank(call.result.error_message)) main.pairs.emplace_back("error", call.result.error_message);
        batches.push_back(std::move(main));
        FieldBatch result{{{"result", call.result_str.value_or(std::string())}}, i, i < old ? (p + 1) / 100 : p, true};
        batches.push_back(std::move(result));
        p += 100;
    }
    // A result ranks below its own call's main batch, so no view holds a result without the call's
    // name and params. Equal priorities keep call order.
    std::stable_sort(batches.begin(), batches.end(),
                     [](const FieldBatch& a, const FieldBatch& b) { return a.priority > b.priority; });

    std::int64_t remaining = budget;
    for (auto& batch : batches) {
        std::uint64_t used = 0;
        std::map<std::string, std::string> kept;
        bool truncated = false;
        bool discard = false;
        for (auto& [field, value] : batch.pairs) {
            auto required = counter.count_text(value);
            if (remaining >= 0 && required <= static_cast<std::uint64_t>(remaining)) {
                kept[field] = std::move(value);
                used = saturating_add(used, required);
                continue;
            }
            CORVO_LOG_DEBUG("truncate value, key={}, curr_required_token={}, remain_token={}", field, required,
                          remaining);
            // A main batch missing one field is given up with the fields already kept, since those
            // reach the view only after this loop.
            if (!batch.result) {
                discard = true;
                break;
            }
            std::uint64_t count = 0;
            std::string cut;
            for (auto piece : char_pieces(value, piece_chars)) {
                auto t = counter.count_text(piece);
                if (remaining < 0 || saturating_add(count, t) > static_cast<std::uint64_t>(remaining)) break;
                count += t;
                cut += piece;
            }
            // The marker is added even when no piece fitted, so a result with no room left reads
            // just " ...". The count covers the pieces only.
            cut += " ...";
            kept[field] = std::move(cut);
            used = saturating_add(used, count);
            truncated = true;
        }
        // Stopping here instead of trying smaller batches keeps an older call from getting in when
        // a newer one did not.
        if (discard) break;
        // The cap keeps a huge count from turning negative in the signed cast.
        remaining -= static_cast<std::int64_t>(std::min<std::uint64_t>(used, INT64_MAX / 2));
        auto& view = views[batch.call];
        for (auto& [field, value] : kept) view.fields[field] = std::move(value);
        view.used_tokens = saturating_add(view.used_tokens, used);
        if (truncated) break;
    }
    // Calls whose main batch was never accepted have no fields; removing them leaves the others in
    // call order.
    std::erase_if(views, [](const ToolCallView& v) { return v.fields.empty(); });
    return views;
}

}  // namespace corvo::prompt
