#pragma once
// The model gateway adapter over the HTTP client: the raw chat stream with its sealed message
// list, the connection test and the custom-model and provider calls.

#include "domain/adapter/llm_adapter.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::adapter {

inline constexpr std::string_view raw_chat_v2_path = "api/ide/v2/llm_raw_chat";
inline constexpr std::string_view connect_path = "api/ide/v1/connect";
inline constexpr std::string_view update_custom_model_path = "api/ide/v1/update_custom_model";
inline constexpr std::string_view add_custom_model_path = "api/ide/v1/add_custom_model";
inline constexpr std::string_view providers_path = "api/ide/v1/providers";
inline constexpr std::string_view chat_mode_path = "api/v1/commercial/chat_mode";

// What the HTTP client reads of a request's context.
http::ClientContext client_context_of(const chat::AgentContext& context);
// A fresh gateway client for the context: the agent domain and application id of the boot
// configuration.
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

class GatewayLLMAdapter final : public LLMAdapter {
public:
    using ClientFactory = std::function<http::HTTPClient(const chat::AgentContext&)>;

    // Clients from new_gateway_client, the sealing setting, the model client's string cipher.
    GatewayLLMAdapter();
    GatewayLLMAdapter(ClientFactory clients, std::shared_ptr<const MessageSealer> sealer, StringEncrypter encrypt);

    boost::asio::awaitable<std::expected<TeamAgentListResponse, common::HandlerError>> team_agent_list(
        TeamAgentListRequest request, const chat::AgentContext& context) override;
    boost::asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> llm_raw_chat(
        const chat::AgentContext& context, const model::CustomModel& model, LLMRawChatRequest request,
        std::string span_id, std::optional<base::CancellationToken> token) override;
    boost::asio::awaitable<std::string> get_ide_base_url(const chat::AgentContext& context) override;
    GatewayResult<ModelCommonResponse> connect_model(const chat::AgentContext& context,
                                                     ModelConnectRequest request) override;
    GatewayResult<ModelCommonResponse> update_model(const chat::AgentContext& context,
                                                    ModelUpdateRequest request) override;
    GatewayResult<ModelCommonResponse> add_model(const chat::AgentContext& context, ModelAddRequest request) override;
    GatewayResult<ProvidersListResponse> get_providers(const chat::AgentContext& context) override;
    GatewayResult<GetModelSelectionModesResponse> get_model_selection_mode_info(
        const chat::AgentContext& context) override;

private:
    ClientFactory clients_;
    std::shared_ptr<const MessageSealer> sealer_;
    StringEncrypter encrypt_;
};

}  // namespace corvo::adapter
