#include "zuka/ipc/server_core.hpp"

#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <chrono>
#include <map>
#include <thread>

namespace zuka::ipc {

Identity identity_of(std::uint64_t conn_id) {
    Identity id{};
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(conn_id >> (8 * i));
    return id;
}

std::uint64_t conn_id_of(const Identity& identity) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(identity[i]) << (8 * i);
    return v;
}

namespace {
std::string bytes_text(const std::uint8_t* p, std::size_t n) {
    return corvo::json::byte_list(std::as_bytes(std::span(p, n)));
}
}  // namespace

std::string identity_text(const Identity& identity) { return bytes_text(identity.data(), identity.size()); }

struct IpcServer::Event {
    enum class Kind { started, connect, shutdown } kind = Kind::started;
    Identity identity{};
    std::shared_ptr<IncomingQueue::Receiver> incoming;
};

struct IpcServer::Shared {
    corvo::base::MpscQueue<Event>::Sender event_tx;  // spare sending end for the handle's lifetime
    std::mutex event_rx_mutex;
    corvo::base::MpscQueue<Event>::Receiver event_rx;
    std::mutex stop_mutex;
    bool stop = false;
    std::mutex map_mutex;
    std::map<Identity, IncomingQueue::Sender> connection_queues;
};

std::shared_ptr<IpcServer> IpcServer::create() { return std::shared_ptr<IpcServer>(new IpcServer()); }

IpcServer::IpcServer() : shared_(std::make_shared<Shared>()) {
    auto [tx, rx] = corvo::base::MpscQueue<Event>::make();
    shared_->event_tx = std::move(tx);
    shared_->event_rx = std::move(rx);
}

IpcServer::~IpcServer() {
    CORVO_LOG_DEBUG("[zuka_ipc] IPC server handle released");
    {
        std::lock_guard lock(shared_->stop_mutex);
        shared_->stop = true;
    }
    // Releasing the map closes every incoming queue for its reader once drained.
    std::lock_guard lock(shared_->map_mutex);
    shared_->connection_queues.clear();
}

