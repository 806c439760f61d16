#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_renderer.hpp"

namespace corvo::agent_process_v3 {

VondBuilderPromptType vond_builder_prompt_type(AgentType agent_type) {
    switch (agent_type) {
        case AgentType::vond_builder_search: return VondBuilderPromptType::search_agent;
        case AgentType::vond_builder_document: return VondBuilderPromptType::document_agent;
        case AgentType::vond_builder_project_preparation: return VondBuilderPromptType::project_preparation_agent;
        case AgentType::vond_builder_web_development: return VondBuilderPromptType::web_development_agent;
        default: return VondBuilderPromptType::master_agent;
    }
}

VondBuilderPromptRenderer::VondBuilderPromptRenderer(chat::SharedChatContextEntity chat_context,
                                                     chat::AgentContext agent_context, chat::SharedCustomModel model,
                                                     VondBuilderPromptType prompt_type, std::uint8_t agent_role,
                                                     RendererServices services)
    : core_(std::move(chat_context), std::make_shared<const chat::AgentContext>(std::move(agent_context)),
            std::move(model), prompt_type, agent_role, std::move(services)) {}

}  // namespace corvo::agent_process_v3
