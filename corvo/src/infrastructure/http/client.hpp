#pragma once
// The client record of back-end calls: the request's context, headers preset by the caller, the
// API path table, and the seams to what lies outside this folder (the IDE's dynamic configuration,
// body sealing, the transport that carries event streams).

#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/timeout_config.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::http {

// What the client reads of the request's context; the domain fills it from its AgentContext.
struct ClientContext {
    protocol::UserInfo user_info;
    std::string connect_session_id;
    std::optional<std::uint64_t> version_code;
    bool evaluation_traffic = false;  // the context carries evaluation traffic control
    std::optional<std::string> ruvo_env_name;
    std::optional<std::string> app_version;
    std::optional<std::string> plugin_channel;
    std::optional<boost::json::object> common_params;
    std::optional<std::string> device_id;
    std::optional<std::vector<std::string>> git_repos;
};

// The back end's API path table: what the HTTP client reads of it.
struct LlmApiPaths {
    std::string base_url;
    std::string dcdn_base_url;
    std::string token_header_name = "x-ide-token";
    std::string default_app_version = "default";
    std::string app_id;
    std::uint64_t default_version_code = 20260401;
    std::string ping_path = "api/ide/v1/ping";
};

// The settings the client takes from the IDE's dynamic configuration. Start-up installs the
// source that asks the IDE; until then (and in tests) a fixed one stands in.
class HttpSettings {
public:
    virtual ~HttpSettings() = default;
    // The feature gate enable_remote_dcdn_domain; `ide_timeout` bounds the IDE command of a fill.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> remote_dcdn_domain(
        ClientContext context, std::chrono::milliseconds ide_timeout) = 0;
    // The configured section, or the fallback record when the configuration has none.
    virtual boost::asio::awaitable<std::expected<HTTPTimeoutConfig, std::string>> timeout_config(
        ClientContext context) = 0;
};

// Answers every read with the given values.
std::shared_ptr<HttpSettings> fixed_http_settings(bool remote_dcdn_domain = false, HTTPTimeoutConfig timeouts = {});

// The settings of clients made without their own: the installed ones, else a fixed stand-in.
void install_http_settings(std::shared_ptr<HttpSettings> settings);
std::shared_ptr<HttpSettings> installed_http_settings();

// A sealed request body: the sealed text, the 8 random bytes drawn for it and the sealing time.
struct SealedBody {
    std::string text;
    std::array<std::uint8_t, 8> random{};
    std::uint64_t sealed_at = 0;
};

// Seals JSON request bodies; its key material is its own setting.
class BodySealer {
public:
    virtual ~BodySealer() = default;
    virtual std::expected<SealedBody, std::string> seal(std::string_view json) const = 0;
};

class StreamTransport;

// The pauses of an event stream between attempts.
struct StreamPacing {
    std::chrono::milliseconds retry_pause{500};          // queue retries and reconnects after a broken read
    std::chrono::milliseconds network_retry_step{300};   // times the retry number, after a network failure
    // Reconnects the back end asks for (queue_continue, error 4053): the first pause, doubled up to
    // the longest, and how many may follow one another without an event for the caller.
    std::chrono::milliseconds queue_reconnect_first{500};
    std::chrono::milliseconds queue_reconnect_max{8000};
    std::uint32_t max_queue_reconnects = 30;
    std::chrono::milliseconds simulated_gap{10000};      // SIMULATE_SSE_NO_EVENT
};

struct HTTPClient {
    explicit HTTPClient(ClientContext ctx, LlmApiPaths paths = {},
                        std::shared_ptr<HttpSettings> s = installed_http_settings());

    ClientContext context;
    std::optional<HeaderMap> preset_headers;
    LlmApiPaths api_paths;
    std::shared_ptr<HttpSettings> settings;        // never null
    std::shared_ptr<const BodySealer> sealer;      // null: sealed bodies fail to prepare
    std::shared_ptr<StreamTransport> transport;    // null: the plain transport
    StreamPacing pacing;
};

// The client's time-out settings, or the fixed fallback record after a logged failure.
boost::asio::awaitable<HTTPTimeoutConfig> get_timeout_config(HTTPClient client);

}  // namespace corvo::http
