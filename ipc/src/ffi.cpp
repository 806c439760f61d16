/*
 * Joins the host's C tables to the library's awaitable queues. Host callbacks look up their server
 * or client in one process-wide registry and push onto a queue that a reader awaits, while
 * outgoing bytes go straight to the host's write slots. Registry locks are not held while the host
 * is called, since it may call back on the same thread. init_frame must run before IPC callbacks
 * and registrations take effect, and BP_Shutdown then ends the hook, the servers and the runtime
 * in that order.
 */
#include "zuka/ipc/ffi.hpp"

#include "zuka/ipc/host_net.hpp"
#include "zuka/ipc/host_ws.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "corvo/base/utf8.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace zuka::ffi {
namespace {

using Bytes = std::string;

constexpr std::int64_t invalid_handle = 4294967295LL;

// Both tests are needed: 4294967295 is positive as a 64-bit number, so the sign test alone would
// let it pass.
bool invalid(std::int64_t h) { return h < 0 || h == invalid_handle; }

boost::asio::any_io_executor runtime_executor() { return corvo::base::task_runtime().executor(); }

// One connection of a host server: the sending end of its message queue. Dropping it (on
// disconnect, or when the id is connected again) ends the queue for the connection's reader once
// the messages before are read.
struct ServerConnection {
    ipc::MessageQueue::Sender tx;
    // Shared with the FfiConnection given to the server core: the connection's owner installs an
    // answer there, and bp_on_message finds it here.
    std::shared_ptr<ipc::HostThreadAnswers> answers;
};

// Connections a server's core has accepted, with the host table to write to them;
// send_callback reads it, a disconnect prunes it.
struct AcceptedMap {
    // Taken in places while servers_mutex is held, so code holding this one must not take
    // servers_mutex.
    std::mutex m;
    std::unordered_map<std::int64_t, const BB_IpcServerTable*> tables;
};

using AcceptQueue = corvo::base::AsyncQueue<ipc::FfiConnection>;

// An empty conn_tx marks a server that the library has not registered as started, as when a
// callback names an unknown id. Early connections, takeover and shutdown all depend on that mark.
struct ServerState {
    AcceptQueue::Sender conn_tx;
    std::unordered_map<std::int64_t, ServerConnection> connections;
    const BB_IpcServerTable* server_iface = nullptr;
    std::shared_ptr<AcceptedMap> accepted;
    // Connections the host reported while a start_server call had not yet been registered: the
    // host may report its first connection before start_server returns. Handed to the server's
    // queue when it is registered.
    std::vector<ipc::FfiConnection> early;
};

// One client connection to a host server: where its messages go.
struct ClientRecord {
    ipc::ClientEventQueue::Sender events;
    std::shared_ptr<int> owner;  // tells a reused handle's newer record apart
};

// State of the whole process, shared by host threads and the library's own. The two registries are
// empty optionals until init_frame fills them, and callbacks that come sooner are dropped.
struct Frame {
    std::atomic<BB_GetInterfaceFn> getter{nullptr};
    std::once_flag module_once;
    std::int32_t module = 0;
    std::mutex servers_mutex;
    std::optional<std::map<std::int64_t, ServerState>> servers;  // ordered: shutdown order is stable
    std::size_t servers_starting = 0;  // start_server calls not registered yet; under servers_mutex
    std::mutex clients_mutex;
    std::optional<std::unordered_map<std::int64_t, ClientRecord>> clients;
    std::mutex hook_mutex;
    std::function<void()> shutdown_hook;
};

Frame& frame() {
    static Frame* f = new Frame();  // outlives every host thread
    return *f;
}

// The cut is made at 32 bytes, not characters, so a character split by it shows as U+FFFD. The
// result is meant for log lines only.
std::string preview(std::string_view bytes) {
    if (bytes.size() <= 32) return corvo::json::utf8_lossy(bytes);
    return corvo::json::utf8_lossy(bytes.substr(0, 32)) + "...";
}

// ---- BP_IPC_SERVER callbacks ----

void bp_on_connected(std::int64_t server, std::int64_t connection) {
    // Works in two locked sections, because the host getter between them must run unlocked. The
    // first only finds out whether the server is known; the second looks it up again, since it may
    // have been registered meanwhile.
    corvo::base::Span span("bp_on_connected");
    CORVO_LOG_INFO("BP_IPC_SERVER: on_connected called, server={}, connection={}", server, connection);
    auto& f = frame();
    const BB_IpcServerTable* iface = nullptr;
    bool need_state = false;
    {
        std::lock_guard lock(f.servers_mutex);
        if (!f.servers) return;
        need_state = !f.servers->contains(server);
    }
    if (need_state) {
        // The host getter is never called under our locks.
        auto t = get_browser_iface(BB_IPC_SERVER_NAME);
        if (!t) {
            CORVO_LOG_WARN("BP_IPC_SERVER: on_connected ignored, server={} no iface", server);
            return;
        }
        iface = static_cast<const BB_IpcServerTable*>(*t);
    }
    auto [tx, rx] = ipc::MessageQueue::make(runtime_executor());
    std::lock_guard lock(f.servers_mutex);
    if (!f.servers) return;
    auto it = f.servers->find(server);
    if (it == f.servers->end()) {
        // conn_tx stays empty here. If the id turns out to be the handle of a start under way,
        // create_browser_server takes the connections over from this state.
        ServerState st;
        st.server_iface = iface;
        st.accepted = std::make_shared<AcceptedMap>();
        it = f.servers->emplace(server, std::move(st)).first;
        // Nobody accepts on this state: its connections are refused below.
    }
    {
        // The table is entered before the connection is queued, so a connection that has been
        // accepted can be written to at once.
        std::lock_guard alock(it->second.accepted->m);
        it->second.accepted->tables.insert_or_assign(connection, it->second.server_iface);
    }
    auto answers = std::make_shared<ipc::HostThreadAnswers>();
    it->second.connections.insert_or_assign(connection, ServerConnection{std::move(tx), answers});
    CORVO_LOG_INFO("  -> connection registered, total connections: {}", it->second.connections.size());
    ipc::FfiConnection accepted{static_cast<std::uint64_t>(connection),
                                std::make_shared<ipc::MessageQueue::Receiver>(std::move(rx)), std::move(answers)};
    // There are three outcomes. A connection on server 5 reported while start_server is still
    // running finds no conn_tx and a start count of 1, and is kept. On a registered server it goes
    // to the accept queue. With no sender and no start under way the push fails, and the
    // connection is refused.
    if (!it->second.conn_tx && f.servers_starting > 0) {
        it->second.early.push_back(std::move(accepted));
        CORVO_LOG_DEBUG("  -> connection kept until the server's start is registered");
    } else if (it->second.conn_tx.try_send(std::move(accepted))) {
        CORVO_LOG_DEBUG("  -> connection sent to channel successfully");
    } else {
        CORVO_LOG_WARN("  -> WARNING: failed to send connection to channel (receiver dropped)");
    }
}

// The start of a message for a debug line: its first 32 characters, never the whole message.
std::string message_preview(const std::uint8_t* data, std::size_t len) {
    // A UTF-8 character takes at most 4 bytes, so 128 bytes hold at least 32 whole characters of
    // valid text, and a character cut at the end falls outside the preview. Only this part of a
    // long message is decoded.
    std::string text = corvo::json::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(len, 32 * 4)));
    std::string pv(corvo::base::utf8::first_chars(text, 32));
    // The comparison is in bytes. A message of 40 ASCII bytes gives a preview of 32 and gets the
    // dots; one of 10 bytes is shown whole.
    if (pv.size() < len) pv += "...";
    return pv;
}

