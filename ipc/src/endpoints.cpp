#include "zuka/ipc/endpoints.hpp"

#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <chrono>
#include <thread>

namespace zuka::ipc {

using corvo::base::IoErrorKind;

ServerConnectionReader::ServerConnectionReader(DisconnectSignal::Sender signal, Identity identity,
                                               std::shared_ptr<IncomingQueue::Receiver> incoming)
    : signal_(std::move(signal)), identity_(identity), mutex_(std::make_shared<std::mutex>()),
      incoming_(std::move(incoming)) {}

boost::asio::awaitable<std::expected<std::string, IoError>> ServerConnectionReader::read() {
    auto mutex = mutex_;
    auto incoming = incoming_;
    auto identity = identity_;
    std::optional<bj::value> value;
    auto job = [mutex, incoming, identity]() -> std::optional<bj::value> {
            CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionReader::read blocking on recv, identity={}",
                            identity_text(identity));
            std::lock_guard lock(*mutex);
            auto v = incoming->recv();
            if (!v)
                CORVO_LOG_INFO("[zuka_ipc] ServerConnectionReader::read recv failed (channel closed): RecvError, "
                               "identity={}",
                               identity_text(identity));
            return v;
    };
    try {
        value = *co_await corvo::base::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("[zuka_ipc] ServerConnectionReader::read blocking job failed: {}", e.what());
        co_return std::unexpected(IoError{IoErrorKind::other, e.what()});
    }
    if (!value) {
        CORVO_LOG_INFO(
            "[zuka_ipc] ServerConnectionReader::read returning BrokenPipe (client disconnected), identity={}",
            identity_text(identity_));
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "client disconnected"});
    }
    std::string text = corvo::json::to_text(*value);
    if (corvo::base::logger().should_log(spdlog::level::debug))
        CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionReader::read received: {}", corvo::base::redact_secrets(text));
    co_return text;
}

ServerConnectionWriter::ServerConnectionWriter(OutgoingQueue::Sender outgoing, Identity identity)
    : outgoing_(std::move(outgoing)), identity_(identity) {}

std::expected<void, IoError> ServerConnectionWriter::write(std::string_view message) {
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write called, message len={}", message.size());
    if (!corvo::json::is_valid_utf8(message))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    auto parsed = parse_json_with_repair_text(message);
    if (!parsed) return std::unexpected(IoError{IoErrorKind::invalid_data, parsed.error().message});
    if (corvo::base::logger().should_log(spdlog::level::debug))
        CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write parsed JSON: {}",
                        corvo::base::redact_secrets(corvo::json::to_text(*parsed)));
    std::vector<std::uint8_t> ident(identity_.begin(), identity_.end());
    if (!outgoing_.send({std::move(ident), std::move(*parsed)})) {
        CORVO_LOG_ERROR("[zuka_ipc] ServerConnectionWriter::write failed: SendError {{ .. }}");
        return std::unexpected(IoError{IoErrorKind::broken_pipe, "send error: sending on a closed channel"});
    }
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write succeeded");
    return {};
}

boost::asio::awaitable<void> watch_transport_disconnect(DisconnectSignal::Receiver signal,
                                                        std::function<void()> stop_server) {
    CORVO_LOG_DEBUG("[zuka_ipc] Waiting for transport disconnect signal...");
    for (;;) {
        auto v = co_await signal.recv();
        if (!v) break;
    }
    CORVO_LOG_INFO("[zuka_ipc] Transport disconnected (sender dropped), stopping server");
    stop_server();
}

ClientConnectionSender::ClientConnectionSender(ClientOutgoingQueue::Sender outgoing,
                                               std::shared_ptr<ShutdownFlag> shutdown)
    : outgoing_(std::move(outgoing)), shutdown_(std::move(shutdown)) {}

std::expected<void, IoError> ClientConnectionSender::send(std::string text) {
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send called, msg len={}", text.size());
    if (shutdown_->get()) return std::unexpected(IoError{IoErrorKind::broken_pipe, "connection shutdown"});
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send queuing message");
    if (!outgoing_.send(std::move(text))) {
        CORVO_LOG_ERROR("[zuka_ipc] ClientConnectionSender::send failed: SendError {{ .. }}");
        return std::unexpected(IoError{IoErrorKind::broken_pipe, "send error: sending on a closed channel"});
    }
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send succeeded");
    return {};
}

ClientConnectionReceiver::ClientConnectionReceiver(std::shared_ptr<ClientEventQueue::Receiver> events)
    : mutex_(std::make_shared<std::mutex>()), events_(std::move(events)) {}

boost::asio::awaitable<std::expected<std::string, IoError>> ClientConnectionReceiver::receive() {
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionReceiver::receive called, blocking on recv...");
    auto mutex = mutex_;
    auto events = events_;
    std::optional<ClientEvent> ev;
    auto job = [mutex, events] {
        std::lock_guard lock(*mutex);
        return events->recv();
    };
    try {
        ev = *co_await corvo::base::run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(IoError{IoErrorKind::other, e.what()});
    }
    if (!ev) co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "recv error: receiving on a closed channel"});
    if (ev->kind == ClientEvent::Kind::disconnected) {
        CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionReceiver::receive got event: Disconnected");
        CORVO_LOG_WARN("[zuka_ipc] ClientConnectionReceiver::receive: disconnected");
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "disconnected"});
    }
    std::string text = corvo::json::utf8_lossy(ev->bytes);
    if (corvo::base::logger().should_log(spdlog::level::debug)) {
        CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionReceiver::receive got event: Message({} bytes)", ev->bytes.size());
        CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionReceiver::receive returning text: {}",
                        corvo::base::redact_secrets(text));
    }
    co_return text;
}

void run_client_pump(ClientPumpInputs in) {
    for (;;) {
        if (in.shutdown->get()) break;
        bool busy = false;
        std::optional<std::string> out;
        auto st = in.outgoing.try_recv(out);
        if (st == corvo::base::RecvStatus::item) {
            if (auto err = in.send(*out)) {
                CORVO_LOG_ERROR("FFI client send error: {}", *err);
                in.shutdown->raise();
                break;
            }
            busy = true;
        } else if (st == corvo::base::RecvStatus::closed) {
            in.shutdown->raise();
            break;
        }
        std::optional<HostEvent> hev;
        corvo::base::RecvStatus hst;
        {
            std::lock_guard lock(*in.host_events_mutex);
            hst = in.host_events->try_recv(hev);
        }
        if (hst == corvo::base::RecvStatus::item) {
            if (hev->kind == HostEvent::Kind::message) {
                in.events.send(ClientEvent{ClientEvent::Kind::message, std::move(hev->bytes)});
                busy = true;
            } else if (hev->kind == HostEvent::Kind::disconnected) {
                in.shutdown->raise();
                break;
            } else {
                busy = true;
            }
        } else if (hst == corvo::base::RecvStatus::closed) {
            CORVO_LOG_ERROR("FFI client: event channel disconnected");
            in.shutdown->raise();
            break;
        }
        if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)in.disconnect();
    in.events.send(ClientEvent{ClientEvent::Kind::disconnected, {}});
}

}  // namespace zuka::ipc
