/*
 * Turns one model call's render request into prompt messages by running a fresh AgentRenderer for
 * it. The settings come from the request's model and, when there is one, the caller's handle; a
 * manager adds remote templates, and each rendered message is then encoded to JSON. A failed
 * render comes back as the renderer's own error text.
 */
#include "domain/prompt/agent_chat_renderer.hpp"

#include "domain/model/service/model_call_helpers.hpp"
#include "domain/prompt/message_parts.hpp"

#include "corvo/base/json_codec.hpp"

namespace corvo::prompt {

RenderInput render_input_of(const model::ConvertedConversation& conversation) {
    RenderInput input;
    input.user_input = conversation.text;
    for (const auto& image : conversation.images) {
        context::Multimedia part;
        part.resource_type = "image";
        part.resource_id = image.url;
        // The sizes arrive unsigned and are stored signed, so they are capped first: 3000000000
        // becomes 2147483647 and not a negative width.
        part.width = static_cast<std::int32_t>(std::min<std::uint32_t>(image.width, INT32_MAX));
        part.height = static_cast<std::int32_t>(std::min<std::uint32_t>(image.height, INT32_MAX));
        input.multi_content.push_back(std::move(part));
    }
    return input;
}

boost::json::value rendered_message_value(const Message& message) {
    return json::encode(convert_multi_content_parts(message));
}

boost::asio::awaitable<std::expected<model::ChatRenderResult, std::string>> AgentChatRenderer::render(
    model::ChatRenderRequest request) {
    // The cast is unchecked, so whoever sets render_handle must put an AgentRenderHandle there.
    auto handle = std::static_pointer_cast<AgentRenderHandle>(request.render_handle);
    AgentRendererConfig config;
    config.model_name = request.model.model_name;
    config.max_mode = model::model_max_mode(request.model);
    config.extra_config = request.model.extra_config;
    if (handle) {
        config.prompt_token_limit = handle->prompt_token_limit;
        config.extra_toolcall_allowance = handle->extra_toolcall_allowance;
        config.options = handle->options;
        config.multi_content = handle->multi_content;
        config.kind = handle->kind;
        config.image_allowance = handle->image_allowance;
        config.powered_by = handle->powered_by;
    }
    std::optional<PromptTemplateSet> remote;
    if (manager_) {
        auto state = co_await manager_->read();
        // config.kind is read here, so this has to come after the handle block and before config
        // is moved into the renderer.
        remote = prompt_templates_for_model(*state, request.context, request.function, request.model.config_name,
                                            request.model.model_name, false, config.kind);
    }
    AgentRenderer renderer(std::move(config), std::move(remote));
    // The handle's input is copied, not moved, so the handle keeps it after this call.
    auto input = handle && handle->input ? *handle->input : render_input_of(request.render_input);
    auto rendered = renderer.render(std::move(input));
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    model::ChatRenderResult result;
    for (const auto& message : rendered->messages) result.messages.push_back(rendered_message_value(message));
    result.token_usage = std::move(rendered->token_usage);
    co_return result;
}

}  // namespace corvo::prompt
