/*
 * Lets a caller run a formatter only after its declared inputs are found present, and gives
 * formatters without sub-agent support a failing default.
 */
#include "framework/prompt/prompt_formatter.hpp"

namespace corvo::framework::prompt {

namespace asio = boost::asio;
namespace ppe = core::prompt_provider_error;

asio::awaitable<FormatResult> PromptFormatter::format_checked(PromptInputs inputs) const {
    auto checked = check_required(inputs, input_keys());
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The check only read the inputs, so they move on whole.
    co_return co_await format(std::move(inputs));
}

asio::awaitable<PromptResult> PromptFormatter::render_sub_agent_result(PromptInputs) const {
    co_return std::unexpected(PromptProviderError(ppe::RenderFail{"Not implemented"}));
}

}  // namespace corvo::framework::prompt