void IpcServer::start(TryAcceptFn try_accept, SendFn send_fn) {
    auto [out_tx, out_rx] = OutgoingQueue::make();
    {
        std::lock_guard lock(handle_mutex_);
        outgoing_ = std::move(out_tx);
    }
    auto shared = shared_;
    auto event_tx = shared_->event_tx;
    std::thread([shared, event_tx, out_rx = std::move(out_rx), try_accept = std::move(try_accept),
                 send_fn = std::move(send_fn)]() mutable {
        event_tx.send(Event{Event::Kind::started, {}, {}});
        std::map<Identity, FfiConnection> ffi;
        for (;;) {
            {
                std::lock_guard lock(shared->stop_mutex);
                if (shared->stop) break;
            }
            bool busy = false;
            auto accepted = try_accept();
            if (accepted.kind == Poll<FfiConnection>::Kind::error) {
                CORVO_LOG_ERROR("Accept error: {}", accepted.error);
                break;
            }
            if (accepted.kind == Poll<FfiConnection>::Kind::value) {
                busy = true;
                Identity id = identity_of(accepted.value.id);
                CORVO_LOG_INFO("[zuka_ipc] new FFI connection accepted, id={}, identity={}", accepted.value.id,
                               identity_text(id));
                std::unique_lock lock(shared->map_mutex);
                if (!shared->connection_queues.contains(id)) {
                    auto [in_tx, in_rx] = IncomingQueue::make();
                    shared->connection_queues.emplace(id, std::move(in_tx));
                    lock.unlock();
                    CORVO_LOG_DEBUG("[zuka_ipc] sending Connect event for new FFI connection");
                    event_tx.send(Event{Event::Kind::connect, id,
                                        std::make_shared<IncomingQueue::Receiver>(std::move(in_rx))});
                } else {
                    lock.unlock();
                }
                ffi.insert_or_assign(id, std::move(accepted.value));
            }
            std::vector<Identity> removals;
            for (auto& [id, conn] : ffi) {
                auto got = conn.try_recv();
                if (got.kind == Poll<std::string>::Kind::error) {
                    CORVO_LOG_WARN(
                        "[zuka_ipc] FFI connection error detected for identity {}: {}. Marking connection as "
                        "disconnected.",
                        identity_text(id), corvo::json::debug_quoted(got.error));
                    removals.push_back(id);
                    continue;
                }
                if (got.kind == Poll<std::string>::Kind::nothing) continue;
                busy = true;
                CORVO_LOG_DEBUG("[zuka_ipc] received {} bytes from connection {}", got.value.size(),
                                identity_text(id));
                auto parsed = parse_json_with_repair_bytes(got.value);
                if (!parsed) {
                    CORVO_LOG_ERROR("[zuka_ipc] Failed to parse JSON: {}", parsed.error().message);
                    continue;
                }
                if (corvo::base::logger().should_log(spdlog::level::debug))
                    CORVO_LOG_DEBUG("[zuka_ipc] JSON parsed successfully: {}",
                                    corvo::base::redact_secrets(corvo::json::to_text(*parsed)));
                std::lock_guard lock(shared->map_mutex);
                auto it = shared->connection_queues.find(id);
                if (it != shared->connection_queues.end()) {
                    CORVO_LOG_DEBUG("[zuka_ipc] queuing message to connection");
                    it->second.send(std::move(*parsed));
                } else {
                    CORVO_LOG_WARN("[zuka_ipc] WARNING: no queue found for identity {}", identity_text(id));
                }
            }
            for (const auto& id : removals) {
                CORVO_LOG_INFO("[zuka_ipc] Removing FFI connection for identity {}", identity_text(id));
                ffi.erase(id);
                std::lock_guard lock(shared->map_mutex);
                if (shared->connection_queues.erase(id))
                    CORVO_LOG_INFO("[zuka_ipc] FFI connection removed from map, sender dropped for identity {}",
                                   identity_text(id));
                else
                    CORVO_LOG_WARN("[zuka_ipc] FFI connection NOT found in map for identity {}", identity_text(id));
            }
            std::optional<std::pair<std::vector<std::uint8_t>, bj::value>> item;
            if (out_rx.try_recv(item) == corvo::base::RecvStatus::item) {
                const auto& [ident, value] = *item;
                CORVO_LOG_DEBUG("[zuka_ipc] sending outgoing message to identity {}",
                                bytes_text(ident.data(), ident.size()));
                if (ident.size() == 8) {
                    Identity id{};
                    std::copy(ident.begin(), ident.end(), id.begin());
                    std::uint64_t conn = conn_id_of(id);
                    std::string text = corvo::json::to_text(value);
                    CORVO_LOG_DEBUG("[zuka_ipc] calling send_fn for conn_id={}, {} bytes", conn, text.size());
                    if (auto err = send_fn(conn, text))
                        CORVO_LOG_ERROR("[zuka_ipc] Send error: {}", *err);
                    else
                        CORVO_LOG_DEBUG("[zuka_ipc] message sent successfully");
                }
                continue;
            }
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        event_tx.send(Event{Event::Kind::shutdown, {}, {}});
    }).detach();
}

std::expected<AcceptedConnection, IoError> IpcServer::accept() {
    std::lock_guard handle_lock(handle_mutex_);
    std::lock_guard rx_lock(shared_->event_rx_mutex);
    for (;;) {
        auto ev = shared_->event_rx.recv();
        if (!ev)
            return std::unexpected(IoError{IoErrorKind::broken_pipe,
                                           "server event queue disconnected: receiving on a closed channel"});
        switch (ev->kind) {
            case Event::Kind::started: continue;
            case Event::Kind::shutdown: return std::unexpected(IoError{IoErrorKind::broken_pipe, "server shutdown"});
            case Event::Kind::connect:
                if (!outgoing_)
                    return std::unexpected(IoError{IoErrorKind::other, "server not bound (outgoing channel missing)"});
                return AcceptedConnection{ev->identity, std::move(ev->incoming), *outgoing_};
        }
    }
}

}  // namespace zuka::ipc
