#pragma once
// What the rendered model call needs of the prompt construction: the agent renderer's result for
// the call with the inline-chat variables added to the converted render source; the outcome is the
// final conversation with the token usage of the rendered prompt.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/records/model/rendered_conversation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

struct ChatRenderResult {
    std::vector<boost::json::value> messages;  // the final conversation, one value per message
    boost::json::object token_usage;            // among others "current_turn_token"
};

struct ChatRenderRequest {
    chat::AgentContext context;  // copies for the renderer
    CustomModel model;
    RawChatFunction function = RawChatFunction::unknown;
    ConvertedConversation render_input;  // the caller's rendered conversation, converted
    std::shared_ptr<void> render_handle;
    std::vector<std::string> features;  // always {"claude35_multi_content"}
};

class ChatRenderer {
public:
    virtual ~ChatRenderer() = default;
    // The error text of a render or of the inline-chat variables.
    virtual boost::asio::awaitable<std::expected<ChatRenderResult, std::string>> render(
        ChatRenderRequest request) = 0;
};

}  // namespace corvo::model
