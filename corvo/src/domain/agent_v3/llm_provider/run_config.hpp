#pragma once
// The run configuration of one call of the v3 model client, built by its caller per call.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/llm/llm.hpp"
#include "framework/tool/tool_box.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::llm_provider {

enum class ToolChoiceMode { Auto, None, Required };

// A mode, or the named tools the model must choose from.
struct V3ToolChoice {
    std::optional<ToolChoiceMode> mode;
    std::vector<std::string> names;
};

struct RequestOptions {
    std::optional<boost::json::value> value;
    std::optional<std::string> text;
};

struct LLMRunConfig {
    model::CustomModel model;
    chat::AgentContext agent_context;
    std::optional<std::vector<framework::tool::ToolDefinition>> tools;
    bool add_placeholder_tool = false;
    std::optional<V3ToolChoice> tool_choice;
    std::optional<std::string> agent_name;
    std::optional<std::string> request_label;
    RequestOptions request_options;
    std::optional<std::string> trailing_user_text;
    std::optional<base::CancellationToken> cancellation_token;
    bool enable_native_function_call = false;
    bool prefill_agent_name = false;
    bool use_agent_type = false;
    std::uint8_t provider_code = 17;
    AgentType agent_type = AgentType::builder;
    AgentType secondary_agent_type = AgentType::builder;
};

// The built-in default model (a preset: its stream never times out), builder agent types,
// provider code 17 and every flag off.
LLMRunConfig default_llm_run_config();

}  // namespace corvo::agent_v3::llm_provider
