#include "domain/adapter/gateway_llm_adapter.hpp"

#include "ai_config/source.hpp"
#include "domain/adapter/endpoints.hpp"
#include "domain/adapter/gateway_calls.hpp"
#include "domain/model/model_list_entry.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/http/url.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/json_record_text.hpp"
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
        auto key = util::payload_seal_key_setting();
        if (!key) return std::unexpected(std::string("the payload sealing key is not set"));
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

model::ModelCallError remote_call_error(http::HTTPRequestError e) {
    model::ModelCallError out;
    out.kind = model::ModelCallError::Kind::remote_error;
    out.remote_text = http::display_text(e);
    out.remote = std::move(e);
    return out;
}

asio::awaitable<std::expected<std::unique_ptr<llm_client::ChunkStream>, llm_client::LLMClientError>> call_model_client(
    llm_client::LLMClient client, llm_client::LLMClientRequest request, llm_client::MetricsCallback metrics,
    std::optional<base::CancellationToken> token) {
    auto streamed = co_await llm_client::chat(client, std::move(request), std::move(metrics), std::move(token));
    co_return streamed;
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

// The bytes of a reply header, empty when it is missing.
std::vector<std::uint8_t> header_bytes(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [n, v] : headers)
        if (http::header_name_equal(n, name)) return std::vector<std::uint8_t>(v.begin(), v.end());
    return {};
}

// The compact JSON text of the message list, made at its size and written straight from the
// messages: a long text is held by its message (shared with the caller's copies) and by the list's
// text, never also by a JSON value or a text of its own. Each message is let go once written.
std::string take_messages_text(std::vector<history_v2::LLMRawChatMessage>& messages) {
    std::size_t size = 2 + (messages.empty() ? 0 : messages.size() - 1);
    for (const auto& message : messages) size += json::encoded_size(message);
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += ',';
        json::append_encoded(out, messages[i]);
        messages[i] = history_v2::LLMRawChatMessage{};
    }
    out += ']';
    messages.clear();
    return out;
}

// "custom" tool calls of assistant messages as "function" calls with arguments "{}".
void custom_calls_as_functions(std::vector<llm_client::LLMClientMessage>& messages) {
    for (auto& message : messages) {
        if (message.role != "assistant" || !message.tool_calls) continue;
        for (auto& call : *message.tool_calls) {
            if (call.type != "custom") continue;
            call.type = "function";
            call.function_call.arguments = "{}";
        }
    }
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
    return http::HTTPClient(client_context_of(context), http::current_gateway_config()->client_paths);
}

std::shared_ptr<const MessageSealer> setting_message_sealer() { return std::make_shared<SettingMessageSealer>(); }

GatewayLLMAdapter::GatewayLLMAdapter()
    : GatewayLLMAdapter(&new_gateway_client, setting_message_sealer(),
                        [](std::string_view text) { return llm_client::encrypt_string(text); }) {}

GatewayLLMAdapter::GatewayLLMAdapter(ClientFactory clients, std::shared_ptr<const MessageSealer> sealer,
                                     StringEncrypter encrypt, ModelClientChat chat)
    : clients_(std::move(clients)), sealer_(std::move(sealer)), encrypt_(std::move(encrypt)), chat_(std::move(chat)) {
    if (!chat_) chat_ = &call_model_client;
}

