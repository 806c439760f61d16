#pragma once
// `finish`: the model ends a task. Its result carries an empty summary and, when the task content
// of the turn's assistant message is at hand, the task's products.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::toolcall {

// The finish tool's result data; `products` is null when there is no task content.
struct FinishToolData {
    std::string summary;
    std::optional<agent_v3::tools::FinishDataProducts> products;
    bool operator==(const FinishToolData&) const = default;
};
CORVO_JSON_RECORD(FinishToolData, (), (summary, products))
constexpr json::RecordOptions corvo_json_options(const FinishToolData*) { return {.null_for_absent = true}; }

// The task content stored as an assistant message's content, as far as the finish tool reads it.
struct FinishTaskContent {
    std::string task_id;
    std::optional<std::string> user_message_id;
    std::vector<chat::MessageInfo> messages;
};
CORVO_JSON_RECORD(FinishTaskContent, (), (task_id, user_message_id, messages))

// The caller of a turn's tool run that holds the turn's chat context: the finish tool reads the
// task content of the turn's assistant message through it.
class ChatContextCaller final : public CallerValue {
public:
    explicit ChatContextCaller(chat::SharedChatContextEntity chat) : chat_(std::move(chat)) {}
    const chat::SharedChatContextEntity& chat_context() const { return chat_; }

private:
    chat::SharedChatContextEntity chat_;
};

// An empty summary and, with task content, the products of its messages.
boost::asio::awaitable<FinishToolData> collect_finish_data(std::optional<std::vector<chat::MessageInfo>> messages,
                                                           chat::AgentContext context);

class FinishTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    // Fails with InvalidParams when the parameters are not `FinishParams`; the summary given does
    // not enter the result. The products come from the task content of the caller's chat context.
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FinishToolData);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::FinishTaskContent);
