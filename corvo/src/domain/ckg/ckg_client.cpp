#include "domain/ckg/ckg_client.hpp"

#include "domain/ckg/ckg_json_rpc.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/headers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

namespace corvo::ckg {

namespace asio = boost::asio;

namespace {

constexpr int connect_attempts = 10;
constexpr std::chrono::seconds connect_pause{3};

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::string_view grpc_code_name(int code) {
    static constexpr std::array<std::string_view, 17> names = {
        "OK",          "Cancelled",         "Unknown",  "InvalidArgument", "DeadlineExceeded", "NotFound",
        "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
        "OutOfRange",  "Unimplemented",     "Internal", "Unavailable",     "DataLoss",         "Unauthenticated",
    };
    if (code < 0 || code >= static_cast<int>(names.size())) return "Unknown";
    return names[static_cast<std::size_t>(code)];
}

// "[<op>] CFS error (code=Code(n)): <message>" for a reply whose code is not 0.
std::string cfs_error(std::string_view op, std::int32_t code, std::string_view message) {
    return fmt::format("[{}] CFS error (code={}): {}", op, code_text(code), message);
}

std::int64_t parse_app_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// A file-system call over the backend the client chose, holding the read side until it is done.
template <class Response, class Request, class Call>
asio::awaitable<std::expected<Response, std::string>> call_service(std::string log_name, std::string method,
                                                                  chat::AgentContext context, Request request,
                                                                  JsonReplyShape shape, Call call) {
    // Held until the reply or the status is in.
    auto held = co_await shared_ckg_client().read();
    std::shared_ptr<const CodeKgClient> client = held->grpc_client;
    auto rpc = json_rpc_of(*held, context);
    co_await reinit_if_ckg_not_setup(client, std::move(context), rpc);
    auto reply = co_await call_backend<Response>(std::move(client), std::move(rpc), std::move(method),
                                                 std::move(request), std::move(shape), std::move(call));
    if (!reply) {
        std::string text = status_text(reply.error().code, reply.error().message);
        CORVO_LOG_ERROR("[CKG] {} request error {}", log_name, text);
        co_return std::unexpected(std::move(text));
    }
    co_return std::move(*reply);
}

}  // namespace

CKGClientLock& shared_ckg_client() {
    // Never destroyed: calls may still hold it while the process exits.
    static auto* lock = [] {
        CKGClient record;
        record.port = base::env_u32(base::read_env_var(base::env::ckg_port));
        return new CKGClientLock(std::move(record));
    }();
    return *lock;
}

const std::string& configured_host() {
    static const std::string host = [] {
        if (auto set = base::read_env_var(base::env::default_host)) return *set;
        return std::string(base::env_switch_is_on(base::read_env_var(base::env::use_ipv6)) ? "::1" : "127.0.0.1");
    }();
    return host;
}

std::string service_address(std::string_view host, std::optional<std::uint32_t> port) {
    std::string h(trim(host));
    if (h.find(':') != std::string::npos && h.find('[') == std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port.value_or(0));
}

std::expected<void, std::string> check_socket_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address syntax"));
    std::string_view host = address.substr(0, colon);
    std::string_view port = address.substr(colon + 1);
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        (void)asio::ip::make_address_v6(inner, ec);
    } else {
        (void)asio::ip::make_address_v4(std::string(host), ec);
    }
    if (ec) return std::unexpected(std::string("invalid socket address syntax"));
    unsigned value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::unexpected(std::string("invalid socket address syntax"));
    return {};
}

void set_backend_prefer_zuka(CKGClient& client) {
    client.prefer_zuka = base::read_env(base::env::ckg_use_zuka_ipc).as_bool();
    CORVO_LOG_INFO("[CKGClient] set_backend_prefer_zuka, prefer_zuka: {}", client.prefer_zuka);
}

asio::awaitable<void> connect(CKGClient& client) {
    set_backend_prefer_zuka(client);
    if (!client.port) {
        CORVO_LOG_INFO("[CKGClient] no CKG server port, not connecting");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < connect_attempts; ++i) {
        const std::string address = service_address(configured_host(), client.port);
        CORVO_LOG_INFO("[CKGClient] Lookup CKG Server Addr : {}", address);
        std::string failure;
        if (auto parsed = check_socket_address(address); !parsed) {
            failure = std::move(parsed.error());
        } else {
            auto candidate = std::make_shared<const CodeKgClient>(address);
            ::protocol::PingRequest empty;
            auto ping = co_await candidate->ping(std::move(empty));
            if (ping) {
                CORVO_LOG_INFO("[CKGClient] CKG Server is ready, retry times {}", i);
                client.grpc_client = std::move(candidate);
                co_return;
            }
            failure = status_text(ping.error().code, ping.error().message);
        }
        CORVO_LOG_ERROR("[CKGClient] CKG Server is not ready, retry times {}: {}", i, failure);
        asio::steady_timer pause(ex, connect_pause);
        auto [ended] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ended) co_return;  // cancelled: the library is shutting down
    }
}

