#pragma once
// A v3 formatter over a provider's default prompt formatter (the agent roles' kind): the planning
// step's render entries become the formatter's typed inputs, and its formatted prompt the step's
// rendering.

#include "domain/agent_v3/prompt_provider/render_entries.hpp"
#include "framework/prompt/prompt_formatter.hpp"

#include <memory>

namespace corvo::agent_v3::prompt_provider {

// The render entries as the formatter's inputs: the chat context, the plan context (the user's
// query, the history ids and the resolved context from the chat context's task input), the
// instruction, the role (a sub-agent role when "agent_info" is 1), the render option and the
// plan-mode marker.
framework::prompt::PromptInputs formatter_inputs(framework::prompt::RenderContext context);

// The formatted prompt as a rendering: the system prompt's text, the user text, the token figures.
RenderResult render_result_of(const framework::prompt::FormattedPrompt& prompt);

std::shared_ptr<V3PromptFormatter> bridge_formatter(std::shared_ptr<framework::prompt::PromptFormatter> formatter);

}  // namespace corvo::agent_v3::prompt_provider
