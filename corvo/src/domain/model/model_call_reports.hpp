#pragma once
// The analytics records of one model request and of its success, filled the same way by every
// model-call path.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvo::model {

// What a model is called for.
enum class ModelUsageKind : std::uint8_t {
    chat_completion = 0,
    fast_apply = 1,
    summary = 2,
    context_selection = 3,
    custom_model = 4,
    reader = 5,
    default_usage = 6,
    input_optimization = 7,
    title_generation = 8,
    custom_agent_generation = 9,
    inline_chat = 10,
    image_ocr = 11,
    unknown = 12,
};
std::string_view model_usage_kind_as_str(ModelUsageKind kind);

// The agent a request is made for, as the reports name it.
struct ModelCallAgent {
    agent_v3::AgentType type = agent_v3::AgentType::builder;
    std::string chat_type;
    std::string name;
    bool is_enterprise = false;
};

// "builtin" for every built-in agent type; a custom agent is "enterprise" or "personal".
std::string_view model_call_agent_source(const ModelCallAgent& agent);

telemetry::AgentCodeCompRequestQuenbyParams build_code_comp_request_params(const CustomModel& model,
                                                                          std::string session_id,
                                                                          std::string message_id,
                                                                          const ModelCallAgent& agent,
                                                                          ModelUsageKind usage);
// The success record of a request: the request's keys and the call's duration in milliseconds.
telemetry::AgentCodeCompRequestSuccessQuenbyParams code_comp_success_of(
    telemetry::AgentCodeCompRequestQuenbyParams request, double duration_ms);
// The same keys, with `duration` the whole milliseconds of `elapsed`.
telemetry::AgentCodeCompRequestSuccessQuenbyParams build_code_comp_success_params(
    const CustomModel& model, std::string session_id, std::string message_id, const ModelCallAgent& agent,
    ModelUsageKind usage, std::chrono::nanoseconds elapsed);

}  // namespace corvo::model