base::AsyncRwLock<std::optional<chat::AgentContext>>& setup_context_store() {
    static auto* store = new base::AsyncRwLock<std::optional<chat::AgentContext>>();
    return *store;
}

std::int32_t login_status_from_user_id(const chat::AgentContext& context) {
    return trim(context.user_info.user_id).empty() ? 2 : 1;
}

asio::awaitable<std::expected<void, std::string>> setup(std::shared_ptr<const CodeKgClient> client,
                                                        std::optional<std::int32_t> login_status,
                                                        chat::AgentContext context,
                                                        std::shared_ptr<zuka::rpc::RpcClient> rpc) {
    const std::string region = context.user_info.region;
    const std::optional<bool> is_internal = context.user_info.is_internal;
    auto internal_text = [&] { return is_internal ? fmt::format("Some({})", *is_internal) : std::string("None"); };
    bool dcdn = false;
    auto dynamic = co_await dynamic_config::get_dynamic_config_with_fetch(context);
    if (dynamic) dcdn = dynamic->kesto_app.feature_gates.enable_remote_dcdn_domain;
    else CORVO_LOG_ERROR("[CKG] get_ide_dynamic_config error: {}", dynamic.error().display());
    const http::GatewayConfig endpoints = http::llm_api_paths();
    http::ClientContext device_source;
    device_source.common_params = context.common_params;
    device_source.device_id = context.device_id;
    const http::DeviceInfo device = http::device_info_from_context(device_source);

    ::protocol::SetUpRequest request;
    request.set_host(dcdn ? endpoints.ckg_domain_alt : endpoints.ckg_domain);
    request.set_region(endpoints.ckg_region);
    request.set_device_cpu(device.cpu.value_or(""));
    request.set_device_id(device.device_id.value_or(""));
    request.set_machine_id(device.machine_id.value_or(""));
    request.set_device_brand(device.device_model.value_or(""));
    request.set_device_type(device.os_name.value_or(""));
    request.set_os_version(device.os_version.value_or(""));
    request.set_is_internal(is_internal.value_or(false));
    auto* quenby = request.mutable_quenby();
    quenby->set_app_id(std::to_string(parse_app_id(endpoints.quenby_app_id)));
    quenby->set_app_key(endpoints.quenby_app_key);
    quenby->set_channel_domain(endpoints.quenby_channel_domain);
    request.mutable_user_info()->set_user_id(context.user_info.user_id);
    request.set_login_status(login_status.value_or(2));

    std::expected<void, std::string> out;
    JsonReplyShape shape{"SetUpResponse", {"code"}};
    auto reply = co_await call_backend<::protocol::SetUpResponse>(
        std::move(client), std::move(rpc), "SetUp", std::move(request), std::move(shape),
        [](const CodeKgClient& c, ::protocol::SetUpRequest r) { return c.set_up(std::move(r)); });
    if (reply) {
        CORVO_LOG_DEBUG("[CKG Client Setup] Success: code: {}, error: {}, region: {}, is_internal: {}", reply->code(),
                        json::debug_quoted(reply->error()), region, internal_text());
        co_return out;
    }
    out = std::unexpected(status_text(reply.error().code, reply.error().message));
    CORVO_LOG_ERROR("[CKG Client Setup] Error: {}, region: {}, is_internal: {}", out.error(), region, internal_text());
    co_return out;
}

asio::awaitable<std::expected<void, std::string>> refresh_token(std::shared_ptr<const CodeKgClient> client,
                                                                chat::AgentContext context,
                                                                std::shared_ptr<zuka::rpc::RpcClient> rpc) {
    const auto started = std::chrono::steady_clock::now();
    const auto& user = context.user_info;
    ::protocol::RefreshTokenRequest request;
    request.set_token(user.jwt_token_type.value_or("Velloc-JWT") + " " + user.token);
    request.set_user_id(user.user_id);
    request.set_scope(user.scope);
    request.set_tenant_id(user.tenant_id.value_or(""));
    std::expected<void, std::string> out;
    JsonReplyShape shape{"RefreshTokenResponse", {"code"}};
    auto reply = co_await call_backend<::protocol::RefreshTokenResponse>(
        std::move(client), std::move(rpc), "RefreshToken", std::move(request), std::move(shape),
        [](const CodeKgClient& c, ::protocol::RefreshTokenRequest r) { return c.refresh_token(std::move(r)); });
    if (!reply) out = std::unexpected(status_text(reply.error().code, reply.error().message));
    CORVO_LOG_INFO("[CKG] refresh_token cost: {}",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started));
    if (!out) {
        CORVO_LOG_ERROR("[CKG] RefreshToken Error: {}", out.error());
        CORVO_LOG_ERROR("CKG RefreshToken Error: {}", out.error());
    }
    co_return out;
}

