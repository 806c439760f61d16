#pragma once
// The process-wide client of the code knowledge graph service and the calls of its file system of
// product URIs. The client is one record behind a read-write lock: a call holds the read side
// until its reply or status is in, a connect takes the write side only to install what answered.

#include "domain/ckg/ckg_requests.hpp"
#include "domain/records/chat/agent_context.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuka::rpc {
class RpcClient;
}

namespace protocol {
class Project;
}

namespace corvo::ckg {

class CodeKgClient;

struct CKGClient {
    // The JSON-RPC client of the service over the host IPC server "ckg"; none until a connect
    // over it was answered.
    std::shared_ptr<zuka::rpc::RpcClient> zuka_client;
    // The gRPC client of the service; none until a connect reached the service. A later connect
    // that fails keeps the one there.
    std::shared_ptr<const CodeKgClient> grpc_client;
    // Calls go over `zuka_client` when it is there and this is set; over gRPC otherwise.
    bool use_zuka = false;
    // The service's TCP port: CKG_PORT when the record was made, then the IDE's port changes.
    std::optional<std::uint32_t> port;
    // CKG_USE_ZUKA_IPC as the latest connect read it; always equal to `use_zuka`.
    bool prefer_zuka = false;
};

using CKGClientLock = base::AsyncRwLock<CKGClient>;

// The one record of the process, made on first use.
CKGClientLock& shared_ckg_client();

// The client's waits. Tests shorten them.
struct ClientTimings {
    std::chrono::milliseconds call_limit{60000};        // a call's standard limit
    std::chrono::milliseconds chunk_call_limit{10000};  // RetrieveCodeChunk's
    std::chrono::milliseconds connect_pause{3000};      // between two attempts of a connect
    std::chrono::milliseconds health_period{30000};     // between two pings of the health check
};
ClientTimings& client_timings();

// The configured host (KESTO_DEFAULT_HOST, else "::1" with KESTO_USE_IPV6 on, else "127.0.0.1"),
// read once per process.
const std::string& configured_host();

// "<host>:<port>": the host trimmed, bracketed when it holds a ":" but no "["; port 0 when none.
std::string service_address(std::string_view host, std::optional<std::uint32_t> port);

// Whether `address` is an IPv4 address or a bracketed IPv6 address, ":" and a port of at most
// 65535 (no name resolution); the failure is the parse error's text.
std::expected<void, std::string> check_socket_address(std::string_view address);

// CKG_USE_ZUKA_IPC read as a switch, logged; the first step of a connect.
bool read_backend_preference();
// Sets `prefer_zuka` and `use_zuka` together.
void set_backend_prefer_zuka(CKGClient& client, bool prefer_zuka);

// Whether the service answers Ping over the given transports, chosen as for a call: JSON-RPC over
// `zuka` when given, else gRPC (none: "grpc client not initialized"); within the standard limit on
// either. The failure is the status's text.
boost::asio::awaitable<std::expected<void, std::string>> ping(std::shared_ptr<const CodeKgClient> grpc,
                                                              std::shared_ptr<zuka::rpc::RpcClient> zuka);

// Finds the service (CKG_USE_ZUKA_IPC: the host IPC server "ckg"; otherwise gRPC at the configured
// host and the record's port) in ten attempts `connect_pause` apart. The attempts hold no access to
// the record, so calls go on meanwhile over the transports there; exclusive access is taken only to
// install the transport that answered and run `reinit`, or, when none did, to record the backend
// choice. Only a record without a transport of the kind is held through the first attempt too: the
// calls arriving meanwhile wait for that one instead of failing at once. One connect runs at a
// time. Failures are logged only. Without a port no gRPC attempt is made: nothing listens on port 0.
boost::asio::awaitable<void> connect(CKGClientLock& lock);

// Sends a fresh service what the stores hold: SetUp and RefreshToken with the stored set-up
// context, then one Init per registered workspace, one after another; every failure is only
// logged. Called with exclusive access held, over the record's transports.
boost::asio::awaitable<void> reinit(CKGClient& client);

// Ends the calls in flight on the record's gRPC transport and refuses later ones there: the
// health check found the service mute. Called with shared access held.
void give_up_transports(const CKGClient& client);

// Pings the service every `health_period`, the first at once, and reconnects after a failed ping
// (the transports that failed are given up first, which ends the calls waiting on them). Runs until
// its task is cancelled; while one runs, a second call returns at once.
boost::asio::awaitable<void> health_check(CKGClientLock& lock);

// A result code in diagnostic form: "Code(102)".
std::string code_text(std::int32_t code);

// The text of a failed call: the status's code and message.
std::string status_text(int code, std::string_view message);

// The context of the last set-up, empty until the first; never emptied again.
base::AsyncRwLock<std::optional<chat::AgentContext>>& setup_context_store();

// 1 when the context's user id, trimmed, is not empty; 2 otherwise.
std::int32_t login_status_from_user_id(const chat::AgentContext& context);

// SetUp and RefreshToken over `rpc` when given, else over the gRPC client of the record the caller
// holds (none: the status "grpc client not initialized"); a failure is the status's text, logged
// here. The token is never logged.
boost::asio::awaitable<std::expected<void, std::string>> setup(std::shared_ptr<const CodeKgClient> client,
                                                               std::optional<std::int32_t> login_status,
                                                               chat::AgentContext context,
                                                               std::shared_ptr<zuka::rpc::RpcClient> rpc = nullptr);
boost::asio::awaitable<std::expected<RefreshTokenResponse, std::string>> refresh_token(
    std::shared_ptr<const CodeKgClient> client, chat::AgentContext context,
    std::shared_ptr<zuka::rpc::RpcClient> rpc = nullptr);

// While no set-up context is stored: SetUp and RefreshToken with the caller's context (their
// failures dropped), then the context is stored. Runs before every call below.
boost::asio::awaitable<void> reinit_if_ckg_not_setup(std::shared_ptr<const CodeKgClient> client,
                                                     chat::AgentContext context,
                                                     std::shared_ptr<zuka::rpc::RpcClient> rpc = nullptr);

// A workspace's Init as the service's init operation last sent it, kept for the reconnects.
struct CKGInitEntry {
    chat::AgentContext context;
    CKGInitRequest request;
    std::string storage_path;
};

// The Init of each workspace, by workspace id, for the life of the process.
base::AsyncRwLock<std::map<std::string, CKGInitEntry>>& init_request_store();

// Registers (or replaces) the workspace's Init.
boost::asio::awaitable<void> set_init_request(std::string workspace_id, CKGInitEntry entry);
// Forgets the workspace's Init; an unknown id changes nothing.
boost::asio::awaitable<void> remove_init_request(std::string workspace_id);

// The request's device id; when empty, IDE_ENVIRONMENT_ID, else MERROW_WORKSPACE_ID (either may be empty).
std::string resolve_device_id(const std::string& device_id);

// <global_storage_path>/.ckg/storage/u_<SHA-256 of "<first workspace path or empty>_<device id>">,
// without touching the disk.
std::string storage_folder(const CKGInitRequest& request);

// The storage folder, made with its parents on the blocking pool when nothing is at that path;
// the failure is the system's error text.
boost::asio::awaitable<std::expected<std::string, std::string>> get_storage_path(CKGInitRequest request);

// One service project per project: its ignore file <project>/.vemo/.ignore, its own storage path
// when `specify_storage_path` and it has one, else `storage_path`. Logs one line per project.
std::vector<::protocol::Project> init_project(const std::vector<CKGProject>& projects, bool specify_storage_path,
                                              const std::string& storage_path);

// Init over `rpc` when given, else over the gRPC client (none: "grpc client not initialized"),
// its reply whatever its code,
// without a limit of its own: it ends when the service answers or its transport is given up. Runs
// `reinit_if_ckg_not_setup` first. A failure is its text: the storage folder's or the status's.
boost::asio::awaitable<std::expected<InitResponse, std::string>> init(std::shared_ptr<const CodeKgClient> client,
                                                              chat::AgentContext context, CKGInitRequest request,
                                                              std::shared_ptr<zuka::rpc::RpcClient> rpc = nullptr);

// The calls of the service's file system of product URIs; the request's user is the context's.
// Each holds the read side of the client for its call, within the standard call limit, on the
// client's backend.

// The content of a product URI as the service sends it (possibly base64); the failure is
// "[cfs_read] CKG error: " or "[cfs_read] CFS error (code=Code(n)): " with the service's message.
boost::asio::awaitable<std::expected<std::string, std::string>> cfs_read(chat::AgentContext context, std::string uri);

// The entries of a product-URI folder, (name, is_dir) in the service's order; the failure is
// "[cfs_list_dir] CKG error: ..." or "[cfs_list_dir] CFS error (code=Code(n)): ...".
boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>> cfs_list_dir(
    chat::AgentContext context, std::string uri);

// The local path behind a product URI, which the service must give absolute and normalised; the
// failure is "[cfs_resolve] CKG error: ...", "[cfs_resolve] CFS error (code=Code(n)): ..." or
// "[cfs_resolve] the service gave no usable local path: \"<path>\"".
boost::asio::awaitable<std::expected<std::string, std::string>> cfs_resolve(chat::AgentContext context,
                                                                            std::string uri);

// Whether a path names a product document: it starts with "vemo://" (case counts).
bool is_product_uri(std::string_view path);
// How a file tool's product URI becomes its local path: `cfs_resolve` with the tool's context, or
// the stand-in of a tool's environment.
using CfsResolve = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string)>;
// The path a file tool works on: with the virtual-path gate open (`virtual_paths`, which the
// caller asks for every path) a product URI resolved by `resolve`, any other path unchanged. The
// tools then hold the local path to their workspace rule like any other.
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(std::string path, bool virtual_paths,
                                                                                 CfsResolve resolve);

}  // namespace corvo::ckg
