#pragma once
// The model service: the one way the library's domain services ask a model for an answer, and the
// custom-model and provider calls of the model handler.

#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/records/adapter/model_management_records.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_call_error.hpp"
#include "domain/records/model/model_list_records.hpp"
#include "domain/model/service/chat_renderer.hpp"
#include "domain/model/service/llm_call_from.hpp"
#include "domain/model/service/raw_chat.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

// The inputs of a raw call besides the context and the model.
struct LlmRawChatArgs {
    std::vector<RawChatMessage> messages;
    std::optional<std::vector<adapter::LLMRawChatTool>> tools;
    std::optional<std::string> user_message_id;
    RawChatFunction function = RawChatFunction::unknown;
    LLMCallFrom usage = LLMCallFrom::chat;
    std::optional<adapter::RawChatRequestType> request_type;
    std::optional<boost::json::value> render_input;  // read as a render input: its variables and context
    std::optional<std::string> user_input;
    std::optional<agent_v3::AgentType> agent_type;
    std::optional<std::string> chat_process_version;
    std::optional<boost::json::value> tool_choice;
    std::optional<base::CancellationToken> token;
};

// The inputs of a rendered call besides the context and the model.
struct LlmRenderedChatArgs {
    RenderedConversation render_source;
    std::optional<std::string> user_message_id;
    RawChatFunction function = RawChatFunction::unknown;
    std::uint8_t flag = 0;  // not used by the call
    LLMCallFrom from = LLMCallFrom::chat;
    std::optional<adapter::RawChatRequestType> request_type;
    std::optional<agent_v3::AgentType> agent_type;
    std::shared_ptr<void> render_handle;
    std::optional<std::string> chat_process_version;
    std::optional<base::CancellationToken> token;
};

using RawChatResult = std::expected<adapter::LLMEventStream, ModelCallError>;
template <class T>
using ModelResult = boost::asio::awaitable<std::expected<T, ModelCallError>>;

class ModelService {
public:
    virtual ~ModelService() = default;
    virtual ModelResult<ModelListResponse> get_model_list(chat::AgentContext context,
                                                          GetModelListRequest request) = 0;
    virtual boost::asio::awaitable<RawChatResult> llm_raw_chat(chat::AgentContext context,
                                                               CustomModel model, LlmRawChatArgs args) = 0;
    virtual boost::asio::awaitable<RawChatResult> llm_chat_with_render(chat::AgentContext context,
                                                                       CustomModel model,
                                                                       LlmRenderedChatArgs args) = 0;
    virtual ModelResult<void> connect_model(chat::AgentContext context,
                                            adapter::ModelConnectRequest request) = 0;
    virtual ModelResult<adapter::ModelCommonResponse> update_model(chat::AgentContext context,
                                                                   adapter::ModelUpdateRequest request) = 0;
    virtual ModelResult<adapter::ModelCommonResponse> model_connect(chat::AgentContext context,
                                                                    adapter::ModelAddRequest request) = 0;
    virtual ModelResult<adapter::ProvidersListResponse> get_providers(chat::AgentContext context) = 0;
    virtual ModelResult<adapter::GetModelSelectionModesResponse> get_model_selection_mode_info(
        chat::AgentContext context) = 0;
};

}  // namespace corvo::model
