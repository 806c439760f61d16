#pragma once
// The vond builder process's renderer: the common renderer's steps over the vond builder
// templates (six prompt types, 25 snippets), without a sub-agent result render.

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"

namespace corvo::agent_process_v3 {

using agent_v3::AgentType;

// The prompt type of the turn's agent: search 1, document 2, project preparation 3, web
// development 4, any other (the master and the Dev Agent) 0.
VondBuilderPromptType vond_builder_prompt_type(AgentType agent_type);

class VondBuilderPromptRenderer {
public:
    VondBuilderPromptRenderer(chat::SharedChatContextEntity chat_context, chat::AgentContext agent_context,
                              chat::SharedCustomModel model, VondBuilderPromptType prompt_type, std::uint8_t agent_role,
                              RendererServices services);

    boost::asio::awaitable<std::expected<RenderedMessage, std::string>> render_system_prompt(
        std::shared_ptr<const PromptEntity> entity) const {
        return core_.render_system_prompt(std::move(entity));
    }
    boost::asio::awaitable<std::expected<RenderedMessage, std::string>> render_user_input(
        std::optional<std::uint32_t> token_limit, std::shared_ptr<const PromptEntity> entity) const {
        return core_.render_user_input(token_limit, std::move(entity));
    }
    boost::asio::awaitable<std::optional<PromptTypeTemplate>> load_prompt_type_template() const {
        return core_.load_prompt_type_template();
    }
    boost::asio::awaitable<std::optional<std::string>> load_snippet_template(std::string name) const {
        return core_.load_snippet_template(std::move(name));
    }
    boost::asio::awaitable<RenderedMentions> render_code_mentions(std::optional<std::int32_t> budget,
                                                                  std::shared_ptr<const PromptEntity> entity,
                                                                  bool is_first) const {
        return core_.render_code_mentions(budget, std::move(entity), is_first);
    }
    std::size_t snippet_content_max_chars() const { return core_.snippet_content_max_chars(); }
    VondBuilderPromptType prompt_type() const { return static_cast<VondBuilderPromptType>(core_.prompt_type_code()); }
    // The common renderer the steps run on.
    const PromptRenderer& core() const { return core_; }

private:
    PromptRenderer core_;
};

}  // namespace corvo::agent_process_v3
