#pragma once
// The model gateway adapter over the HTTP client: the raw chat stream with its sealed message
// list, the connection test, the custom-model and provider calls, and the model catalogue's calls
// (the catalogue of a function, the auto-mode pick, the model list).

#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/adapter/model_event_stream.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/llm_client/llm_client.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::adapter {

// What the HTTP client reads of a request's context.
http::ClientContext client_context_of(const chat::AgentContext& context);
// A fresh gateway client for the context, over a freshly built gateway configuration.
http::HTTPClient new_gateway_client(const chat::AgentContext& context);

// Seals the message list of a raw chat so that only the gateway can read it.
class MessageSealer {
public:
    virtual ~MessageSealer() = default;
    virtual std::expected<util::SealedPayload, std::string> seal(std::string_view text) const = 0;
};
// Seals under the setting CORVO_PAYLOAD_SEAL_KEY; fails while it is not set.
std::shared_ptr<const MessageSealer> setting_message_sealer();

using StringEncrypter = std::function<std::expected<std::string, std::string>(std::string_view)>;

// How the direct road reaches a user-configured model: the model client's chat by default.
using ModelClientChat = std::function<boost::asio::awaitable<
    std::expected<std::unique_ptr<llm_client::ChunkStream>, llm_client::LLMClientError>>(
    llm_client::LLMClient, llm_client::LLMClientRequest, llm_client::MetricsCallback,
    std::optional<base::CancellationToken>)>;

// The model events of a user-configured model's chunk stream: errors become code 985, usage,
// finish, output (tool calls ordered by their index) and extra information as the gateway would
// send them.
class CustomModelEventStream final : public LLMEventSource {
public:
    explicit CustomModelEventStream(std::unique_ptr<llm_client::ChunkStream> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::optional<LLMStreamItem>> next() override;
    bool times_reads() const override { return inner_->times_reads(); }
    void stop_on(base::CancellationToken token) override { inner_->stop_on(std::move(token)); }
    boost::asio::awaitable<TimedStreamItem> next_before(std::chrono::steady_clock::time_point deadline) override;

private:
    std::optional<LLMStreamItem> event_of(std::optional<llm_client::ChunkItem>&& item) const;

    std::unique_ptr<llm_client::ChunkStream> inner_;
};
// One chunk as a model event.
LLMStreamEvent custom_model_event(llm_client::LLMClientResponse chunk);

// The direct road's request: `messages` from the gateway with "custom" tool calls of assistant
// messages sent as "function" calls with arguments "{}".
llm_client::LLMClientRequest custom_model_request(const LLMRawChatRequest& request, const model::CustomModel& model,
                                                  std::vector<llm_client::LLMClientMessage> messages,
                                                  std::string user);
// The model name the provider is asked for: `model_name` of a preset, else the part of
// `config_name` after its last "//".
std::string custom_model_name(const model::CustomModel& model);

class GatewayLLMAdapter final : public LLMAdapter {
public:
    using ClientFactory = std::function<http::HTTPClient(const chat::AgentContext&)>;

    // Clients from new_gateway_client, the sealing setting, the model client's string cipher.
    GatewayLLMAdapter();
    GatewayLLMAdapter(ClientFactory clients, std::shared_ptr<const MessageSealer> sealer, StringEncrypter encrypt,
                      ModelClientChat chat = {});

    boost::asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> llm_raw_chat(
        chat::AgentContext context, model::CustomModel model, LLMRawChatRequest request,
        std::string span_id, std::optional<base::CancellationToken> token) override;
    // A user-configured model without a provider.
    bool refuses_at_once(const model::CustomModel& model) const override;
    boost::asio::awaitable<std::string> get_ide_base_url(chat::AgentContext context) override;
    GatewayResult<ModelCommonResponse> connect_model(chat::AgentContext context,
                                                     ModelConnectRequest request) override;
    GatewayResult<ModelCommonResponse> update_model(chat::AgentContext context,
                                                    ModelUpdateRequest request) override;
    GatewayResult<ModelCommonResponse> add_model(chat::AgentContext context, ModelAddRequest request) override;
    GatewayResult<ProvidersListResponse> get_providers(chat::AgentContext context) override;
    GatewayResult<GetModelSelectionModesResponse> get_model_selection_mode_info(
        chat::AgentContext context) override;
    boost::asio::awaitable<std::expected<model::DetailParamResponse, model::ModelManagerError>> get_model_detail_param(
        chat::AgentContext context, model::DetailParamRequest request) override;
    GatewayResult<model::AutoModelSelectionResponse> get_auto_model_info(
        chat::AgentContext context, model::AutoModelSelectionRequest request) override;
    GatewayResult<model::ModelListResponse> get_model_list(chat::AgentContext context,
                                                           model::ModelListRequest request) override;

    // The direct road of a user-configured model: the gateway renders the messages, the model
    // client sends them to the user's provider.
    boost::asio::awaitable<std::expected<LLMEventStream, http::HTTPRequestError>> llm_raw_chat_custom_model(
        chat::AgentContext context, model::CustomModel model, LLMRawChatRequest request,
        std::optional<base::CancellationToken> token);
    GatewayResult<std::vector<llm_client::LLMClientMessage>> get_custom_model_raw_message(
        chat::AgentContext context, LLMRawChatRequest request);

private:
    ClientFactory clients_;
    std::shared_ptr<const MessageSealer> sealer_;
    StringEncrypter encrypt_;
    ModelClientChat chat_;
};

}  // namespace corvo::adapter