asio::awaitable<std::expected<LLMEventStream, model::ModelCallError>> GatewayLLMAdapter::llm_raw_chat(
    chat::AgentContext context, model::CustomModel model, LLMRawChatRequest request,
    std::string span_id, std::optional<base::CancellationToken> token) {
    const std::string active_trace = base::current_span_trace_id().value_or("");
    base::Span span("llm_raw_chat");
    span.record("trace_id", active_trace);
    span.record("span_id", span_id);
    CORVO_LOG_INFO("REQ: {}", mode_type_debug(request.mode_type));
    if (!model.use_remote_service) {
        base::Span custom_span("llm_raw_chat_custom_model");
        auto started = co_await llm_raw_chat_custom_model(context, model, std::move(request), std::move(token));
        if (!started) co_return std::unexpected(remote_call_error(std::move(started.error())));
        co_return std::move(*started);
    }
    http::HTTPClient client = clients_(context);
    const std::string path = http::current_gateway_config()->config.raw_chat_v2_path;

    std::string messages = take_messages_text(request.messages);
    auto sealed = sealer_->seal(messages);
    if (!sealed)
        co_return std::unexpected(
            remote_call_error(request_error(1000000, "Failed to masticate vegetables: " + sealed.error())));
    messages = std::string();
    request.message = base::base64_encode(sealed->sealed);
    sealed->sealed = decltype(sealed->sealed)();
    const std::string pin = base::to_hex(std::span<const unsigned char>(sealed->pin));
    CORVO_LOG_DEBUG("random_bytes: {}", pin);

    const std::string timestamp = std::to_string(sealed->timestamp);
    const std::string function = std::string(model::raw_chat_function_wire_name(request.function));
    for (const std::string* value : {&pin, &timestamp, &function}) {
        if (http::is_valid_header_value(*value)) continue;
        const std::string error = "invalid HTTP header value: " + json::debug_form(*value);
        CORVO_LOG_ERROR("[LLMAdapter] Failed to create HeaderValue, bytes: {}, timestamp: {}, error: {}", pin,
                        timestamp, error);
        co_return std::unexpected(remote_call_error(request_error(1000000, "Failed to create HeaderValue: " + error)));
    }
    http::HeaderMap headers;
    headers.insert("X-Request-Pin", pin);
    headers.insert("X-Requested-At", timestamp);
    headers.insert("X-App-Function", function);
    headers.insert("X-Ide-Function", function);
    const std::string parent = span_id.empty() ? util::new_object_id() : span_id;
    set_header(headers, "x-flow-traceparent", fmt::format("04-{}-{}-01", active_trace, parent));
    set_header(headers, "x-ide-version", base::env_or(base::env::app_version, ""));
    set_header(headers, "x-ide-version-type", base::env_or(base::env::quality, ""));
    if (base::env_or(base::env::disable_quellon_prompt, "") == "1") headers.insert("x-agent-debug-mode", "1");
    CORVO_LOG_DEBUG("[LLMAdapter] headers: {}", headers.debug_text());

    http::StreamRequestOptions options;
    options.headers = std::move(headers);
    auto events = http::fetch_stream_v2(client, path, std::move(request), std::move(options), std::move(token));
    co_return std::make_unique<ModelEventStream>(std::move(events));
}

bool GatewayLLMAdapter::refuses_at_once(const model::CustomModel& model) const {
    return !model.use_remote_service && !model.provider;
}

GatewayResult<std::vector<llm_client::LLMClientMessage>> GatewayLLMAdapter::get_custom_model_raw_message(
    chat::AgentContext context, LLMRawChatRequest request) {
    auto reply = co_await endpoints::get_custom_model_raw_message(clients_(context), std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->messages);
}

