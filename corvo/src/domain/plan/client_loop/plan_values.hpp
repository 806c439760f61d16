#pragma once
// The run's plan values of the client-rendered loop: shared by the turns of one run and by its
// caller. The value records describe the calls of the current reply; the rest accumulates over
// the run.

#include "domain/plan/client_loop/edited_ranges.hpp"
#include "domain/plan/client_loop/reply_parsing.hpp"
#include "domain/plan/client_loop/tool_messages.hpp"
#include "domain/plan/client_loop/turn_rules.hpp"
#include "domain/prompt/render_input.hpp"
#include "domain/records/adapter/llm_raw_chat_request.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::plan {

// One call of the current reply as the IDE sees it.
struct PlanValueRecord {
    std::string id;  // empty until the call is first processed
    bool reported = false;
    std::string reasoning;
    std::string tool_name;
    boost::json::value params;
    boost::json::value result;
    std::optional<boost::json::value> display_extra;
    std::optional<chat::MessagePlanItem> plan_item;
    std::uint64_t revision = 0;  // raised by every change the IDE should see
};

// One finished call of the run.
struct PlanItemEntry {
    std::string tool_name;
    std::optional<agent_v3::AgentType> agent_type;
};

bool no_files_edited(const EditedFilesRecord& record);

struct PlanCounters {
    std::atomic<std::int64_t> history_tokens{0};
    std::atomic<std::int64_t> prompt_tokens_estimate{0};
    std::atomic<std::uint64_t> prompt_tokens{0};
    std::atomic<std::uint64_t> completion_tokens{0};
    std::atomic<std::uint64_t> reasoning_tokens{0};
    std::atomic<std::uint64_t> cache_read_input_tokens{0};
    std::atomic<std::uint64_t> cache_creation_input_tokens{0};
    std::atomic<std::uint64_t> max_mode_compress_started{0};
    std::atomic<std::uint64_t> max_mode_not_compressed{0};
    std::atomic<std::uint64_t> prompt_too_long{0};
    std::atomic<std::uint64_t> prompt_too_long_compress_failed{0};
    // Read, plus one, into the diagnostics progress record.
    std::atomic<std::uint64_t> diagnostics_runs{0};
};

// The diagnostics read after a finish: the model's name, whether the diagnostics were read
// ("true" / "false"), and "false".
struct DiagnosticsMarker {
    std::string model_name;
    std::string read = "true";
    std::string third = "false";
    bool operator==(const DiagnosticsMarker&) const = default;
};
// 1, the edited files, the files and the diagnostics read, the run's diagnostics counter + 1, 0, 0, 0.
using DiagnosticsProgress = std::array<std::uint64_t, 8>;

struct PlanValuesV2 {
    prompt::RenderInput render_input;  // what the turn's prompt was rendered from
    std::optional<std::string> system_prompt;
    // Sent right after the system prompt when the turn uses session context.
    std::optional<std::string> session_context_prompt;
    std::optional<std::vector<adapter::LLMRawChatTool>> tools;
    bool native = false;

    // The current reply.
    std::vector<PlanValueRecord> values;
    std::size_t executed = 0;  // the index of the first call of the reply not yet run

    // The run.
    std::vector<DispatchedCall> dispatched;
    std::size_t agent_start = 0;
    std::vector<ExecutedToolcall> executed_calls;
    std::vector<PlanItemEntry> plan_items;
    FunctionMaps function_maps;
    std::string finish_tool = "finish";
    EditedFilesRecord edited_files;
    bool lint_fix_done = false;
    std::optional<DiagnosticsMarker> diagnostics_marker;
    std::optional<DiagnosticsProgress> diagnostics_progress;
    std::map<std::size_t, ParsedToolcall> output_limit_calls;  // by index: the calls that go on after a cut
    std::map<std::string, std::string> analytics;
    std::uint64_t history_token_budget = 0;
    std::uint64_t compression_marker = 0;
    PlanCounters counters;

    // The value record of the index-th call of the reply, created on demand.
    PlanValueRecord& value_at(std::size_t index);
    // Starts a new reply: no value records, nothing executed, no kept calls.
    void reset_reply();
};

}  // namespace corvo::plan
