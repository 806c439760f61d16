#pragma once
// The tool-call results section of an agent prompt: one rendered text per tool call, within what
// is left of the budget. A process-wide view cache (entries expire after 10 minutes) sends a call
// already fitted into an earlier prompt in the same form again, and keeps calls pushed out by an
// overflow out of later prompts too.

#include "domain/prompt/toolcall_views.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::prompt {

class ToolCallViewCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes expiry{10};

    explicit ToolCallViewCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : clock_(std::move(clock)) {}

    static ToolCallViewCache& process_wide();

    struct Entry {
        ToolCallView view;
        bool dropped = false;
    };

    std::chrono::steady_clock::time_point now() const { return clock_(); }
    std::size_t size() const;
    void put(const ToolCallView& view, bool dropped);  // tests and the section

private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    friend struct ToolcallResultsSection;
};

struct ToolcallResultsOutput {
    std::vector<std::string> texts;
    std::uint64_t toolcall_prompt_token = 0;
    std::uint64_t truncated_toolcall_history_token = 0;
};

struct ToolcallResultsInput {
    const std::vector<ToolcallHistoryItem>& calls;
    const std::string& result_template;  // ToolcallResult, empty when missing
    const TokenCounter& counter;
    std::int64_t limit = 40000;          // L
    std::int64_t system_tokens = 0;      // S
    std::int64_t current_turn_tokens = 0;  // C
    std::int64_t extra_allowance = 0;    // E
};

ToolcallResultsOutput render_toolcall_results(const ToolcallResultsInput& input,
                                              ToolCallViewCache& cache = ToolCallViewCache::process_wide());

}  // namespace corvo::prompt