// A message over the bound is not copied: it goes on as its size and the head of its call.
ipc::IncomingMessage incoming_message(std::int64_t connection, const std::uint8_t* data, std::size_t len) {
    // The bytes are only borrowed for the callback, so whatever is kept must be copied now. The
    // bound itself is allowed: at the default of 64 MiB, 67108864 bytes are copied and one byte
    // more is refused. A refusal always has a size above 0, which is how the reader recognises it.
    const std::size_t bound = ipc::max_message_bytes();
    if (len <= bound) return ipc::IncomingMessage{Bytes(reinterpret_cast<const char*>(data), len), 0, {}};
    CORVO_LOG_WARN("[zuka_ipc] message of {} bytes on connection {} refused: over the bound of {} bytes "
                   "(CORVO_IPC_MAX_MESSAGE_BYTES)",
                   len, connection, bound);
    return ipc::IncomingMessage{{}, len, ipc::read_call_head(std::string_view(reinterpret_cast<const char*>(data), len))};
}

// Finds the connection under the lock, then answers or queues the message without it. A message
// for an unknown server or connection is logged and dropped.
void bp_on_message(std::int64_t server, std::int64_t connection, const std::uint8_t* data, std::size_t len) {
    corvo::base::Span span("bp_on_message");
    if (!data || len == 0) {
        CORVO_LOG_WARN("BP_IPC_SERVER: on_message called with empty data, server={}, connection={}", server,
                       connection);
        return;
    }
    auto& f = frame();
    if (corvo::base::logger().should_log(spdlog::level::debug)) {
        CORVO_LOG_DEBUG("BP_IPC_SERVER: on_message, server={}, connection={}, len={}, preview='{}'", server,
                        connection, len, corvo::base::redact_secrets(message_preview(data, len)));
    }
    // Made before the lock is taken, so copying a long message does not hold up callbacks for
    // other connections.
    auto message = incoming_message(connection, data, len);
    ServerConnection target;
    {
        std::lock_guard lock(f.servers_mutex);
        if (!f.servers) return;
        auto it = f.servers->find(server);
        if (it == f.servers->end()) {
            CORVO_LOG_WARN("  -> WARNING: server {} not found in registry", server);
            return;
        }
        auto c = it->second.connections.find(connection);
        if (c == it->second.connections.end()) {
            CORVO_LOG_WARN("  -> WARNING: connection {} not found in server {}", connection, server);
            return;
        }
        // Copied so that the lock can be released. If the connection is removed meanwhile, this
        // copy of the sender keeps the queue open until the callback is done with it.
        target = c->second;
    }
    // Answered here, on the host's thread, without our locks held: the answer calls the host's write.
    if (target.answers->try_answer(message)) {
        CORVO_LOG_DEBUG("  -> message answered on the calling thread");
        return;
    }
    // Wakes the connection's reading task, if it waits.
    target.answers->queued();
    // The message is counted before it is pushed. The other way round, the reader could count it
    // down first and the unsigned counter would wrap.
    target.tx.try_send(std::move(message));
    CORVO_LOG_DEBUG("  -> message pushed to connection queue");
}

