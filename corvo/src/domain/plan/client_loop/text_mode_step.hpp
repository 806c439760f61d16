#pragma once
// The reading of model-written JSON that the loop and the v3 model client share: repaired locally,
// and for a complete reply that does not read, repaired by the model once (the fix-JSON prompt).
// `TextModeToolCallStep` is the v3 model client's text-mode step over it.

#include "domain/agent_v3/llm_provider/text_mode_step.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/client_loop/reply_parsing.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::plan {

// Where a model repair of a reply is asked.
struct ModelRepairScope {
    std::shared_ptr<model::ModelService> models;
    chat::AgentContext context;
    model::CustomModel model;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    std::string user_message_id;
    std::optional<base::CancellationToken> token;
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

std::optional<adapter::RawChatRequestType> request_type_of(std::uint8_t category);

// Read locally; while streaming (`is_finish` off) a text that does not read is LLMInvalidJSONError;
// a complete one goes to the model unless its first byte opens no object or array
// (LLMInvalidJSONShouldFixError with an excerpt, also when the model's answer does not read).
template <class T>
boost::asio::awaitable<std::expected<T, task::TaskExecError>> read_model_json(ModelRepairScope scope,
                                                                              std::string text, bool is_finish);

class TextModeToolCallStep final : public agent_v3::llm_provider::TextModeStep {
public:
    explicit TextModeToolCallStep(ModelRepairScope scope) : scope_(std::move(scope)) {}

    // The reply object's "assistant" is the answer; its first call's thought the reasoning, its name
    // and params the call.
    boost::asio::awaitable<std::expected<agent_v3::llm_provider::TextModeCall, task::TaskExecError>> run(
        std::string text, bool report_invalid_json) override;

private:
    ModelRepairScope scope_;
};

}  // namespace corvo::plan