asio::awaitable<std::expected<LLMEventStream, http::HTTPRequestError>> GatewayLLMAdapter::llm_raw_chat_custom_model(
    chat::AgentContext context, model::CustomModel model, LLMRawChatRequest request,
    std::optional<base::CancellationToken> token) {
    const std::string name = custom_model_name(model);
    std::string ab_versions;
    for (const auto& v : request.metadata.ab_versions.value_or(std::vector<std::string>{})) {
        if (!ab_versions.empty()) ab_versions += ",";
        ab_versions += v;
    }
    CORVO_LOG_INFO("[LLMAdapter] llm_raw_chat_custom_model: prompt_set={}, ab_version={}, config_name={}, model_name={}",
                   json::debug_form(request.metadata.prompt_set),
                   json::debug_form(std::optional<std::string>(ab_versions)), model.config_name, name);
    if (!model.provider)
        co_return std::unexpected(request_error(1000000, "the custom model has no provider"));

    std::string user = context.user_info.user_id;
    if (auto hashed = hash_user_id(user)) user = std::move(*hashed);
    // What the model request takes of the request is taken first, so that the prompt call takes the
    // request itself rather than a copy of every message.
    auto client_request = custom_model_request(request, model, {}, std::move(user));
    auto messages = co_await get_custom_model_raw_message(context, std::move(request));
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    custom_calls_as_functions(*messages);
    client_request.model.messages = std::move(*messages);
    CORVO_LOG_INFO("[LLMAdapter] pass_back_reasoning={}", client_request.model.extra_config ? "true" : "false");
    model::CustomModel shown = model;
    shown.ak.reset();
    shown.sk.reset();
    shown.session_token.reset();
    CORVO_LOG_DEBUG("[LLMAdapter] llm_raw_chat_custom_model request: {}, model_info: {}",
                    json::debug_form(client_request.model.messages), json::debug_form(shown));

    llm_client::LLMClient client;
    client.base_url = model.base_url.value_or("");
    client.ak = model.ak.value_or("");
    client.sk = model.sk;
    client.region = model.region;
    client.session_token = model.session_token;
    client.auth_type = model.auth_type.value_or(0);
    auto event_context = telemetry::drelm_context_of(context);
    llm_client::MetricsCallback metrics = [event_context](telemetry::LLMClientMetricsParams record) {
        auto name = telemetry::DrelmEventName::free_text(record.name);
        telemetry::end_drelm_event(telemetry::DrelmEvent{}, event_context, std::move(name), record);
    };
    auto chunks = co_await chat_(std::move(client), std::move(client_request), std::move(metrics), std::move(token));
    if (!chunks) co_return std::unexpected(request_error(chunks.error().status_code(), chunks.error().display()));
    co_return std::make_unique<CustomModelEventStream>(std::move(*chunks));
}

