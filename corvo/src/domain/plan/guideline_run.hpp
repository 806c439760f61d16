#pragma once
// The decisions of a guideline run of the client-rendered loop between its steps: the turn limit
// (with the extra turns a step may grant), the retries of a prompt that was too long or a reply
// that was not valid JSON, the tool-set switch, and what an ended run writes.

#include "domain/records/task/task_exec_error.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

inline constexpr std::uint64_t granted_extra_turns = 5;

// What a step asked for.
struct GuidelineStep {
    bool should_continue = false;
    bool stop = false;
    std::uint8_t next_toolcall_set = 0;
    bool extra_turns_granted = false;
};

struct GuidelineCounters {
    std::uint64_t max_turn = 0;
    std::uint64_t turn_count = 0;
    std::uint64_t error_count = 0;
    std::uint64_t extra_turns = 0;
};

struct GuidelineVerdict {
    enum class Next { step, finish, fail };
    Next next = Next::step;
    // The tool set of the next step.
    std::uint8_t toolcall_set = 0;
    std::optional<task::TaskExecError> error;
    // Whether the end-of-run step runs before the run ends, and whether it reports the turn limit.
    bool run_finish_step = false;
    bool max_turn_exceeded = false;
    // The kind of the exception message written for a failed run; none writes none.
    std::optional<std::uint8_t> exception_kind;
};

// Decides after one step. `prompt_too_long_compress_num` is the run's count of compressions for a
// prompt that was too long; `current_set` the tool set of the step.
GuidelineVerdict decide_guideline_step(GuidelineCounters& counters,
                                       const std::expected<GuidelineStep, task::TaskExecError>& outcome,
                                       std::uint64_t prompt_too_long_compress_num, std::uint8_t current_set);

// The tool sets a step may offer: 0 the run's tools, 1 those and then condense_shallow_memento.
inline constexpr std::uint8_t standard_toolcall_set = 0;
inline constexpr std::uint8_t condense_shallow_memento_toolcall_set = 1;
// "Standard", "WithCondenseShallowMemento".
std::string_view toolcall_set_debug_text(std::uint8_t set);
// The DEBUG line of a switch of tool sets, naming the tools offered before it.
std::string toolcall_set_change_line(std::uint8_t from, std::uint8_t to, const std::vector<std::string>& tool_names);

// One step's report: its payload, with `error` the kind name of the step's error (empty for a
// success), ended with its metrics as the plan-step event, then "plan finish cost: <ms>ms".
void report_guideline_step(telemetry::DrelmEvent started, const telemetry::DrelmEventContext& context,
                           telemetry::PlanDrelmEventParams payload, const telemetry::PlanTokenUsageMetrics& metrics,
                           const std::optional<task::TaskExecError>& error);

// The first entry whose model is part of the model's name (an empty one is part of every name), or
// that is "*".
const dynamic_config::DynamicAgenticFlowConfigMatch* match_agentic_flow_config(
    const std::vector<dynamic_config::DynamicAgenticFlowConfigMatch>& entries, std::string_view model_name);

// The steps left until the next cache boundary after `turn_count` steps, for the match's step sizes;
// none without a match or sizes.
std::optional<std::uint64_t> left_turns_for_step(const dynamic_config::DynamicAgenticFlowConfigMatch* match,
                                                 std::uint64_t turn_count);

}  // namespace corvo::plan