// Removes the connection from both places that know it: the registry, whose sender keeps the
// reader's queue open, and the accepted map, after which sends report it as not found. An unknown
// server or connection changes nothing, so a repeated report has no further effect.
void bp_on_disconnected(std::int64_t server, std::int64_t connection) {
    corvo::base::Span span("bp_on_disconnected");
    CORVO_LOG_INFO("BP_IPC_SERVER: on_disconnected, server={}, handle={}", server, connection);
    auto& f = frame();
    std::shared_ptr<AcceptedMap> accepted;
    std::optional<ServerConnection> gone;  // released after the lock
    {
        std::lock_guard lock(f.servers_mutex);
        if (!f.servers) return;
        auto it = f.servers->find(server);
        if (it == f.servers->end()) return;
        auto c = it->second.connections.find(connection);
        if (c != it->second.connections.end()) {
            gone.emplace(std::move(c->second));
            it->second.connections.erase(c);
        }
        accepted = it->second.accepted;
    }
    // A reused connection id must never reach the peer that has gone.
    if (accepted) {
        std::lock_guard lock(accepted->m);
        accepted->tables.erase(connection);
    }
}

// ---- BP_IPC_CLIENT callback ----

void bp_client_on_message(std::int64_t handle, const std::uint8_t* data, std::size_t len) {
    // The lock is held over the push, so the record cannot be removed in between. That is possible
    // because nothing in this function calls the host.
    corvo::base::Span span("bp_client_on_message");
    if (!data || len == 0) {
        CORVO_LOG_WARN("BP_IPC_CLIENT: on_message, handle={}, empty payload", handle);
        return;
    }
    CORVO_LOG_DEBUG("BP_IPC_CLIENT: on_message");
    auto& f = frame();
    std::lock_guard lock(f.clients_mutex);
    if (!f.clients) {
        CORVO_LOG_WARN("  -> WARNING: CLIENT_CONNECTIONS not initialized");
        return;
    }
    auto it = f.clients->find(handle);
    if (it == f.clients->end()) {
        CORVO_LOG_WARN("  -> WARNING: client connection {} not found in registry", handle);
        return;
    }
    CORVO_LOG_DEBUG("  -> pushing message to client socket queue, handle={}", handle);
    const std::size_t bound = ipc::max_message_bytes();
    if (len > bound) {
        // The call this answers gets the error in place of the answer.
        auto head = ipc::read_call_head(std::string_view(reinterpret_cast<const char*>(data), len));
        CORVO_LOG_WARN("[zuka_ipc] message of {} bytes on client connection {} refused: over the bound of {} bytes "
                       "(CORVO_IPC_MAX_MESSAGE_BYTES)",
                       len, handle, bound);
        // Only an answer to one of our calls is replaced by an error. A head with id 7 and no
        // method gives an error for call 7, so its caller is not left waiting. With a method it is
        // the peer's own call, and without a usable id nobody could be matched, so both are
        // dropped.
        if (!head.id || head.id->is_null() || head.has_method) return;
        it->second.events.try_send(
            ipc::ClientEvent{ipc::ClientEvent::Kind::message, rpc::oversized_request_response(*head.id, bound)});
        return;
    }
    // The host's buffer ends with the callback, so the event carries its own copy.
    it->second.events.try_send(
        ipc::ClientEvent{ipc::ClientEvent::Kind::message, Bytes(reinterpret_cast<const char*>(data), len)});
    CORVO_LOG_DEBUG("  -> message pushed successfully");
}