asio::awaitable<std::string> GatewayLLMAdapter::get_ide_base_url(chat::AgentContext context) {
    http::HTTPClient client = clients_(context);
    auto url = co_await http::choose_base_url(client, false);
    co_return url;
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::connect_model(chat::AgentContext context,
                                                                    ModelConnectRequest request) {
    co_return co_await endpoints::connect_model(clients_(context), std::move(request));
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::update_model(chat::AgentContext context,
                                                                   ModelUpdateRequest request) {
    if (request.ak)
        if (auto ok = encrypt_in_place(encrypt_, "ak", *request.ak); !ok) co_return std::unexpected(ok.error());
    if (request.sk)
        if (auto ok = encrypt_in_place(encrypt_, "sk", *request.sk); !ok) co_return std::unexpected(ok.error());
    CORVO_LOG_INFO("[LLMAdapter] update_model req: {}", json::debug_form(request));
    co_return co_await endpoints::update_model(clients_(context), std::move(request));
}

GatewayResult<ModelCommonResponse> GatewayLLMAdapter::add_model(chat::AgentContext context,
                                                                ModelAddRequest request) {
    if (auto ok = encrypt_in_place(encrypt_, "ak", request.ak); !ok) co_return std::unexpected(ok.error());
    if (request.sk)
        if (auto ok = encrypt_in_place(encrypt_, "sk", *request.sk); !ok) co_return std::unexpected(ok.error());
    CORVO_LOG_INFO("[LLMAdapter] model_connect req: {}", json::debug_form(request));
    co_return co_await endpoints::add_model(clients_(context), std::move(request));
}

GatewayResult<ProvidersListResponse> GatewayLLMAdapter::get_providers(chat::AgentContext context) {
    const ProvidersListRequest body;
    co_return co_await endpoints::get_providers(clients_(context), body);
}

GatewayResult<GetModelSelectionModesResponse> GatewayLLMAdapter::get_model_selection_mode_info(
    chat::AgentContext context) {
    const GetModelSelectionModesRequest body;
    co_return co_await endpoints::get_model_selection_mode_info(clients_(context), body);
}

asio::awaitable<std::expected<model::DetailParamResponse, model::ModelManagerError>>
GatewayLLMAdapter::get_model_detail_param(chat::AgentContext context, model::DetailParamRequest request) {
    auto reply = co_await endpoints::get_model_detail_param.with_headers(clients_(context), std::move(request));
    if (!reply)
        co_return std::unexpected(model::ModelManagerError{model::ModelManagerError::Kind::FetchModelParamError,
                                                           http::display_text(reply.error())});
    model::DetailParamResponse response;
    response.request_at = header_bytes(reply->headers, "x-request-at");
    response.request_pin = header_bytes(reply->headers, "x-request-pin");
    response.data = std::move(reply->reply);
    co_return response;
}

GatewayResult<model::AutoModelSelectionResponse> GatewayLLMAdapter::get_auto_model_info(
    chat::AgentContext context, model::AutoModelSelectionRequest request) {
    auto reply = co_await endpoints::get_auto_model_info.with_headers(clients_(context), std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->reply.status > 2) co_return std::unexpected(http::undecodable_reply("invalid status").error());
    model::AutoModelSelectionResponse response;
    response.request_at = header_bytes(reply->headers, "x-request-at");
    response.request_pin = header_bytes(reply->headers, "x-request-pin");
    response.data = std::move(reply->reply);
    co_return response;
}

GatewayResult<model::ModelListResponse> GatewayLLMAdapter::get_model_list(chat::AgentContext context,
                                                                          model::ModelListRequest request) {
    base::Span span("get_model_list");
    span.record("module", "corvo::infrastructure::adapter::llm");
    CORVO_LOG_DEBUG("[LLMAdapter] get_model_list req: {}", json::debug_form(request));
    model::DetailParamRequest body;
    body.function = model::raw_chat_function_to_string(request.scene);
    if (context.evaluation_traffic_control) {
        body.ab_force_vids = context.evaluation_traffic_control->ab_force_vids;
        body.ab_autotest_advanced_mode = context.evaluation_traffic_control->ab_autotest_advanced_mode;
    }
    body.access_type = model::access_type_of(context);
    auto reply = co_await endpoints::get_model_detail_param(clients_(context), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_DEBUG("[LLMAdapter] fusion_get_model_list resp: {}", json::debug_form(*reply));
    co_return model::model_list_from_catalogue(*reply);
}

std::string custom_model_name(const model::CustomModel& model) {
    if (model.is_preset) return model.model_name;
    const auto at = model.config_name.rfind("//");
    return at == std::string::npos ? model.config_name : model.config_name.substr(at + 2);
}

llm_client::LLMClientRequest custom_model_request(const LLMRawChatRequest& request, const model::CustomModel& model,
                                                  std::vector<llm_client::LLMClientMessage> messages,
                                                  std::string user) {
    custom_calls_as_functions(messages);
    llm_client::LLMClientRequest out;
    out.use_remote_service = true;
    out.model.model = custom_model_name(model);
    out.model.messages = std::move(messages);
    out.model.stream = true;
    out.model.max_tokens = model.max_tokens ? static_cast<std::uint32_t>(*model.max_tokens) : 4096u;
    if (request.tools) {
        std::vector<llm_client::LLMClientTool> tools;
        tools.reserve(request.tools->size());
        for (const auto& tool : *request.tools) {
            llm_client::LLMClientTool converted;
            converted.type = tool.type;
            converted.function.name = tool.function.name;
            converted.function.description = tool.function.description;
            converted.function.parameters = tool.function.parameters;
            if (tool.cache_control) converted.cache_control = llm_client::CacheControl{"ephemeral"};
            tools.push_back(std::move(converted));
        }
        out.model.tools = std::move(tools);
    }
    out.model.user = std::move(user);
    if (model.extra_config && model.extra_config->pass_back_reasoning.value_or(false))
        out.model.extra_config = boost::json::object{{"pass_back_reasoning", true}};
    out.provider = model.provider.value_or("");
    out.multimodal = model.multimodal;
    // The model configuration carries no max-completion-tokens switch yet: the plain form.
    if (model.extra_config) out.use_max_completion_tokens = false;
    return out;
}

LLMStreamEvent custom_model_event(llm_client::LLMClientResponse chunk) {
    if (chunk.code != 0 || !chunk.error.empty()) {
        CORVO_LOG_ERROR("[LLMAdapter] llm_raw_chat_custom_model error: {}", json::debug_form(chunk));
        return ErrorEvent{std::move(chunk.error), 985, {}, {}};
    }
    if (chunk.event_name == "token_usage")
        return TokenUsageEvent{std::move(chunk.event_name),
                               static_cast<std::uint32_t>(chunk.prompt_tokens),
                               static_cast<std::uint32_t>(chunk.completion_tokens),
                               static_cast<std::uint32_t>(chunk.total_tokens),
                               {}, {}, {}, {}, {}};
    if (chunk.stop_reason == "length") return ErrorEvent{"Exceeded output window", 987, {}, {}};
    if (!chunk.stop_reason.empty()) return DoneEvent{std::move(chunk.stop_reason)};
    if (!chunk.extra_info) {
        OutputEvent out;
        out.response = std::move(chunk.chat_completion);
        out.reasoning_content = std::move(chunk.reasoning_content);
        if (chunk.tool_calls) {
            auto& pieces = *chunk.tool_calls;
            // Absent indexes first, then ascending; equal keys keep their order.
            std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
            std::vector<OutputEventToolCall> calls;
            calls.reserve(pieces.size());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                auto& piece = pieces[i];
                OutputEventToolCall call;
                call.index = piece.index ? static_cast<std::uint64_t>(std::max(*piece.index, 0)) : i;
                call.id = piece.id.value_or("");
                call.type = piece.type.value_or("function");
                call.function_call.name = piece.function.name.value_or("");
                call.function_call.arguments = std::move(piece.function.arguments);
                calls.push_back(std::move(call));
            }
            out.tool_calls = std::move(calls);
        }
        return out;
    }
    CORVO_LOG_INFO("[LLMAdapter] llm_raw_chat_custom_model extra_info: {}", json::debug_form(*chunk.extra_info));
    ExtraInfoEvent info;
    info.model = std::move(chunk.extra_info->model);
    info.version = static_cast<std::uint32_t>(chunk.extra_info->version);
    info.content = std::move(chunk.extra_info->content);
    return info;
}

asio::awaitable<std::optional<LLMStreamItem>> CustomModelEventStream::next() {
    auto item = co_await inner_->next();
    co_return event_of(std::move(item));
}

asio::awaitable<TimedStreamItem> CustomModelEventStream::next_before(std::chrono::steady_clock::time_point deadline) {
    auto reading = inner_->next_before(deadline);
    llm_client::TimedChunk read = co_await std::move(reading);
    co_return TimedStreamItem{read.timed_out, event_of(std::move(read.item))};
}

std::optional<LLMStreamItem> CustomModelEventStream::event_of(std::optional<llm_client::ChunkItem>&& item) const {
    if (!item) return std::nullopt;
    if (!*item) {
        const std::string text = item->error().display();
        CORVO_LOG_ERROR("[LLMAdapter] llm_raw_chat_custom_model error: {}", text);
        return LLMStreamItem(std::unexpected(request_error(985, text)));
    }
    return LLMStreamItem(custom_model_event(std::move(**item)));
}

}  // namespace corvo::adapter
