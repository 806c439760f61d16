/*
 * Checks a render context against a list of required types and renders only when none is missing.
 * The provider's optional operations fail by default with a RenderFail value. The shared provider
 * passes its operations on to the provider it wraps.
 */
#include "framework/prompt/prompt_provider.hpp"

namespace corvo::framework::prompt {

namespace asio = boost::asio;
namespace ppe = core::prompt_provider_error;

bool render_context_contains(const RenderContext& context, const RequiredEntry& entry) {
    return context.contains(entry.type);
}

std::expected<void, PromptProviderError> check_required(const RenderContext& context,
                                                         const std::vector<RequiredEntry>& required) {
    // List order decides which gap is named: with the second and third entries missing, only the
    // second is reported.
    for (const auto& entry : required)
        if (!render_context_contains(context, entry))
            return std::unexpected(PromptProviderError(ppe::MissingVariable{entry.name}));
    return {};
}

// Not virtual: on a SharedPromptProvider it checks the entries copied from the inner provider at
// construction, and render then forwards to the inner render, not to the inner checked_render.
asio::awaitable<PromptResult> PromptProvider::checked_render(RenderContext context) {
    auto checked = check_required(context, required_entries());
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return co_await render(context);
}

asio::awaitable<PromptResult> PromptProvider::render_owned(RenderContext) {
    co_return std::unexpected(PromptProviderError(ppe::RenderFail{"Not implemented"}));
}

asio::awaitable<PromptResult> PromptProvider::get_prompt_template(std::string) {
    co_return std::unexpected(PromptProviderError(ppe::RenderFail{"Not implemented"}));
}

asio::awaitable<std::expected<std::shared_ptr<PromptFormatter>, PromptProviderError>>
PromptProvider::get_default_formatter() {
    co_return std::unexpected(PromptProviderError(ppe::RenderFail{"No default prompt formatter registered"}));
}

asio::awaitable<std::expected<std::shared_ptr<PromptFormatter>, PromptProviderError>>
SharedPromptProvider::get_default_formatter() {
    co_return co_await inner_->get_default_formatter();
}

asio::awaitable<PromptResult> SharedPromptProvider::render(RenderContext context) {
    co_return co_await inner_->render(context);
}

asio::awaitable<PromptResult> SharedPromptProvider::render_owned(RenderContext context) {
    // Moved on, where render above hands the inner provider a copy of the context.
    co_return co_await inner_->render_owned(std::move(context));
}

asio::awaitable<PromptResult> SharedPromptProvider::get_prompt_template(std::string name) {
    co_return co_await inner_->get_prompt_template(std::move(name));
}

}  // namespace corvo::framework::prompt
