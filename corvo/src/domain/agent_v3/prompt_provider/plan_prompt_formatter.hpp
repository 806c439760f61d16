#pragma once
// The tool blocks of prompts that list tools in text: one JSON object per tool (description, name,
// parameters, in this order) between a "<tool>" and a "</tool>" line. Also the defaults of the plan
// prompt providers' formatter lookup.

#include "domain/model/model_manager.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "framework/core/error.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::prompt_provider {

struct ToolBlockInput {
    const toolcall::ToolCollect* tools = nullptr;
    const chat::AgentContext* agent_context = nullptr;
    toolcall::ToolPromptSelection selection;
    const model::CustomModel* model = nullptr;
    const toolcall::ModelConfigView* view = nullptr;  // read-locked by the caller; may be null
};

struct ToolBlock {
    std::string name;
    std::string block;
    std::string note;  // the definition's second descriptive text
    bool operator==(const ToolBlock&) const = default;
};

// Nothing for a tool whose definition is kept from the model; an unknown name is the collection's
// "unknown" tool. Only reads shared data.
std::optional<ToolBlock> format_tool_block(const ToolBlockInput& input, toolcall::ToolName tool);

// A plan prompt provider's formatter, or "No default prompt formatter registered".
inline constexpr std::string_view no_default_formatter_text = "No default prompt formatter registered";
template <class Formatter>
std::expected<std::shared_ptr<Formatter>, framework::core::PromptProviderError> default_formatter(
    const std::shared_ptr<Formatter>& formatter) {
    if (!formatter)
        return std::unexpected(framework::core::PromptProviderError(
            framework::core::prompt_provider_error::RenderFail{std::string(no_default_formatter_text)}));
    return formatter;
}
// Any further argument is not used.
template <class Formatter, class Unused>
std::expected<std::shared_ptr<Formatter>, framework::core::PromptProviderError> formatter_for(
    const std::shared_ptr<Formatter>& formatter, const Unused&) {
    return default_formatter(formatter);
}

}  // namespace corvo::agent_v3::prompt_provider