// ---- BP_ZUKANET_CLIENT callbacks: the host network bridge (host_net.cpp, host_ws.cpp) ----

void on_response_started(const char* id, std::int32_t status, const char* status_text, const BP_ZukaNetHeader* headers,
                         std::size_t count) {
    net::on_response_started(id, status, status_text, headers, count);
}
void on_data_received(const char* id, const std::uint8_t* data, std::size_t len) { net::on_data_received(id, data, len); }
void on_complete(const char* id, std::int32_t code) { net::on_complete(id, code); }
void on_ws_message(const char* id, const std::uint8_t* data, std::size_t len) { net::on_ws_message(id, data, len); }
void on_ws_status_changed(const char* id, std::int32_t status) { net::on_ws_status_changed(id, status); }
// The first argument of this slot is a WebSocket id, so its errors go to the WebSocket half of the
// bridge and not to fetches.
void on_error(const char* id, const char* error) { net::on_ws_error(id, error); }

// Logging can throw too, hence the inner try: anything leaving this noexcept function would end
// the process. Exceptions not derived from std::exception are swallowed without a log line.
template <class F>
void guarded(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            CORVO_LOG_ERROR("host callback failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

// Nothing thrown inside may cross into the host.
template <auto F>
struct NoThrow;
// The argument types are deduced from the function itself, so `call` has exactly the signature its
// table slot needs. The slots return nothing, so the host cannot tell a failed callback from one
// that worked.
template <class... A, void (*F)(A...)>
struct NoThrow<F> {
    static void call(A... a) noexcept { guarded([&] { F(a...); }); }
};

// The slots are filled by position and must follow the field order of the structs in the ABI
// header. The tables have static storage, so the pointers given to the host stay valid while the
// library is loaded.
constexpr BP_IpcServerTable server_table{NoThrow<bp_on_connected>::call, NoThrow<bp_on_message>::call,
                                         NoThrow<bp_on_disconnected>::call};
constexpr BP_IpcClientTable client_table{NoThrow<bp_client_on_message>::call};
constexpr BP_ZukaNetTable net_table{NoThrow<on_response_started>::call,  NoThrow<on_data_received>::call,
                                    NoThrow<on_complete>::call,          NoThrow<on_ws_message>::call,
                                    NoThrow<on_ws_status_changed>::call, NoThrow<on_error>::call};

}  // namespace

// The first getter that is not null stays for the life of the process; later calls change nothing.
void set_host_getter(BB_GetInterfaceFn getter) {
    BB_GetInterfaceFn expected = nullptr;
    frame().getter.compare_exchange_strong(expected, getter);
}

// May be called again: the first module number and existing registry entries are kept. The two
// locks are taken one after the other, not nested.
void init_frame(std::int32_t module) {
    auto& f = frame();
    std::call_once(f.module_once, [&] { f.module = module; });
    {
        std::lock_guard lock(f.servers_mutex);
        if (!f.servers) f.servers.emplace();
    }
    std::lock_guard lock(f.clients_mutex);
    if (!f.clients) f.clients.emplace();
}

// Empty when there is no getter yet, when the name cannot be passed as a C string, or when the
// host does not know the table. A returned pointer is therefore not null.
std::optional<const void*> get_browser_iface(std::string_view name) {
    corvo::base::MarkSpan span("get_browser_iface");
    auto getter = frame().getter.load();
    if (!getter) return std::nullopt;
    // The host would read such a name only up to the NUL and might return the table of another
    // name.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    // The names are short: the terminated copy is made on the stack.
    char small[64];
    // Declared outside the branch because `terminated` may point into it until the getter has
    // returned.
    std::string large;
    const char* terminated = small;
    // A name of 63 bytes still fits together with its terminator; one of 64 takes the string.
    if (name.size() < sizeof small) {
        std::memcpy(small, name.data(), name.size());
        small[name.size()] = '\0';
    } else {
        large.assign(name);
        terminated = large.c_str();
    }
    const void* t = getter(terminated);
    if (!t) return std::nullopt;
    return t;
}

namespace {

// The next connection of a server, from the queue its on_connected callback fills.
boost::asio::awaitable<std::optional<ipc::FfiConnection>> accept_next(std::shared_ptr<AcceptQueue::Receiver> rx) {
    // The shared receiver lives in the coroutine's frame, so the queue outlasts the wait. An empty
    // result means the registry's sending end has gone, as after shutdown_servers.
    auto next = co_await rx->recv();
    if (!next) co_return std::nullopt;
    CORVO_LOG_INFO("create_try_accept_callback: new connection accepted, id={}", next->id);
    co_return std::move(next);
}

}  // namespace

// Starts a server in the host and registers it under the returned handle, then builds an IpcServer
// around two functions: one awaits the accept queue, the other writes through the host's table.
// Connections reported while the host call is still running are taken over at registration.
std::expected<std::shared_ptr<ipc::IpcServer>, std::string> create_browser_server(std::string_view name) {
    corvo::base::Span span("create_browser_server");
    auto t = get_browser_iface(BB_IPC_SERVER_NAME);
    if (!t) return std::unexpected(std::string("failed to get BB_IPC_SERVER;1.0 from browser"));
    auto* iface = static_cast<const BB_IpcServerTable*>(*t);
    auto& f = frame();
    {
        std::lock_guard lock(f.servers_mutex);
        // Raised before the host call and lowered in the same locked section that registers the
        // handle. on_connected therefore sees either a start under way or the finished
        // registration, with no gap in which a connection would be refused.
        ++f.servers_starting;
    }
    std::int64_t handle = invalid_handle;
    try {
        handle = iface->start_server(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    } catch (...) {
        std::lock_guard lock(f.servers_mutex);
        // A start that throws must also be counted down; otherwise connections of unknown servers
        // would be kept from then on, waiting for a registration that does not come.
        --f.servers_starting;
        throw;
    }

    auto [conn_tx, conn_rx] = AcceptQueue::make(runtime_executor());
    auto accepted = std::make_shared<AcceptedMap>();
    std::vector<ServerState> dropped;  // released after the lock
    {
        std::lock_guard lock(f.servers_mutex);
        --f.servers_starting;
        if (!f.servers) {
            if (!invalid(handle)) CORVO_LOG_WARN("register_server_state: SERVERS not initialized!");
        } else {
            ServerState st;
            st.server_iface = iface;
            // What the host reported for this server while its start_server ran is this server's.
            if (auto it = f.servers->find(handle); !invalid(handle) && it != f.servers->end() && !it->second.conn_tx) {
                // Suppose connection 3 was reported on server 9 before start_server returned 9.
                // The callback made a state for 9 and kept 3 in `early`. Here its sender moves to
                // the new state and the connection goes onto the accept queue, so accept sees it
                // like one reported later.
                for (auto& early : it->second.early) {
                    const auto c = static_cast<std::int64_t>(early.id);
                    auto known = it->second.connections.find(c);
                    // The connection was closed again before the registration, so there is nothing
                    // to hand over.
                    if (known == it->second.connections.end()) continue;
                    CORVO_LOG_INFO("register_server_state: connection {} reported during start_server", c);
                    st.connections.insert_or_assign(c, std::move(known->second));
                    {
                        std::lock_guard alock(accepted->m);
                        // Entered in the new map, not the one of the earlier state, because the
                        // send function below captures this one.
                        accepted->tables.insert_or_assign(c, iface);
                    }
                    conn_tx.try_send(std::move(early));
                }
                it->second.early.clear();
                // What is left of the earlier state is moved out, so that ending its queues does
                // not happen under servers_mutex.
                dropped.push_back(std::move(it->second));
            }
            st.conn_tx = conn_tx;
            st.accepted = accepted;
            if (!invalid(handle)) {
                // Replaces the state a callback may have made under this handle, whose contents
                // were moved out above.
                f.servers->insert_or_assign(handle, std::move(st));
                CORVO_LOG_INFO("register_server_state: registered server handle={}, total_servers={}", handle,
                               f.servers->size());
            }
            // Once no start is under way, connections of servers nobody started are refused.
            if (f.servers_starting == 0)
                for (auto& [h, state] : *f.servers)
                    if (!state.conn_tx && !state.early.empty()) {
                        // Dropping the kept connections is the refusal, as it destroys the
                        // receiving ends of their queues. While another start is under way they
                        // might still belong to it, so this waits for the count to reach 0.
                        ServerState gone;
                        gone.early = std::move(state.early);
                        dropped.push_back(std::move(gone));
                    }
        }
        conn_tx.reset();  // the registry holds the only sending end: shutdown_servers closes the queue
    }
    dropped.clear();
    // Tested only now because a failed start must also lower the count and let the refusals above
    // run.
    if (invalid(handle)) return std::unexpected("failed to start IPC server '" + std::string(name) + "'");

    // std::function needs a callable that can be copied, and each waiting accept_next keeps its
    // own share of the receiver.
    auto rx = std::make_shared<AcceptQueue::Receiver>(std::move(conn_rx));
    ipc::AcceptFn accept_fn = [rx] { return accept_next(rx); };
    // Connection ids are signed in the host's interface and unsigned in the core; the casts both
    // ways keep the value. The host's write returns nothing, so an empty result means only that
    // the bytes were handed over. The one error reported is a connection that is no longer in the
    // map.
    ipc::SendFn send_fn = [accepted](std::uint64_t c, const std::string& bytes) -> std::optional<std::string> {
        if (corvo::base::logger().should_log(spdlog::level::debug))
            CORVO_LOG_DEBUG("send_callback: connection_id={}, sending {} bytes, preview='{}'", c, bytes.size(),
                            corvo::base::redact_secrets(preview(bytes)));
        const BB_IpcServerTable* table = nullptr;
        {
            std::lock_guard lock(accepted->m);
            auto it = accepted->tables.find(static_cast<std::int64_t>(c));
            if (it == accepted->tables.end()) {
                std::string err = "Connection " + std::to_string(c) + " not found";
                CORVO_LOG_WARN("  -> send failed: {}", err);
                return err;
            }
            table = it->second;
        }
        // Called without our locks held, so the host may call back into us.
        CORVO_LOG_DEBUG("  -> calling socket.write() to Zuka Electron...");
        table->write(static_cast<std::int64_t>(c), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        CORVO_LOG_DEBUG("  -> send successful");
        return std::nullopt;
    };
    auto server = ipc::IpcServer::create();
    CORVO_LOG_INFO("ffi::serve -> server='{}', handle={}", name, handle);
    server->start(std::move(accept_fn), std::move(send_fn));
    return server;
}

// Goes in three steps: collect the targets under the lock, stop them without it, then empty the
// registry. The host may report disconnects from inside its shutdown slot, and those callbacks
// need the lock and the entries. The registry stays in place but empty, so servers can be
// registered again.
void shutdown_servers() {
    auto& f = frame();
    std::vector<std::pair<std::int64_t, const BB_IpcServerTable*>> targets;
    {
        std::lock_guard lock(f.servers_mutex);
        if (!f.servers) return;
        // Only servers the library started: a state made for a server id the host reported on its
        // own is not ours to stop.
        for (auto& [h, st] : *f.servers)
            if (st.conn_tx) targets.emplace_back(h, st.server_iface);
    }
    for (auto [h, table] : targets) {
        // Handle 0 passes the validity test at the start but is not given to the host here; its
        // state is dropped below like the others.
        if (h != 0 && table) table->shutdown(h);
        CORVO_LOG_INFO("IPC Server shutdown, handle={}", h);
    }
    std::map<std::int64_t, ServerState> gone;  // released after the lock
    // Declared after `gone`, so it is released first and the senders are destroyed without the
    // lock. Their end makes a waiting accept finish.
    std::lock_guard lock(f.servers_mutex);
    if (f.servers) gone.swap(*f.servers);
}

namespace {
// Raised at the end of each BP_Shutdown. Comparing two readings shows whether a shutdown finished
// in between.
std::atomic<std::uint64_t> shutdowns{0};
}  // namespace

std::uint64_t shutdowns_completed() { return shutdowns.load(); }

// BP_Shutdown holds this through all its steps, including the hook. Being recursive, it can be
// taken again by code those steps run on the same thread, while other threads wait until the
// shutdown is over.
std::recursive_mutex& lifecycle_mutex() {
    static auto* m = new std::recursive_mutex();  // outlives every host thread
    return *m;
}

// There is one hook: a later call replaces it, and an empty function removes it.
void set_shutdown_hook(std::function<void()> hook) {
    auto& f = frame();
    std::lock_guard lock(f.hook_mutex);
    f.shutdown_hook = std::move(hook);
}

namespace {

// Runs a copy without hook_mutex, so the hook itself may call set_shutdown_hook. The hook stays
// installed and runs again at a further shutdown.
void run_shutdown_hook() {
    std::function<void()> hook;
    {
        auto& f = frame();
        std::lock_guard lock(f.hook_mutex);
        hook = f.shutdown_hook;
    }
    if (hook) hook();
}

}  // namespace

// Connects, registers an event queue under the handle and wraps the host's slots in a ClientLink.
// The queue has two senders: the registry's copy brings messages and the link's brings the
// disconnected event. Closing the link removes both, the first through the disconnect callback,
// and so ends the queue.
std::expected<ipc::ClientHandle, std::string> create_browser_client(std::string_view name) {
    corvo::base::Span span("create_browser_client");
    auto t = get_browser_iface(BB_IPC_CLIENT_NAME);
    if (!t) return std::unexpected(std::string("failed to get BB_IPC_CLIENT;1.0 from browser"));
    auto* iface = static_cast<const BB_IpcClientTable*>(*t);
    std::int64_t handle = iface->connect(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    CORVO_LOG_INFO("ffi::connect -> server='{}', handle={}", name, handle);
    // Nothing has been registered yet, so a failed connect leaves nothing to undo.
    if (invalid(handle)) {
        CORVO_LOG_WARN("ffi::connect: invalid handle returned for server='{}', handle={}", name, handle);
        return std::unexpected("failed to connect to server '" + std::string(name) + "'");
    }
    auto [ev_tx, ev_rx] = ipc::ClientEventQueue::make(runtime_executor());
    // Only the address matters, never the number. Say handle 4 is connected and the host later
    // gives 4 to a second connection, whose record replaces the first. When the first link closes
    // late, its owner differs from the stored one and the second record stays.
    auto owner = std::make_shared<int>(0);
    {
        auto& f = frame();
        std::lock_guard lock(f.clients_mutex);
        if (f.clients) f.clients->insert_or_assign(handle, ClientRecord{ev_tx, owner});
    }
    CORVO_LOG_INFO("start_message_receiver_thread: starting for handle={}", handle);

    // The write slot returns nothing, so this callback has no failure to report. It keeps the
    // table pointer, which must stay valid as long as the link exists.
    ipc::SendCallback send = [handle, iface](std::string_view data) -> std::optional<std::string> {
        if (corvo::base::logger().should_log(spdlog::level::debug))
            CORVO_LOG_DEBUG("client_send_callback: handle={}, sending {} bytes, preview='{}'", handle, data.size(),
                            corvo::base::cut_for_log(corvo::base::redact_secrets(corvo::json::utf8_lossy(data))));
        CORVO_LOG_DEBUG("  -> calling client_socket.write()...");
        iface->write(handle, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        CORVO_LOG_DEBUG("  -> client send successful, zuka");
        return std::nullopt;
    };
    // ClientLink runs this at most once. The host is told first and without the lock, since a
    // message it delivers during the disconnect needs the client registry.
    ipc::DisconnectCallback disconnect = [handle, iface, owner]() -> std::optional<std::string> {
        CORVO_LOG_INFO("client_disconnect_callback: handle={}", handle);
        CORVO_LOG_DEBUG("  -> calling client_socket.disconnect() to Zuka Electron...");
        iface->disconnect(handle);
        std::optional<ClientRecord> gone;  // released after the lock
        {
            auto& f = frame();
            std::lock_guard lock(f.clients_mutex);
            if (f.clients) {
                auto it = f.clients->find(handle);
                // only our own record: a newer connection may have reused the handle
                if (it != f.clients->end() && it->second.owner == owner) {
                    gone.emplace(std::move(it->second));
                    f.clients->erase(it);
                }
            }
        }
        CORVO_LOG_WARN("  -> recv_bytes error: connection closed, handle={}, sending Disconnected event", handle);
        CORVO_LOG_DEBUG("  -> client disconnect successful");
        return std::nullopt;
    };

    // The link raises this flag when it closes, and the returned handle carries the same one so
    // that its holder can see the closing.
    auto shutdown = std::make_shared<ipc::ShutdownFlag>();
    auto link = std::make_shared<ipc::ClientLink>(std::move(send), std::move(disconnect), std::move(ev_tx), shutdown);
    return ipc::ClientHandle{ipc::ClientOutgoing(std::move(link)),
                             std::make_shared<ipc::ClientEventQueue::Receiver>(std::move(ev_rx)), shutdown};
}

}  // namespace zuka::ffi

extern "C" {

// The result stays null for a null name, an unknown name or an exception. Names are compared
// whole, version suffix included.
__attribute__((visibility("default"))) const void* BP_GetInterface(const char* name) {
    const void* out = nullptr;
    zuka::ffi::guarded([&] {
        if (!name) {
            CORVO_LOG_WARN("  -> unknown interface, returning null");
            return;
        }
        std::string text = corvo::json::utf8_lossy(name);
        CORVO_LOG_INFO("bp_get_interface called with: '{}'", text);
        using zuka::ffi::client_table;
        using zuka::ffi::net_table;
        using zuka::ffi::server_table;
        // Several spellings lead to the same table, so a host may ask under any of them.
        if (text == "BP_IPC_SERVER;1.0" || text == "BP_IPC_SERVER_INTERFACE;1.0" ||
            text == "BP_IPC_SERVER_INTERFACE_1_0") {
            CORVO_LOG_DEBUG("  -> returning BP_IPC_SERVER_TABLE");
            out = &server_table;
        } else if (text == "BP_IPC_CLIENT;1.0" || text == "BP_IPC_CLIENT_INTERFACE;1.0" ||
                   text == "BP_IPC_CLIENT_INTERFACE_1_0") {
            CORVO_LOG_DEBUG("  -> returning BP_IPC_CLIENT_TABLE");
            out = &client_table;
        } else if (text == "BP_ZUKANET_CLIENT;1.0") {
            CORVO_LOG_DEBUG("  -> returning BP_ZUKA_NET_TABLE");
            out = &net_table;
        } else {
            CORVO_LOG_WARN("  -> unknown interface, returning null");
        }
    });
    return out;
}

// Each step has its own guard, so a failure in one does not keep the next from running. The hook
// comes first, while the servers are still registered, and stopping the servers ends the queues
// their tasks wait on before the runtime is joined.
__attribute__((visibility("default"))) void BP_Shutdown(void) {
    std::unique_lock<std::recursive_mutex> lifecycle;
    // Locking can throw, so it happens inside the guard, and the steps below run even if it fails.
    // The lock is moved to the outer variable because one local to the lambda would be released
    // straight away.
    zuka::ffi::guarded([&] { lifecycle = std::unique_lock(zuka::ffi::lifecycle_mutex()); });
    // After an earlier shutdown the runtime's threads start again for the steps below.
    zuka::ffi::guarded([] { (void)corvo::base::task_runtime(); });
    zuka::ffi::guarded([] { zuka::ffi::run_shutdown_hook(); });
    zuka::ffi::guarded([] { zuka::ffi::shutdown_servers(); });
    // Last, so that what the steps above ended could still run: the runtime's workers, dedicated
    // threads and blocking pool are stopped and joined, so none of them runs once the host
    // unloads the library or exits.
    zuka::ffi::guarded([] {
        using namespace corvo::base;
        // Without a usable setting the wait is 10000 ms, ten seconds. Running out of time is
        // logged and the shutdown still returns to the host.
        auto wait_ms = env_u32(read_env_var(env::shutdown_wait_ms)).value_or(10000);
        if (!end_task_runtime(std::chrono::milliseconds(wait_ms)))
            CORVO_LOG_ERROR("[Corvo Server] runtime threads still busy {} ms after shutdown (CORVO_SHUTDOWN_WAIT_MS)",
                            wait_ms);
    });
    // Counted even when a step failed or timed out, and before the lifecycle lock is released at
    // the end of the function.
    zuka::ffi::shutdowns.fetch_add(1);
}

}  // extern "C"
