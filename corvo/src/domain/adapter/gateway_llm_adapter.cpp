#include "domain/adapter/gateway_llm_adapter.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/http/url.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <span>

namespace corvo::adapter {

namespace asio = boost::asio;

namespace {

class SettingMessageSealer final : public MessageSealer {
public:
    std::expected<util::SealedPayload, std::string> seal(std::string_view text) const override {
        auto key = base::read_env_var(base::env::payload_seal_key);
        if (!key || key->empty()) return std::unexpected(std::string("the payload sealing key is not set"));
        auto sealed = util::seal_payload(text, *key);
        std::fill(key->begin(), key->end(), '\0');
        if (!sealed) return std::unexpected(sealed.error().message);
        return std::move(*sealed);
    }
};

http::HTTPRequestError request_error(std::int32_t code, std::string message) {
    http::HTTPRequestError e;
    e.kind = http::HTTPRequestError::Kind::default_error;
    e.code = code;
    e.message = std::move(message);
    return e;
}

std::string mode_type_debug(const std::optional<std::uint8_t>& mode) {
    if (!mode) return "None";
    switch (*mode) {
        case 0: return "Some(Manual)";
        case 1: return "Some(Auto)";
        case 2: return "Some(Max)";
        default: return "Some(" + std::to_string(*mode) + ")";
    }
}

// Replaces `value` by its encrypted form; a text that cannot be encrypted stops the call.
std::expected<void, http::HTTPRequestError> encrypt_in_place(const StringEncrypter& encrypt, std::string_view name,
                                                             std::string& value) {
    auto encrypted = encrypt(value);
    if (!encrypted) return std::unexpected(request_error(1000000, fmt::format("failed to encrypt {}: {}", name, encrypted.error())));
    value = std::move(*encrypted);
    return {};
}

void set_header(http::HeaderMap& headers, std::string name, std::string value) {
    if (http::is_valid_header_value(value)) headers.insert(std::move(name), std::move(value));
}

}  // namespace

http::ClientContext client_context_of(const chat::AgentContext& context) {
    http::ClientContext c;
    c.user_info = context.user_info;
    c.connect_session_id = context.connect_session_id;
    c.version_code = context.version_code;
    c.evaluation_traffic = context.evaluation_traffic_control.has_value();
    c.ruvo_env_name = context.ruvo_env_name;
    c.app_version = context.app_version;
    c.plugin_channel = context.plugin_channel;
    c.common_params = context.common_params;
    c.device_id = context.device_id;
    c.git_repos = context.git_repos;
    return c;
}

http::HTTPClient new_gateway_client(const chat::AgentContext& context) {
    auto boot = ai_config::get_boot_config();
    http::LlmApiPaths paths;
    paths.base_url = boot.agent.domain;
    paths.dcdn_base_url = boot.agent.domain;
    paths.app_id = boot.agent.app_id;
    return http::HTTPClient(client_context_of(context), std::move(paths));
}

std::shared_ptr<const MessageSealer> setting_message_sealer() { return std::make_shared<SettingMessageSealer>(); }

GatewayLLMAdapter::GatewayLLMAdapter()
    : GatewayLLMAdapter(&new_gateway_client, setting_message_sealer(),
                        [](std::string_view text) { return llm_client::encrypt_string(text); }) {}

GatewayLLMAdapter::GatewayLLMAdapter(ClientFactory clients, std::shared_ptr<const MessageSealer> sealer,
                                     StringEncrypter encrypt)
    : clients_(std::move(clients)), sealer_(std::move(sealer)), encrypt_(std::move(encrypt)) {}

asio::awaitable<std::expected<TeamAgentListResponse, common::HandlerError>> GatewayLLMAdapter::team_agent_list(
    TeamAgentListRequest, const chat::AgentContext&) {
    co_return std::unexpected(common::HandlerError{2000000, "team agent list is not available"});
}

asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> GatewayLLMAdapter::llm_raw_chat(
    const chat::AgentContext& context, const model::CustomModel&, LLMRawChatRequest request, std::string span_id,
    std::optional<base::CancellationToken> token) {
    const std::string active_trace = base::current_span_trace_id().value_or("");
    base::Span span("llm_raw_chat");
    span.record("trace_id", active_trace);
    span.record("span_id", span_id);
    http::HTTPClient client = clients_(context);
    CORVO_LOG_DEBUG("REQ: {}", mode_type_debug(request.mode_type));

    std::string messages = json::to_text(json::encode(request.messages));
    auto sealed = sealer_->seal(messages);
    if (!sealed)
        co_return std::unexpected(
            model::ModelCallError::of(model::ModelCallError::Kind::system, "Failed to masticate vegetables: " + sealed.error()));
    request.message = base::base64_encode(sealed->sealed);
    request.messages.clear();
    const std::string pin = base::to_hex(std::span<const unsigned char>(sealed->pin));
    CORVO_LOG_DEBUG("random_bytes: {}", pin);

    const std::string function = std::string(model::raw_chat_function_wire_name(request.function));
    http::HeaderMap headers;
    headers.insert("X-Request-Pin", pin);
    headers.insert("X-Requested-At", std::to_string(sealed->timestamp));
    set_header(headers, "X-App-Function", function);
    set_header(headers, "X-Ide-Function", function);
    std::string call_trace = span_id.empty()
                                 ? fmt::format("{:x}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count())
                                 : span_id;
    set_header(headers, "x-flow-traceparent", fmt::format("04-{}-{}-01", active_trace, call_trace));
    set_header(headers, "x-ide-version", base::env_or(base::env::app_version, ""));
    set_header(headers, "x-ide-version-type", base::env_or(base::env::quality, ""));
    if (base::env_or(base::env::disable_quellon_prompt, "") == "1") headers.insert("x-agent-debug-mode", "1");
    CORVO_LOG_DEBUG("[LLMAdapter] headers: {}", headers.debug_text());

    http::StreamRequestOptions options;
    options.headers = std::move(headers);
    auto events = http::fetch_stream_v2(client, std::string(raw_chat_v2_path), std::move(request), std::move(options),
                                        std::move(token));
    co_return std::make_unique<ModelEventStream>(std::move(events));
}

asio::awaitable<std::string> GatewayLLMAdapter::get_ide_base_url(const chat::AgentContext& context) {
    http::HTTPClient client = clients_(context);
    auto url = co_await http::choose_base_url(client, false);
    co_return url;
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::connect_model(const chat::AgentContext& context,
                                                                    ModelConnectRequest request) {
    http::HTTPClient client = clients_(context);
    auto reply = co_await http::fetch<ModelCommonResponse>(client, std::string(connect_path), request);
    co_return reply;
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::update_model(const chat::AgentContext& context,
                                                                   ModelUpdateRequest request) {
    base::Span span("update_model");
    if (request.ak)
        if (auto ok = encrypt_in_place(encrypt_, "ak", *request.ak); !ok) co_return std::unexpected(ok.error());
    if (request.sk)
        if (auto ok = encrypt_in_place(encrypt_, "sk", *request.sk); !ok) co_return std::unexpected(ok.error());
    CORVO_LOG_INFO("[LLMAdapter] update_model req: {}", json::debug_form(request));
    http::HTTPClient client = clients_(context);
    auto reply = co_await http::fetch<ModelCommonResponse>(client, std::string(update_custom_model_path), request);
    co_return reply;
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::add_model(const chat::AgentContext& context,
                                                                ModelAddRequest request) {
    base::Span span("add_model");
    if (auto ok = encrypt_in_place(encrypt_, "ak", request.ak); !ok) co_return std::unexpected(ok.error());
    if (request.sk)
        if (auto ok = encrypt_in_place(encrypt_, "sk", *request.sk); !ok) co_return std::unexpected(ok.error());
    CORVO_LOG_INFO("[LLMAdapter] model_connect req: {}", json::debug_form(request));
    http::HTTPClient client = clients_(context);
    auto reply = co_await http::fetch<ModelCommonResponse>(client, std::string(add_custom_model_path), request);
    co_return reply;
}

GatewayResult<ProvidersListResponse> GatewayLLMAdapter::get_providers(const chat::AgentContext& context) {
    base::Span span("get_providers");
    http::HTTPClient client = clients_(context);
    auto reply = co_await http::fetch<ProvidersListResponse>(client, std::string(providers_path), ProvidersListRequest{});
    co_return reply;
}

GatewayResult<GetModelSelectionModesResponse> GatewayLLMAdapter::get_model_selection_mode_info(
    const chat::AgentContext& context) {
    base::Span span("get_model_selection_mode_info");
    http::HTTPClient client = clients_(context);
    auto reply = co_await http::fetch<GetModelSelectionModesResponse>(client, std::string(chat_mode_path),
                                                                     GetModelSelectionModesRequest{});
    co_return reply;
}

}  // namespace corvo::adapter
