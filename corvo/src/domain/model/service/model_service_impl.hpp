#pragma once
// The model service over the model adapter, and the helpers of its raw call.

#include "domain/chat_message/chat_message_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/model/service/raw_meta_for_prompt.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "infrastructure/llm_client/connection_test.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

// The render input as the raw call reads it: its variables and its prompt context.
struct RenderInputView {
    TemplateVariables variables;
    boost::json::value context;
};
// Nothing when the value is not a render input.
std::optional<RenderInputView> read_render_input(const boost::json::value& render_input);

// What the raw call gathered besides the render input.
struct RawMetaSources {
    std::optional<std::vector<memory::MemoryCommandInfo>> background_commands;
    std::optional<std::vector<RawMetaForPromptSessionIds>> visible_session_ids;
    std::optional<chat::TodoList> todo_list;
};

// The raw prompt meta of a call from its inputs and what was gathered for it.
RawMetaForPrompt build_raw_meta_for_prompt(const chat::AgentContext& context, const CustomModel& model,
                                           const LlmRawChatArgs& args, const std::optional<RenderInputView>& input,
                                           RawMetaSources sources);

// The log line of a rendered call: "<from> call llm input token size: <t>, model name: <m>,
// user_message_id: <u>".
std::string rendered_call_log_line(LLMCallFrom from, const boost::json::object& token_usage,
                                   std::string_view model_name, const std::optional<std::string>& user_message_id);

struct ModelServiceOptions {
    std::shared_ptr<ErrorReportSettingsSource> error_report;  // default: the dynamic configuration
    std::shared_ptr<ChatRenderer> renderer;                   // required: the prompt layer's agent renderer
    std::function<std::expected<std::string, std::string>(std::string_view)> encrypt;  // default: the model client's
    std::shared_ptr<http::CurlClient> connection_client;      // local connection tests; default: the proxied one
    std::function<std::int64_t()> now_ms;                     // default: the system clock
};

class ModelServiceImpl final : public ModelService {
public:
    ModelServiceImpl(std::shared_ptr<memory::MemoryService> memory,
                     std::shared_ptr<chat_message::ChatMessageService> messages,
                     std::shared_ptr<todo_list::TodoListService> todos, std::shared_ptr<adapter::LLMAdapter> adapter,
                     ModelServiceOptions options = {});

    ModelResult<ModelListResponse> get_model_list(chat::AgentContext context,
                                                  GetModelListRequest request) override;
    boost::asio::awaitable<RawChatResult> llm_raw_chat(chat::AgentContext context, CustomModel model,
                                                       LlmRawChatArgs args) override;
    boost::asio::awaitable<RawChatResult> llm_chat_with_render(chat::AgentContext context,
                                                               CustomModel model,
                                                               LlmRenderedChatArgs args) override;
    ModelResult<void> connect_model(chat::AgentContext context, adapter::ModelConnectRequest request) override;
    ModelResult<adapter::ModelCommonResponse> update_model(chat::AgentContext context,
                                                           adapter::ModelUpdateRequest request) override;
    ModelResult<adapter::ModelCommonResponse> model_connect(chat::AgentContext context,
                                                            adapter::ModelAddRequest request) override;
    ModelResult<adapter::ProvidersListResponse> get_providers(chat::AgentContext context) override;
    ModelResult<adapter::GetModelSelectionModesResponse> get_model_selection_mode_info(
        chat::AgentContext context) override;

private:
    // The background commands, the session's recent user messages and the todo list of a raw call
    // by agents of `kinds` (in the run `run_id`).
    boost::asio::awaitable<RawMetaSources> read_meta_sources(chat::AgentContext context,
                                                             std::vector<agent_v3::AgentType> kinds,
                                                             std::optional<std::string> run_id);
    boost::asio::awaitable<void> raw_chat_body(chat::AgentContext context, CustomModel model,
                                               LlmRawChatArgs args, RawChatResult* out);
    boost::asio::awaitable<void> rendered_chat_body(chat::AgentContext context, CustomModel model,
                                                    LlmRenderedChatArgs args, RawChatResult* out);

    std::shared_ptr<memory::MemoryService> memory_;
    std::shared_ptr<chat_message::ChatMessageService> messages_;
    std::shared_ptr<todo_list::TodoListService> todos_;
    std::shared_ptr<adapter::LLMAdapter> adapter_;
    ModelServiceOptions options_;
};

}  // namespace corvo::model
