#pragma once
// One stream step of the server-driven loop as its event handlers share it: the step's state, what
// a handler answers, and the handlers that end or account for a step (a unit of their own).

#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::plan {
struct CompactItemUpdate;
}

namespace corvo::plan::stream_step {

using task::TaskExecError;

// The step as it runs: its inputs, buffer and counters.
struct Step {
    StreamStepInputs in;
    TurnResponseBuffer buffer;
    StreamStepCounters counters;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool desensitize_warned = false;
    // What the current plan item holds of the buffer since the last publish: the item, the lengths of
    // its texts then, and how much of each buffer text is unchanged since (appends keep it; a clear
    // or a removed marker cuts it). Each event then compares and copies only the changed bytes.
    std::string synced_item = {};
    std::size_t synced_thought = 0, synced_reasoning = 0;
    std::size_t thought_kept = 0, reasoning_kept = 0;
    InvocationMarkerScan marker_scan = {};
    // The synced item's texts as its messages share them, equal to the item's texts since the last
    // publish.
    framework::llm::ReplyText shared_thought = {}, shared_reasoning = {};

    std::size_t reasoning_size() const {
        return buffer.reasoning_content ? buffer.reasoning_content->size() : 0;
    }
    // The buffer is only ever appended to or cleared between publishes: a shorter text was cleared.
    void note_clears() {
        if (buffer.thought.size() < thought_kept) thought_kept = 0;
        if (reasoning_size() < reasoning_kept) reasoning_kept = 0;
    }

    std::optional<std::string> display_name_of(const std::string& agent_run_id, const std::string& fallback) const {
        auto found = in.loop_info.display_names.find(agent_run_id);
        if (found != in.loop_info.display_names.end()) return found->second;
        return fallback;
    }

    std::uint64_t elapsed_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }

    telemetry::DrelmEventContext drelm_context() const { return telemetry::drelm_context_of(in.plan_context.agent()); }
};

enum class Next { read_on };
using Handled = std::expected<std::variant<Next, PlanItemGeneratedResult>, TaskExecError>;

inline Handled read_on() { return Handled(std::in_place, Next::read_on); }
inline Handled end_with(PlanItemGeneratedResult result) { return Handled(std::in_place, result); }
inline Handled fail_with(TaskExecError error) { return std::unexpected(std::move(error)); }

std::int64_t now_ms();
std::uint64_t since(std::int64_t start);

// A timing event of the current span's trace, when there is one.
void record_timing(std::string_view event);

boost::asio::awaitable<std::expected<void, TaskExecError>> emit(TurnMessageSender sender, TurnMessage message);

// Publishes the step's response: the thought as the current plan item. At the end of the response
// its tool calls are dispatched and become the task's plan items; their results are committed by
// the next step. Answers the forced-stop flag.
boost::asio::awaitable<std::expected<bool, TaskExecError>> publish_response(Step& step, bool is_finish);

// Publishes the response, logging a failure instead of answering it.
boost::asio::awaitable<void> publish_dropping_error(Step& step);
// The text's JSON value; an empty object for blank or unreadable text.
boost::json::value parse_or_empty_object(std::string_view text);
// Short forms of texts for the log.
std::string cut_text(std::string_view text);
std::string cut_optional(const std::optional<std::string>& text);
std::optional<std::string> last_parent(const std::optional<std::vector<std::string>>& parents);
// Logs the first token, waits for the turn's snapshot and records both timings.
boost::asio::awaitable<void> first_token_snapshot(Step& step, std::string log_line, const char* finished_line);

boost::asio::awaitable<Handled> on_thought(Step& step, adapter::ThoughtEvent event);
boost::asio::awaitable<Handled> on_tool_call(Step& step, adapter::ToolCallEvent event);
boost::asio::awaitable<std::expected<void, TaskExecError>> upsert_agent_plan_item(Step& step, CompactItemUpdate update);
boost::asio::awaitable<Handled> on_compact(Step& step, adapter::CompactEvent event);
void on_sub_agent_create(Step& step, adapter::SubAgentCreateEvent event);
boost::asio::awaitable<void> on_agent_status(Step& step, adapter::AgentStatusEvent event);
boost::asio::awaitable<Handled> on_history(Step& step, adapter::HistoryEvent event);
void on_generate_summary(Step& step, adapter::GenerateSummaryEvent event);

boost::asio::awaitable<Handled> on_turn_completion(Step& step, adapter::TurnCompletionEvent event);
boost::asio::awaitable<Handled> on_error(Step& step, adapter::ErrorEvent event);
boost::asio::awaitable<Handled> on_content_security(Step& step, adapter::ContentFilterEvent event);
boost::asio::awaitable<Handled> on_token_usage(Step& step, adapter::TokenUsageEvent event);
boost::asio::awaitable<Handled> on_tool_cache_data(Step& step, adapter::ToolCacheDataEvent event);
boost::asio::awaitable<Handled> on_obtain_context(Step& step, adapter::ObtainContextEvent event);

}  // namespace corvo::plan::stream_step
