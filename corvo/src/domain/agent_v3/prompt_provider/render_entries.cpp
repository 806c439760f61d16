#include "domain/agent_v3/prompt_provider/render_entries.hpp"

#include "domain/agent_v3/prompt_provider/formatter_bridge.hpp"

#include "domain/agent_v3/prompt_provider/plan_prompt_formatter.hpp"

namespace corvo::agent_v3::prompt_provider {

namespace asio = boost::asio;
using framework::core::PromptProviderError;
using framework::prompt::required_entry;

asio::awaitable<PlanContext> new_plan_context(std::string agent_run_id, chat::SharedChatContextEntity chat_context) {
    PlanContext context;
    context.task_id = std::move(agent_run_id);
    if (chat_context) {
        context.chat_session_id = chat_context->session_id();
        context.user_message_id = chat_context->reply_to_message_id();
        context.agent_context = std::make_shared<const chat::AgentContext>(chat_context->agent_context());
        context.current_model_info = chat_context->current_model_info();
    }
    context.chat_context_entity = std::move(chat_context);
    co_return context;
}

std::vector<framework::prompt::RequiredEntry> v3_required_entries() {
    return {required_entry<PlanContext>("plan_context"),     required_entry<ChatContextEntry>("chat_context"),
            required_entry<CodeContextData>("code_context_data"), required_entry<InstructionText>("instruction"),
            required_entry<AgentRoleInfo>("agent_info"),     required_entry<RenderOption>("render_option")};
}

asio::awaitable<FormatterResult> V3PromptFormatter::checked_render(framework::prompt::RenderContext context) {
    auto checked = framework::prompt::check_required(context, required_);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return co_await render(std::move(context));
}

asio::awaitable<std::expected<std::shared_ptr<V3PromptFormatter>, PromptProviderError>> default_v3_formatter(
    std::shared_ptr<framework::prompt::PromptProvider> provider) {
    auto* v3 = dynamic_cast<V3PromptProvider*>(provider.get());
    if (!v3 && provider) {
        // A provider of the framework's formatters (the agent roles'): its default one, bridged.
        auto formatter = co_await provider->get_default_formatter();
        if (!formatter) co_return std::unexpected(std::move(formatter.error()));
        co_return default_formatter(bridge_formatter(std::move(*formatter)));
    }
    if (!v3) co_return default_formatter(std::shared_ptr<V3PromptFormatter>());
    co_return co_await v3->default_formatter();
}

}  // namespace corvo::agent_v3::prompt_provider
