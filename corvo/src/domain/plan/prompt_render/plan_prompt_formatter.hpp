#pragma once
// The plan's prompt component as the formatter of the v3 agents' plan prompt provider: a planning
// step's render entries become the component's inputs, and its output the step's rendering.

#include "domain/agent_v3/prompt_provider/render_entries.hpp"
#include "domain/plan/prompt_render/plan_prompt.hpp"

#include <memory>

namespace corvo::plan::prompt_render {

class PlanPromptFormatter final : public agent_v3::prompt_provider::V3PromptFormatter {
public:
    explicit PlanPromptFormatter(std::shared_ptr<const PlanPrompt> prompt) : prompt_(std::move(prompt)) {}

    // The plan context is built for the agent run over the turn's chat context; the render
    // option's run id is the text kept with the user input, its user-prompt switch the history
    // save; the step's tools are listed in text.
    boost::asio::awaitable<agent_v3::prompt_provider::FormatterResult> render(
        framework::prompt::RenderContext context) override;

private:
    std::shared_ptr<const PlanPrompt> prompt_;
};

// The step's rendering: the system prompt, the session context and the final input, with the
// token figures; the render input only when the model collects it.
agent_v3::RenderResult render_result_of(PlanPromptOutput output, bool collect_render_input);

}  // namespace corvo::plan::prompt_render
