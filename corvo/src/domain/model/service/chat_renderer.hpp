#pragma once
// What the rendered model call needs of the prompt construction: the agent renderer's result for
// the call, the render source converted into a render input, and the inline-chat variables added;
// the outcome is the final conversation with the token usage of the rendered prompt.

#include "domain/chat/agent_context.hpp"
#include "domain/model/custom_model.hpp"
#include "domain/model/raw_chat_function.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

struct RenderedConversation {
    std::vector<boost::json::value> messages;  // the final conversation, one value per message
    boost::json::object token_usage;            // among others "current_turn_token"
    std::optional<std::string> user_input;      // the user's input text of the render input
};

struct ChatRenderRequest {
    chat::AgentContext context;  // copies for the renderer
    CustomModel model;
    RawChatFunction function = RawChatFunction::unknown;
    boost::json::value render_source;  // the rendered conversation record of the caller
    std::shared_ptr<void> render_handle;
    std::vector<std::string> features;  // always {"claude35_multi_content"}
};

class ChatRenderer {
public:
    virtual ~ChatRenderer() = default;
    // The error text of a render or of the inline-chat variables.
    virtual boost::asio::awaitable<std::expected<RenderedConversation, std::string>> render(
        ChatRenderRequest request) = 0;
};

// Until the prompt construction is built: every render fails.
class UnavailableChatRenderer final : public ChatRenderer {
public:
    boost::asio::awaitable<std::expected<RenderedConversation, std::string>> render(ChatRenderRequest) override {
        co_return std::unexpected(std::string("the agent renderer is not available"));
    }
};

}  // namespace corvo::model
