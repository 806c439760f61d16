#pragma once
// The agent renderer behind the model service's rendered call. The caller's render handle, when
// set, is an `AgentRenderHandle` (the render input and the renderer's settings); without one the
// render input is made from the converted conversation (its text and images).

#include "domain/model/model_manager.hpp"
#include "domain/model/service/chat_renderer.hpp"
#include "domain/prompt/agent_render.hpp"

#include <memory>

namespace corvo::prompt {

struct AgentRenderHandle {
    std::optional<RenderInput> input;
    std::optional<std::int32_t> prompt_token_limit;
    std::optional<std::int32_t> extra_toolcall_allowance;
    std::optional<PromptSectionRenderOptions> options;
    bool multi_content = false;
    PromptTemplateKind kind = PromptTemplateKind::Chat;
    std::optional<std::int32_t> image_allowance;
    std::optional<std::string> powered_by;
};

// The render input of a converted conversation without a handle.
RenderInput render_input_of(const model::ConvertedConversation& conversation);

// One rendered message as the model call reads it (role and content parts).
boost::json::value rendered_message_value(const Message& message);

class AgentChatRenderer final : public model::ChatRenderer {
public:
    // Without a manager every model renders with the local templates.
    explicit AgentChatRenderer(model::SharedModelManager* manager) : manager_(manager) {}
    boost::asio::awaitable<std::expected<model::ChatRenderResult, std::string>> render(
        model::ChatRenderRequest request) override;

private:
    model::SharedModelManager* manager_;
};

}  // namespace corvo::prompt
