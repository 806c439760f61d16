#include "domain/model/model_gateway.hpp"

#include "domain/model/model_list_entry.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/url.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace corvo::model {

namespace asio = boost::asio;
namespace bj = boost::json;
using Kind = http::HTTPRequestError::Kind;

namespace {

constexpr int fetch_attempts = 3;

struct JsonReply {
    bj::value body;
    std::vector<std::pair<std::string, std::string>> headers;
};

http::HTTPRequestError request_error(Kind kind, std::int32_t code, std::string message) {
    http::HTTPRequestError e;
    e.kind = kind;
    e.code = code;
    e.message = std::move(message);
    return e;
}

bool is_internal(const http::HTTPClient& client) { return client.context.user_info.is_internal.value_or(false); }

std::int32_t network_code(const http::HTTPClient& client) { return is_internal(client) ? 996 : 997; }

asio::awaitable<std::expected<std::string, std::string>> read_body(http::ResponseBody& body) {
    std::string all;
    for (;;) {
        auto bytes = co_await body.read();
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (bytes->empty()) co_return all;
        all += *bytes;
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One JSON call: the body posted to the path, the reply body parsed and the reply headers kept.
asio::awaitable<std::expected<JsonReply, http::HTTPRequestError>> fetch_json(const http::HTTPClient& client,
                                                                             std::string_view path, bj::value body) {
    auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    auto options = std::make_shared<http::StreamRequestOptions>();
    options->on_response_headers =
        std::make_shared<std::function<void(const std::vector<std::pair<std::string, std::string>>&)>>(
            [headers](const std::vector<std::pair<std::string, std::string>>& h) { *headers = h; });
    const std::int32_t default_code = network_code(client);
    bool use_backup = false;
    bool bypass_proxy = false;
    std::optional<http::HTTPRequestError> remembered;
    for (int attempt = 0; attempt < fetch_attempts; ++attempt) {
        std::string url = co_await http::build_request_url(client, path, use_backup);
        http::HeaderMap no_headers;
        auto opened =
            co_await http::fetch_stream(client, "POST", url, std::move(no_headers), body, false, bypass_proxy, options);
        if (opened) {
            auto text = co_await read_body(**opened);
            if (!text) co_return std::unexpected(request_error(Kind::request, -1, std::move(text.error())));
            auto parsed = json::parse_strict(*text, json::default_max_depth);
            if (!parsed)
                co_return std::unexpected(
                    request_error(Kind::request, -1, "error decoding response body: " + parsed.error().message));
            co_return JsonReply{std::move(parsed->value), std::move(*headers)};
        }
        http::HTTPRequestError e = std::move(opened.error());
        // a cancelled call ends here, without a retry
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::unexpected(std::move(e));
        if (e.kind == Kind::dns_error && !use_backup) {
            use_backup = true;
            std::string backup = co_await http::build_request_url(client, path, true);
            CORVO_LOG_WARN("[HTTPClient] fetch dns error, switch to backup url: {}", backup);
        }
        if (e.kind == Kind::proxy_connect) {
            std::string again = co_await http::build_request_url(client, path, use_backup);
            http::HeaderMap none;
            auto direct = co_await http::fetch_stream(client, "POST", again, std::move(none), body, false, true, options);
            if (!direct) co_return std::unexpected(std::move(direct.error()));
            auto text = co_await read_body(**direct);
            if (!text) co_return std::unexpected(request_error(Kind::request, -1, std::move(text.error())));
            auto parsed = json::parse_strict(*text, json::default_max_depth);
            if (!parsed)
                co_return std::unexpected(
                    request_error(Kind::request, -1, "error decoding response body: " + parsed.error().message));
            co_return JsonReply{std::move(parsed->value), std::move(*headers)};
        }
        const bool network = (e.kind == Kind::default_error || e.kind == Kind::dns_error) && e.code == default_code;
        if (!network) co_return std::unexpected(std::move(e));
        CORVO_LOG_WARN("[HTTPClient] fetch failed with client network error (attempt {}/{}): {}", attempt + 1,
                       fetch_attempts, http::display_text(e));
        remembered = std::move(e);
        if (attempt + 1 < fetch_attempts) co_await pause(std::chrono::milliseconds(300 * (attempt + 1)));
    }
    if (remembered) co_return std::unexpected(std::move(*remembered));
    co_return std::unexpected(request_error(Kind::request, default_code, "Unknown error occurred during fetch"));
}

template <class T>
std::expected<T, http::HTTPRequestError> decode_reply(const bj::value& body) {
    auto decoded = json::from_value<T>(body);
    if (!decoded)
        return std::unexpected(request_error(Kind::request, -1, "error decoding response body: " + decoded.error().message));
    return std::move(*decoded);
}

// The bytes of a reply header, empty when it is missing.
std::vector<std::uint8_t> header_bytes(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [n, v] : headers)
        if (http::header_name_equal(n, name)) return std::vector<std::uint8_t>(v.begin(), v.end());
    return {};
}

// Whoever answers for the catalogue.
struct GatewayCell {
    std::mutex m;
    std::shared_ptr<const ModelGateway> gateway;
};

GatewayCell& gateway_cell() {
    static GatewayCell cell;
    return cell;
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

HttpModelGateway::HttpModelGateway(http::LlmApiPaths paths, std::shared_ptr<http::HttpSettings> settings)
    : paths_(std::move(paths)), settings_(std::move(settings)) {}

http::HTTPClient HttpModelGateway::client_for(const chat::AgentContext& context) const {
    return settings_ ? http::HTTPClient(client_context_of(context), paths_, settings_)
                     : http::HTTPClient(client_context_of(context), paths_);
}

asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> HttpModelGateway::get_model_detail_param(
    const chat::AgentContext& context, DetailParamRequest request) const {
    base::Span span("get_model_detail_param");
    auto client = client_for(context);
    auto reply = co_await fetch_json(client, detail_param_path, json::encode(request));
    std::expected<DetailParamResponseData, http::HTTPRequestError> data =
        reply ? decode_reply<DetailParamResponseData>(reply->body) : std::unexpected(std::move(reply.error()));
    if (!data)
        co_return std::unexpected(
            ModelManagerError{ModelManagerError::Kind::FetchModelParamError, http::display_text(data.error())});
    DetailParamResponse response;
    response.request_at = header_bytes(reply->headers, "x-request-at");
    response.request_pin = header_bytes(reply->headers, "x-request-pin");
    response.data = std::move(*data);
    co_return response;
}

asio::awaitable<std::expected<AutoModelSelectionResponse, http::HTTPRequestError>> HttpModelGateway::get_auto_model_info(
    const chat::AgentContext& context, AutoModelSelectionRequest request) const {
    base::Span span("get_auto_model_info");
    auto client = client_for(context);
    auto reply = co_await fetch_json(client, mode_info_path, json::encode(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto data = decode_reply<AutoModelSelectionResponseData>(reply->body);
    if (!data) co_return std::unexpected(std::move(data.error()));
    if (data->status > 2)
        co_return std::unexpected(request_error(Kind::request, -1, "error decoding response body: invalid status"));
    AutoModelSelectionResponse response;
    response.request_at = header_bytes(reply->headers, "x-request-at");
    response.request_pin = header_bytes(reply->headers, "x-request-pin");
    response.data = std::move(*data);
    co_return response;
}

asio::awaitable<std::expected<ModelListResponse, http::HTTPRequestError>> HttpModelGateway::get_model_list(
    const chat::AgentContext& context, ModelListRequest request) const {
    base::Span span("get_model_list");
    span.record("module", "corvo::infrastructure::adapter::llm");
    CORVO_LOG_DEBUG("[LLMAdapter] get_model_list req: {}", json::debug_form(request));
    DetailParamRequest body;
    body.function = raw_chat_function_to_string(request.scene);
    if (context.evaluation_traffic_control) {
        body.ab_force_vids = context.evaluation_traffic_control->ab_force_vids;
        body.ab_autotest_advanced_mode = context.evaluation_traffic_control->ab_autotest_advanced_mode;
    }
    body.access_type = access_type_of(context);
    auto client = client_for(context);
    auto reply = co_await fetch_json(client, detail_param_path, json::encode(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto data = decode_reply<DetailParamResponseData>(reply->body);
    if (!data) co_return std::unexpected(std::move(data.error()));
    CORVO_LOG_DEBUG("[LLMAdapter] fusion_get_model_list resp: {}", json::debug_form(*data));
    co_return model_list_from_catalogue(*data);
}

void install_model_gateway(std::shared_ptr<const ModelGateway> gateway) {
    auto& cell = gateway_cell();
    std::lock_guard lock(cell.m);
    cell.gateway = std::move(gateway);
}

std::shared_ptr<const ModelGateway> installed_model_gateway() {
    auto& cell = gateway_cell();
    std::lock_guard lock(cell.m);
    if (!cell.gateway) cell.gateway = std::make_shared<HttpModelGateway>(http::LlmApiPaths{});
    return cell.gateway;
}

asio::awaitable<std::expected<ModelListResponse, http::HTTPRequestError>> get_model_list(
    const ModelGateway& gateway, const chat::AgentContext& context, ModelListRequest request) {
    base::Span span("get_model_list");
    span.record("module", "corvo::domain::model::service");
    co_return co_await gateway.get_model_list(context, std::move(request));
}

}  // namespace corvo::model
