#include "domain/toolcall/tools/finish.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tools/finish_products.hpp"

#include "corvo/base/log.hpp"

#include <variant>

namespace corvo::toolcall {

namespace bj = boost::json;

boost::asio::awaitable<FinishToolData> collect_finish_data(std::optional<std::vector<chat::MessageInfo>> messages,
                                                           chat::AgentContext context) {
    FinishToolData data;
    if (messages) data.products = co_await convert_task_content_to_products(std::move(*messages), std::move(context));
    co_return data;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> FinishTool::call(SharedToolcallContext context,
                                                                                 std::string, bj::value params) {
    auto p = deserialize_tool_params<FinishParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    std::optional<std::vector<chat::MessageInfo>> messages;
    chat::SharedChatContextEntity chat;
    if (context)
        if (auto caller = std::dynamic_pointer_cast<const ChatContextCaller>(context->caller_value())) chat = caller->chat_context();
    if (chat) {
        // The turn's items so far may still wait in the entity's buffer.
        co_await chat->flush_content_message();
        auto message = co_await chat->get_turn_content_message();
        const auto* task = message ? std::get_if<chat::TaskContent>(&message->content) : nullptr;
        if (task && !task->content.is_null()) {
            auto content = json::from_value<FinishTaskContent>(task->content);
            if (content) messages = std::move(content->messages);
            else CORVO_LOG_ERROR("finish tool run, parse task content error: {}", content.error().message);
        }
    }
    chat.reset();
    chat::AgentContext request = context && context->request ? context->request_context() : chat::AgentContext{};
    FinishToolData data = co_await collect_finish_data(std::move(messages), std::move(request));
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::string(), json::encode(data)));
}

}  // namespace corvo::toolcall
