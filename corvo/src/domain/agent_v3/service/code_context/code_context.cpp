#include "domain/agent_v3/service/code_context/code_context.hpp"

#include "domain/agent_v3/prompt_provider/render_entries.hpp"

namespace corvo::agent_v3 {

namespace {
constexpr std::string_view workspace_tag = "#Workspace";
constexpr std::string_view failure_prefix = "code context retrieval error: ";
}  // namespace

std::string code_context_query(const std::vector<chat::ContentPart>& parts) {
    std::string text;
    bool first = true;
    for (const auto& part : parts) {
        if (part.kind != 0) continue;
        if (!first) text += '\n';
        first = false;
        text += *part.text;
    }
    for (auto at = text.find(workspace_tag); at != std::string::npos; at = text.find(workspace_tag, at))
        text.erase(at, workspace_tag.size());
    return text;
}

boost::asio::awaitable<CodeContextOutcome> retrieve_code_context(std::string task_id, CodeContextHandles handles) {
    if (!handles.chat_context) co_return std::unexpected(std::string(failure_prefix) + "no chat context");
    prompt_provider::PlanContext plan = co_await prompt_provider::new_plan_context(std::move(task_id), handles.chat_context);
    // The chat service's own retrieval, handed out once per turn.
    if (!handles.chat_context->retrieve_workspace_in_plan()) {
        auto taken = co_await handles.chat_context->take_ckg_retrieve_result();
        co_return CodeContextOutcome(std::move(taken));
    }
    if (!handles.ckg) co_return std::unexpected(std::string(failure_prefix) + "no code knowledge graph");
    const chat::AgentContext& agent = *plan.agent_context;
    ckg::SnippetRetrievalParams params;
    params.workspace_folders = agent.workspace_folders.value_or(std::vector<std::string>{});
    params.query = code_context_query(handles.chat_context->user_message_content());
    params.user_message_id = plan.user_message_id;
    params.custom_params = agent.custom_params;
    params.limit = 0;
    params.workspace = true;
    params.agent_type = static_cast<std::uint8_t>(handles.chat_context->agent_type());
    auto found = co_await handles.ckg->retrieve_relevant_snippets(agent, std::move(params));
    if (!found) co_return std::unexpected(std::string(failure_prefix) + found.error());
    if (!*found) co_return CodeContextOutcome{};
    std::vector<context::ContextResolverReference> references = (*found)->references;
    co_await handles.chat_context->append_references(std::move(references));
    co_return CodeContextOutcome(std::move((*found)->code_context));
}

}  // namespace corvo::agent_v3