asio::awaitable<void> reinit_if_ckg_not_setup(std::shared_ptr<const CodeKgClient> client, chat::AgentContext context,
                                              std::shared_ptr<zuka::rpc::RpcClient> rpc) {
    {
        auto stored = co_await setup_context_store().read();
        if (stored->has_value()) co_return;
    }
    CORVO_LOG_INFO("[CKGClient] reinit_if_ckg_not_setup");
    (void)co_await setup(client, login_status_from_user_id(context), context, rpc);
    (void)co_await refresh_token(client, context, rpc);
    auto stored = co_await setup_context_store().write();
    *stored = std::move(context);
}

std::string code_text(std::int32_t code) { return "Code(" + std::to_string(code) + ")"; }

std::string status_text(int code, std::string_view message) {
    return fmt::format("status: {}, message: \"{}\"", grpc_code_name(code), message);
}

asio::awaitable<std::expected<std::string, std::string>> cfs_read(chat::AgentContext context, std::string uri) {
    ::protocol::CfsReadRequest request;
    request.set_uri(std::move(uri));
    request.set_user_id(context.user_info.user_id);
    JsonReplyShape shape{"CfsReadResponse", {"content", "code"}};
    auto send = [](const CodeKgClient& c, ::protocol::CfsReadRequest r) { return c.cfs_read(std::move(r)); };
    auto reply = co_await call_service<::protocol::CfsReadResponse>("cfs_read", "CfsRead", std::move(context),
                                                                    std::move(request), std::move(shape), send);
    if (!reply) co_return std::unexpected("[cfs_read] CKG error: " + reply.error());
    if (reply->code() != 0) co_return std::unexpected(cfs_error("cfs_read", reply->code(), reply->error()));
    co_return std::move(*reply->mutable_content());
}

asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>> cfs_list_dir(
    chat::AgentContext context, std::string uri) {
    ::protocol::CfsListDirRequest request;
    request.set_uri(std::move(uri));
    request.set_user_id(context.user_info.user_id);
    JsonReplyShape shape{"CfsListDirResponse", {"entries", "code"}};
    auto send = [](const CodeKgClient& c, ::protocol::CfsListDirRequest r) { return c.cfs_list_dir(std::move(r)); };
    auto reply = co_await call_service<::protocol::CfsListDirResponse>("cfs_list_dir", "CfsListDir", std::move(context),
                                                                       std::move(request), std::move(shape), send);
    if (!reply) co_return std::unexpected("[cfs_list_dir] CKG error: " + reply.error());
    if (reply->code() != 0) co_return std::unexpected(cfs_error("cfs_list_dir", reply->code(), reply->error()));
    std::vector<std::pair<std::string, bool>> entries;
    entries.reserve(static_cast<std::size_t>(reply->entries_size()));
    for (const auto& entry : reply->entries()) entries.emplace_back(entry.name(), entry.is_dir());
    co_return entries;
}

asio::awaitable<std::expected<std::string, std::string>> cfs_resolve(chat::AgentContext context, std::string uri) {
    ::protocol::CfsResolveRequest request;
    request.set_uri(std::move(uri));
    request.set_user_id(context.user_info.user_id);
    JsonReplyShape shape{"CfsResolveResponse", {"local_path", "code"}};
    auto send = [](const CodeKgClient& c, ::protocol::CfsResolveRequest r) { return c.cfs_resolve(std::move(r)); };
    auto reply = co_await call_service<::protocol::CfsResolveResponse>("cfs_resolve", "CfsResolve", std::move(context),
                                                                       std::move(request), std::move(shape), send);
    if (!reply) co_return std::unexpected("[cfs_resolve] CKG error: " + reply.error());
    if (reply->code() != 0) co_return std::unexpected(cfs_error("cfs_resolve", reply->code(), reply->error()));
    co_return std::move(*reply->mutable_local_path());
}

}  // namespace corvo::ckg
