#pragma once
// The default agent process's prompt provider: one formatter, under "default", that fills a turn's
// prompt variables, renders its system and user messages and saves the user message, and renders
// a finished sub-agent's result for its parent.

#include "domain/agent_process_v3/common/default/prompt/formatter_steps.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "framework/prompt/prompt_formatter.hpp"

#include <memory>

namespace corvo::agent_process_v3 {

using agent_v3::AgentType;

// The user input token limit when the model has none, and the budget's defaults.
inline constexpr std::uint32_t default_user_input_token_limit = 45000;
inline constexpr std::int32_t default_user_input_min_tokens = 15000;
inline constexpr double default_user_input_ratio = 0.75;
inline constexpr std::int64_t first_message_reserved_tokens = 20000;

// max(minimum, int((limit - used) * ratio)), int() truncating toward zero and saturating.
std::uint32_t user_input_token_budget(std::uint32_t limit, std::int64_t used, std::int32_t minimum, double ratio);

// 1 for a search agent, 3 for a custom agent running as a sub-agent (odd role), else 0.
PromptType formatter_prompt_type(AgentType agent_type, bool has_custom_agent, std::uint8_t agent_role);

class DefaultV3PromptFormatter final : public framework::prompt::PromptFormatter {
public:
    explicit DefaultV3PromptFormatter(FormatterServices services) : services_(std::move(services)) {}

    boost::asio::awaitable<framework::prompt::FormatResult> format(framework::prompt::PromptInputs inputs) const override;
    std::vector<framework::prompt::RequiredEntry> input_keys() const override;
    boost::asio::awaitable<framework::prompt::PromptResult> render_sub_agent_result(
        framework::prompt::PromptInputs inputs) const override;

private:
    FormatterServices services_;
};

class DefaultV3PromptProvider final : public FormatterPromptProvider {
public:
    explicit DefaultV3PromptProvider(Formatters formatters)
        : FormatterPromptProvider("DefaultV3PromptProvider", std::move(formatters)) {}
};

std::shared_ptr<framework::prompt::PromptProvider> make_default_v3_prompt_provider(FormatterServices services);

}  // namespace corvo::agent_process_v3
