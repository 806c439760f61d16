#include "domain/ckg/ckg_client.hpp"

#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"
#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/headers.hpp"
#include "zuka/ipc/host_client.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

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
#include <atomic>
#include <charconv>
#include <filesystem>
#include <chrono>

namespace corvo::ckg {

namespace asio = boost::asio;

namespace {

constexpr int connect_attempts = 10;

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

// Tools write and delete where a product URI resolves: only an absolute path that is already in
// its normal form ("." and ".." components, doubled or trailing separators refused) is taken.
bool usable_local_path(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    const std::filesystem::path p(path);
    return p.lexically_normal().string() == path;
}

std::int64_t parse_app_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The error a reply carries: none when the service left it empty.
std::optional<Error> service_error_of(const std::string& error) {
    if (error.empty()) return std::nullopt;
    return Error{error, {}};
}

// A file-system call over the backend the client chose, holding the read side until it is done.
template <class Response, class Request, class Call>
asio::awaitable<std::expected<Response, std::string>> call_service(std::string log_name, std::string method,
                                                                  chat::AgentContext context, Request request,
                                                                  JsonReplyReader read, Call call) {
    // Held until the reply or the status is in.
    auto held = co_await shared_ckg_client().read();
    std::shared_ptr<const CodeKgClient> client = held->grpc_client;
    auto rpc = json_rpc_of(*held, context);
    co_await reinit_if_ckg_not_setup(client, std::move(context), rpc);
    auto reply = co_await call_backend<Response>(std::move(client), std::move(rpc), std::move(method),
                                                 std::move(request), read, std::move(call));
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

ClientTimings& client_timings() {
    static ClientTimings timings;
    return timings;
}

bool read_backend_preference() {
    const bool prefer = base::read_env(base::env::ckg_use_zuka_ipc).as_bool();
    CORVO_LOG_INFO("[CKGClient] set_backend_prefer_zuka, prefer_zuka: {}", prefer);
    return prefer;
}

void set_backend_prefer_zuka(CKGClient& client, bool prefer_zuka) {
    client.prefer_zuka = prefer_zuka;
    client.use_zuka = prefer_zuka;
}

asio::awaitable<std::expected<void, std::string>> ping(std::shared_ptr<const CodeKgClient> grpc,
                                                       std::shared_ptr<zuka::rpc::RpcClient> zuka) {
    const auto started = std::chrono::steady_clock::now();
    std::expected<void, GrpcStatus> answered;
    // Arguments of a co_await are named first: g++ 12 destroys braced temporaries there twice.
    if (zuka) {
        std::optional<boost::json::object> no_params;
        ResultReader unread;
        answered = co_await json_rpc_exchange(std::move(zuka), "Ping", std::move(no_params), std::move(unread));
    } else if (!grpc) {
        answered = std::unexpected(GrpcStatus{14, "grpc client not initialized"});
    } else {
        ::protocol::PingRequest empty;
        auto reply = co_await grpc->ping(std::move(empty), client_timings().call_limit);
        if (!reply) answered = std::unexpected(std::move(reply.error()));
    }
    CORVO_LOG_TRACE("[CKG] ping ckg server cost: {}",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started));
    if (!answered) co_return std::unexpected(status_text(answered.error().code, answered.error().message));
    CORVO_LOG_TRACE("CKG PING Response {{ metadata: MetadataMap {{ headers: {{}} }}, message: PingResponse, "
                    "extensions: Extensions }}");
    co_return std::expected<void, std::string>{};
}

namespace {

// Connects run one after another: a port change and the health check's reconnect never race to
// install their transports.
base::AsyncRwLock<int>& connect_turns() {
    static auto* turns = new base::AsyncRwLock<int>(0);
    return *turns;
}

// A pause between two attempts; false when the task is being cancelled.
asio::awaitable<bool> pause_between_attempts() {
    asio::steady_timer pause(co_await asio::this_coro::executor, client_timings().connect_pause);
    auto [ended] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ended;
}

std::string system_error_text(std::string_view message) {
    return "System { message: " + json::debug_quoted(message) + ", code: 5000 }";
}

asio::awaitable<void> record_backend(CKGClientLock& lock, bool prefer) {
    auto held = co_await lock.write();
    set_backend_prefer_zuka(*held, prefer);
}

// An attempt's hold on the record: none, or exclusive access while the first attempt of a connect
// runs for a record without a transport, so that the calls arriving meanwhile wait for it instead
// of failing at once.
using AttemptHold = std::optional<CKGClientLock::WriteGuard>;

// The zuka road: a connection to the host IPC server "ckg", pinged until it answers.
asio::awaitable<std::expected<void, std::string>> connect_zuka(CKGClientLock& lock, bool first_held) {
    auto opened = zuka::ipc::open_host_rpc_client("ckg", co_await asio::this_coro::executor);
    if (!opened) {
        co_await record_backend(lock, true);
        co_return std::unexpected("connect failed: " + opened.error());
    }
    std::shared_ptr<zuka::rpc::RpcClient> candidate = std::move(*opened);
    for (int i = 0; i < connect_attempts; ++i) {
        AttemptHold held;
        if (i == 0 && first_held) held.emplace(co_await lock.write());
        auto answered = co_await ping(nullptr, candidate);
        if (answered) {
            CORVO_LOG_INFO("[CKGClient] Zuka IPC Server is ready, retry times {}", i);
            if (!held) held.emplace(co_await lock.write());
            set_backend_prefer_zuka(**held, true);
            (*held)->zuka_client = std::move(candidate);
            co_await reinit(**held);
            co_return std::expected<void, std::string>{};
        }
        held.reset();
        CORVO_LOG_ERROR("[CKGClient] Zuka IPC Server connected but ping failed, retry times {}: {}", i,
                        system_error_text(answered.error()));
        if (i + 1 < connect_attempts && !co_await pause_between_attempts()) break;
    }
    co_await record_backend(lock, true);
    co_return std::unexpected(std::string("zuka ipc client ping failed after retries"));
}

// The gRPC road: a client of the service address whose Ping succeeds.
asio::awaitable<void> connect_grpc(CKGClientLock& lock, std::optional<std::uint32_t> port, bool first_held) {
    for (int i = 0; i < connect_attempts; ++i) {
        AttemptHold held;
        if (i == 0 && first_held) held.emplace(co_await lock.write());
        const std::string address = service_address(configured_host(), port);
        CORVO_LOG_INFO("[CKGClient] Lookup CKG Server Addr : {}", address);
        std::string failure;
        if (auto parsed = check_socket_address(address); !parsed) {
            failure = std::move(parsed.error());
        } else {
            auto candidate = std::make_shared<const CodeKgClient>(address);
            auto answered = co_await ping(candidate, nullptr);
            if (answered) {
                CORVO_LOG_INFO("[CKGClient] CKG Server is ready, retry times {}", i);
                if (!held) held.emplace(co_await lock.write());
                set_backend_prefer_zuka(**held, false);
                (*held)->grpc_client = std::move(candidate);
                co_await reinit(**held);
                co_return;
            }
            failure = std::move(answered.error());
        }
        held.reset();
        CORVO_LOG_ERROR("[CKGClient] CKG Server is not ready, retry times {}: {}", i, failure);
        if (!co_await pause_between_attempts()) co_return;  // the library is shutting down
    }
    co_await record_backend(lock, false);
}

}  // namespace

asio::awaitable<void> connect(CKGClientLock& lock) {
    auto turn = co_await connect_turns().write();
    const bool prefer = read_backend_preference();
    std::optional<std::uint32_t> port;
    bool has_transport = false;
    {
        auto held = co_await lock.read();
        port = held->port;
        has_transport = prefer ? held->zuka_client != nullptr : held->grpc_client != nullptr;
    }
    if (prefer) {
        auto connected = co_await connect_zuka(lock, !has_transport);
        if (!connected)
            CORVO_LOG_ERROR("[CKGClient] create zuka ipc client failed: {}", system_error_text(connected.error()));
        co_return;
    }
    if (!port) {
        CORVO_LOG_INFO("[CKGClient] no CKG server port, not connecting");
        co_await record_backend(lock, false);
        co_return;
    }
    co_await connect_grpc(lock, port, !has_transport);
}

asio::awaitable<void> reinit(CKGClient& client) {
    std::optional<chat::AgentContext> stored;
    {
        auto held = co_await setup_context_store().read();
        stored = *held;
    }
    if (stored) {
        CORVO_LOG_INFO("[CKGClient] reinit setup and refresh_token");
        auto rpc = json_rpc_of(client, *stored);
        (void)co_await setup(client.grpc_client, login_status_from_user_id(*stored), *stored, rpc);
        (void)co_await refresh_token(client.grpc_client, *stored, std::move(rpc));
    }
    std::map<std::string, CKGInitEntry> registered;
    {
        auto held = co_await init_request_store().read();
        registered = *held;
    }
    for (auto& [workspace, entry] : registered) {
        std::string projects;
        for (const auto& p : entry.request.projects)
            projects += fmt::format("{}CKGProject {{ project_id: {}, storage_path: {} }}", projects.empty() ? "" : ", ",
                                    json::debug_quoted(p.project_id),
                                    p.storage_path ? "Some(" + json::debug_quoted(*p.storage_path) + ")" : "None");
        CORVO_LOG_INFO("[CKGClient] reinit init project [{}]", projects);
        auto rpc = json_rpc_of(client, entry.context);
        (void)co_await init(client.grpc_client, std::move(entry.context), std::move(entry.request), std::move(rpc));
    }
}

void give_up_transports(const CKGClient& client) {
    if (client.grpc_client) client.grpc_client->give_up();
}

asio::awaitable<void> health_check(CKGClientLock& lock) {
    static std::atomic<bool> running{false};
    if (running.exchange(true)) co_return;
    struct Ends {
        ~Ends() { running.store(false); }
    } ends;
    CORVO_LOG_INFO("[CKGClient] start_health_check");
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Ticks fall due at fixed times: after a check longer than the period the missed ones follow at once.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        tick.expires_at(due);
        auto [cancelled] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (cancelled) co_return;
        due += client_timings().health_period;
        {
            auto held = co_await lock.read();
            auto zuka = held->use_zuka ? held->zuka_client : nullptr;
            auto answered = co_await ping(held->grpc_client, std::move(zuka));
            if (answered) {
                CORVO_LOG_DEBUG("[Health Check] ckg passed");
                continue;
            }
            CORVO_LOG_ERROR("[Health Check] ckg failed: {}, will reconnect now", system_error_text(answered.error()));
            give_up_transports(*held);
        }
        co_await connect(lock);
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
    auto reply = co_await call_backend<::protocol::SetUpResponse>(
        std::move(client), std::move(rpc), "SetUp", std::move(request), reply_as<jsonrpc::SetUpResponse>,
        [](const CodeKgClient& c, ::protocol::SetUpRequest r, CallLimit limit) {
            return c.set_up(std::move(r), limit);
        });
    if (reply) {
        CORVO_LOG_DEBUG("[CKG Client Setup] Success: code: {}, error: {}, region: {}, is_internal: {}", reply->code(),
                        json::debug_quoted(reply->error()), region, internal_text());
        co_return out;
    }
    out = std::unexpected(status_text(reply.error().code, reply.error().message));
    CORVO_LOG_ERROR("[CKG Client Setup] Error: {}, region: {}, is_internal: {}", out.error(), region, internal_text());
    co_return out;
}

asio::awaitable<std::expected<RefreshTokenResponse, std::string>> refresh_token(std::shared_ptr<const CodeKgClient> client,
                                                                chat::AgentContext context,
                                                                std::shared_ptr<zuka::rpc::RpcClient> rpc) {
    const auto started = std::chrono::steady_clock::now();
    const auto& user = context.user_info;
    ::protocol::RefreshTokenRequest request;
    request.set_token(user.jwt_token_type.value_or("Velloc-JWT") + " " + user.token);
    request.set_user_id(user.user_id);
    request.set_scope(user.scope);
    request.set_tenant_id(user.tenant_id.value_or(""));
    std::expected<RefreshTokenResponse, std::string> out;
    auto reply = co_await call_backend<::protocol::RefreshTokenResponse>(
        std::move(client), std::move(rpc), "RefreshToken", std::move(request), reply_as<jsonrpc::RefreshTokenResponse>,
        [](const CodeKgClient& c, ::protocol::RefreshTokenRequest r, CallLimit limit) {
            return c.refresh_token(std::move(r), limit);
        });
    if (reply) out = RefreshTokenResponse{reply->code(), service_error_of(reply->error())};
    else out = std::unexpected(status_text(reply.error().code, reply.error().message));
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

base::AsyncRwLock<std::map<std::string, CKGInitEntry>>& init_request_store() {
    static auto* store = new base::AsyncRwLock<std::map<std::string, CKGInitEntry>>();
    return *store;
}

asio::awaitable<void> set_init_request(std::string workspace_id, CKGInitEntry entry) {
    auto held = co_await init_request_store().write();
    (*held)[std::move(workspace_id)] = std::move(entry);
}

asio::awaitable<void> remove_init_request(std::string workspace_id) {
    auto held = co_await init_request_store().write();
    held->erase(workspace_id);
}

std::string resolve_device_id(const std::string& device_id) {
    if (!device_id.empty()) return device_id;
    auto runtime = common::app_runtime_info();
    if (!runtime.environment_id.empty()) return runtime.environment_id;
    return runtime.workspace_id;
}

std::string storage_folder(const CKGInitRequest& request) {
    const std::string key = request.first_workspace_path.value_or("empty") + "_" + resolve_device_id(request.device_id);
    const auto folder = std::filesystem::path(request.global_storage_path) / ".ckg" / "storage" /
                        ("u_" + llm_client::sha256_hex(key));
    return folder.string();
}

asio::awaitable<std::expected<std::string, std::string>> get_storage_path(CKGInitRequest request) {
    std::string folder = storage_folder(request);
    auto make = [folder]() -> std::expected<void, std::string> {
        std::error_code ec;
        const auto there = std::filesystem::symlink_status(folder, ec);
        if (!ec && std::filesystem::exists(there)) return {};
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    };
    std::optional<std::expected<void, std::string>> made;
    try {
        made = co_await base::run_blocking(std::move(make));
    } catch (...) {
        co_return std::unexpected(std::string("background task failed"));
    }
    if (!*made) co_return std::unexpected(std::move(made->error()));
    co_return folder;
}

std::vector<::protocol::Project> init_project(const std::vector<CKGProject>& projects, bool specify_storage_path,
                                              const std::string& storage_path) {
    std::vector<::protocol::Project> out;
    out.reserve(projects.size());
    for (const auto& project : projects) {
        const std::string ignore = (std::filesystem::path(project.project_id) / ".vemo" / ".ignore").string();
        CORVO_LOG_INFO("[CKG] init project {}, ignore_path: {}", project.project_id, ignore);
        auto& added = out.emplace_back();
        added.set_project_id(project.project_id);
        added.set_storage_path(specify_storage_path && project.storage_path ? *project.storage_path : storage_path);
        added.set_ignore_file(ignore);
    }
    return out;
}

asio::awaitable<std::expected<InitResponse, std::string>> init(std::shared_ptr<const CodeKgClient> client,
                                                       chat::AgentContext context, CKGInitRequest request,
                                                       std::shared_ptr<zuka::rpc::RpcClient> rpc) {
    co_await reinit_if_ckg_not_setup(client, context, rpc);
    const auto started = std::chrono::steady_clock::now();
    auto storage = co_await get_storage_path(request);
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    ::protocol::InitRequest body;
    body.set_ignore_file_limit(request.ignore_file_limit);
    for (auto& project : init_project(request.projects, request.specify_storage_path.value_or(false), *storage))
        *body.add_projects() = std::move(project);
    body.set_user_id(context.user_info.user_id);
    body.set_user_data_dir(base::read_env_var(base::env::user_data_dir).value_or(""));
    auto reply = co_await call_backend<::protocol::InitResponse>(
        std::move(client), std::move(rpc), "Init", std::move(body), reply_as<jsonrpc::InitResponse>,
        [](const CodeKgClient& c, ::protocol::InitRequest r, CallLimit limit) {
            return c.init(std::move(r), limit);
        }, CallTimeout::unbounded());
    CORVO_LOG_INFO("[CKG] init ckg server cost: {}",
                   compact_duration(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)));
    if (!reply) {
        std::string text = status_text(reply.error().code, reply.error().message);
        CORVO_LOG_ERROR("[CKG] init request error {}", text);
        co_return std::unexpected(std::move(text));
    }
    CORVO_LOG_INFO("[CKG] init code: {}, error: {}", reply->code(), json::debug_quoted(reply->error()));
    co_return InitResponse{reply->code(), service_error_of(reply->error())};
}

std::string code_text(std::int32_t code) { return "Code(" + std::to_string(code) + ")"; }

std::string status_text(int code, std::string_view message) {
    return fmt::format("status: {}, message: \"{}\"", grpc_code_name(code), message);
}

asio::awaitable<std::expected<std::string, std::string>> cfs_read(chat::AgentContext context, std::string uri) {
    ::protocol::CfsReadRequest request;
    request.set_uri(std::move(uri));
    request.set_user_id(context.user_info.user_id);
    auto send = [](const CodeKgClient& c, ::protocol::CfsReadRequest r, CallLimit limit) {
        return c.cfs_read(std::move(r), limit);
    };
    auto reply = co_await call_service<::protocol::CfsReadResponse>("cfs_read", "CfsRead", std::move(context),
                                                                    std::move(request), reply_as<jsonrpc::CfsReadResponse>, send);
    if (!reply) co_return std::unexpected("[cfs_read] CKG error: " + reply.error());
    if (reply->code() != 0) co_return std::unexpected(cfs_error("cfs_read", reply->code(), reply->error()));
    co_return std::move(*reply->mutable_content());
}

asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>> cfs_list_dir(
    chat::AgentContext context, std::string uri) {
    ::protocol::CfsListDirRequest request;
    request.set_uri(std::move(uri));
    request.set_user_id(context.user_info.user_id);
    auto send = [](const CodeKgClient& c, ::protocol::CfsListDirRequest r, CallLimit limit) {
        return c.cfs_list_dir(std::move(r), limit);
    };
    auto reply = co_await call_service<::protocol::CfsListDirResponse>("cfs_list_dir", "CfsListDir", std::move(context),
                                                                       std::move(request), reply_as<jsonrpc::CfsListDirResponse>, send);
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
    auto send = [](const CodeKgClient& c, ::protocol::CfsResolveRequest r, CallLimit limit) {
        return c.cfs_resolve(std::move(r), limit);
    };
    auto reply = co_await call_service<::protocol::CfsResolveResponse>("cfs_resolve", "CfsResolve", std::move(context),
                                                                       std::move(request), reply_as<jsonrpc::CfsResolveResponse>, send);
    if (!reply) co_return std::unexpected("[cfs_resolve] CKG error: " + reply.error());
    if (reply->code() != 0) co_return std::unexpected(cfs_error("cfs_resolve", reply->code(), reply->error()));
    std::string local = std::move(*reply->mutable_local_path());
    if (!usable_local_path(local))
        co_return std::unexpected("[cfs_resolve] the service gave no usable local path: " + json::debug_quoted(local));
    co_return local;
}

bool is_product_uri(std::string_view path) { return path.starts_with("vemo://"); }

asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(std::string path, bool virtual_paths,
                                                                          CfsResolve resolve) {
    if (!virtual_paths || !is_product_uri(path)) co_return path;
    co_return co_await resolve(std::move(path));
}

}  // namespace corvo::ckg
