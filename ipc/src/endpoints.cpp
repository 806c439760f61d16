/*
 * Moves IPC messages between the host-fed queues and JSON for both ends of a connection. On the
 * server side the reader takes queued messages, parses them and returns values, while the writer
 * checks the text and passes it to the send function in the shared ServerLink. On the client side
 * the sender goes through a ClientLink, whose one-time close also puts the last event on the queue
 * that the receiver awaits. The server reader must report each queued message as handed on,
 * because answers on the host's own thread are given only while no earlier message is outstanding.
 */
#include "zuka/ipc/endpoints.hpp"

#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/serializer.hpp>

#include <utility>

namespace zuka::ipc {

using corvo::base::IoErrorKind;

namespace {

// The start of the value's compact text, without writing the rest; "..." marks a cut.
std::string text_start(const bj::value& value) {
    // The serializer works in pieces: one read fills at most the buffer, and done() stays false
    // while text remains. The cost is therefore bounded by the log limit and not by the size of
    // the value.
    bj::serializer writer;
    writer.reset(&value);
    std::string out(corvo::base::log_text_limit, '\0');
    out.resize(writer.read(out.data(), out.size()).size());
    if (!writer.done()) out += "...";
    return out;
}

}  // namespace

// The level is tested first because the text is built before the log macros see it; without the
// test each message would be partly serialized again even with debug logging off.
void log_message_read(const Identity& identity, std::size_t size, const bj::value& value) {
    if (!corvo::base::logger().should_log(spdlog::level::debug)) return;
    CORVO_LOG_DEBUG("[zuka_ipc] received {} bytes from connection {}", size, identity_text(identity));
    // Only the start of a long message is written out.
    std::string text = corvo::base::redact_secrets(text_start(value));
    CORVO_LOG_DEBUG("[zuka_ipc] JSON parsed successfully: {}", text);
    CORVO_LOG_DEBUG("[zuka_ipc] queuing message to connection");
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionReader::read received: {}", text);
}

// `answers` may be null; no count is kept then, and each use below tests for it.
ServerConnectionReader::ServerConnectionReader(DisconnectSignal::Sender signal, Identity identity,
                                               std::shared_ptr<MessageQueue::Receiver> incoming,
                                               std::shared_ptr<HostThreadAnswers> answers)
    : signal_(std::move(signal)), identity_(identity), incoming_(std::move(incoming)), answers_(std::move(answers)) {}

// Waits until a message can be returned, passing over those that do not parse. The local copies
// keep the queue alive while the coroutine is suspended. take still uses the members, so the
// reader must outlive a pending read.
boost::asio::awaitable<std::expected<ReadMessage, IoError>> ServerConnectionReader::read_message() {
    auto incoming = incoming_;
    auto answers = answers_;
    const auto id = identity_;
    // Coming back for another message is what marks the previous one as handed on. Until then it
    // holds later messages back from the host's thread, which keeps the connection's answers in
    // order. The exchange clears the flag, so one message is counted down once.
    if (std::exchange(holding_, false) && answers) answers->handed_on();
    // The identity's text is only made for lines that are written.
    const bool debug = corvo::base::logger().should_log(spdlog::level::debug);
    for (;;) {
        if (debug)
            CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionReader::read blocking on recv, identity={}", identity_text(id));
        // Messages queued before the disconnect are still delivered here; the empty result comes
        // after the last of them.
        auto message = co_await incoming->recv();
        if (!message) {
            CORVO_LOG_WARN(
                "create_try_accept_callback: connection {} not found in global registry, maybe it has been closed",
                conn_id_of(id));
            CORVO_LOG_WARN(
                "[zuka_ipc] FFI connection error detected for identity {}: {}. Marking connection as "
                "disconnected.",
                identity_text(id), corvo::json::debug_quoted("Connection disconnected"));
            CORVO_LOG_INFO("[zuka_ipc] Removing FFI connection for identity {}", identity_text(id));
            CORVO_LOG_INFO("[zuka_ipc] FFI connection removed from map, sender dropped for identity {}",
                           identity_text(id));
            CORVO_LOG_INFO("[zuka_ipc] ServerConnectionReader::read recv failed (channel closed): RecvError, "
                           "identity={}",
                           identity_text(id));
            CORVO_LOG_INFO(
                "[zuka_ipc] ServerConnectionReader::read returning BrokenPipe (client disconnected), identity={}",
                identity_text(id));
            co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "client disconnected"});
        }
        // An empty result means the text was not JSON. It costs that one message, not the
        // connection.
        if (auto read = take(std::move(*message), debug)) co_return std::move(*read);
    }
}

// Takes what is already queued without waiting. An empty result can mean an empty or a closed
// queue; a following read_message tells them apart. The previous message is settled even when
// nothing is returned.
std::optional<ReadMessage> ServerConnectionReader::try_read_message() {
    if (std::exchange(holding_, false) && answers_) answers_->handed_on();
    const bool debug = corvo::base::logger().should_log(spdlog::level::debug);
    for (;;) {
        std::optional<IncomingMessage> message;
        if (incoming_->try_recv(message) != corvo::base::RecvStatus::item) return std::nullopt;
        if (auto read = take(std::move(*message), debug)) return read;
    }
}

// Turns a queue item into a result and keeps the unread count right. With two messages queued and
// the first one broken, the count goes from 2 to 1 here; the second is returned with holding_ set
// and brings it to 0 at the next read.
std::optional<ReadMessage> ServerConnectionReader::take(IncomingMessage message, bool debug) {
    // A refused message has no bytes left to parse. Its size and call head go to the caller, who
    // can still answer it by id.
    if (message.refused_size != 0) {
        holding_ = true;
        return ReadMessage{nullptr, message.refused_size, true, std::move(message.head)};
    }
    std::string bytes = std::move(message.bytes);
    const std::size_t size = bytes.size();
    auto parsed = parse_json_with_repair_bytes(bytes);
    if (!parsed) {
        if (debug) CORVO_LOG_DEBUG("[zuka_ipc] received {} bytes from connection {}", size, identity_text(identity_));
        CORVO_LOG_ERROR("[zuka_ipc] Failed to parse JSON: {}", parsed.error().message);
        // The caller never sees this message, so no later read would settle it. Without this the
        // count would stay above zero and keep the connection off the host's thread for good.
        if (answers_) answers_->handed_on();
        return std::nullopt;
    }
    // The bytes go before the value is handed on: a long message is held once.
    std::string().swap(bytes);
    log_message_read(identity_, size, *parsed);
    holding_ = true;
    return ReadMessage{std::move(*parsed), size, false, {}};
}

// Gives the value serialized anew, so spacing and escapes can differ from what the host sent.
// Refused messages are passed over without an answer; a caller that must answer them uses
// read_message.
boost::asio::awaitable<std::expected<std::string, IoError>> ServerConnectionReader::read() {
    for (;;) {
        auto m = co_await read_message();
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (!m->refused) co_return corvo::json::to_text(m->value);
    }
}

ServerConnectionWriter::ServerConnectionWriter(std::shared_ptr<ServerLink> outgoing, Identity identity)
    : outgoing_(std::move(outgoing)), identity_(identity) {}

// Parses and serializes again, so what goes out is one valid JSON text with broken surrogate
// escapes repaired. Text that is not UTF-8 or not JSON is returned as invalid_data and nothing is
// sent.
std::expected<void, IoError> ServerConnectionWriter::write(std::string_view message) {
    const bool debug = corvo::base::logger().should_log(spdlog::level::debug);
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write called, message len={}", message.size());
    if (!corvo::json::is_valid_utf8(message))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    auto parsed = parse_json_with_repair_text(message);
    if (!parsed) return std::unexpected(IoError{IoErrorKind::invalid_data, parsed.error().message});
    std::string text = corvo::json::to_text(*parsed);
    return send_text(text, debug);
}

// Skips the parse for text that is already serialized. Only the UTF-8 is checked, so the caller
// must pass one complete JSON text.
std::expected<void, IoError> ServerConnectionWriter::write_serialized(const std::string& message) {
    const bool debug = corvo::base::logger().should_log(spdlog::level::debug);
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write called, message len={}", message.size());
    if (!corvo::json::is_valid_utf8(message))
        return std::unexpected(IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8"});
    return send_text(message, debug);
}

// Fails only when the link is missing or stopped. An error text from the send function, for
// instance for a connection that has gone, is logged and the result is still success.
std::expected<void, IoError> ServerConnectionWriter::send_text(const std::string& text, bool debug) {
    if (debug)
        CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write parsed JSON: {}",
                        corvo::base::cut_for_log(corvo::base::redact_secrets(text)));
    if (!outgoing_ || outgoing_->stopped.load()) {
        CORVO_LOG_ERROR("[zuka_ipc] ServerConnectionWriter::write failed: SendError {{ .. }}");
        return std::unexpected(IoError{IoErrorKind::broken_pipe, "send error: sending on a closed channel"});
    }
    if (debug) CORVO_LOG_DEBUG("[zuka_ipc] sending outgoing message to identity {}", identity_text(identity_));
    std::uint64_t conn = conn_id_of(identity_);
    CORVO_LOG_DEBUG("[zuka_ipc] calling send_fn for conn_id={}, {} bytes", conn, text.size());
    if (auto err = outgoing_->send(conn, text))
        CORVO_LOG_ERROR("[zuka_ipc] Send error: {}", *err);
    else
        CORVO_LOG_DEBUG("[zuka_ipc] message sent successfully");
    CORVO_LOG_DEBUG("[zuka_ipc] ServerConnectionWriter::write succeeded");
    return {};
}

// Values on the signal are ignored; what counts is its end. Each reader holds a sender, so the
// wait lasts at least as long as a reader exists.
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

// ---- client connections ----

ClientLink::ClientLink(SendCallback send, DisconnectCallback disconnect, ClientEventQueue::Sender events,
                       std::shared_ptr<ShutdownFlag> shutdown)
    : send_(std::move(send)), disconnect_(std::move(disconnect)), events_(std::move(events)),
      shutdown_(std::move(shutdown)) {}

// Dropping the last owner disconnects from the host even when nobody called close.
ClientLink::~ClientLink() { close(); }

// The mutex keeps concurrent writes from overlapping. It is released before close, so the
// disconnect callback does not run under it.
std::optional<std::string> ClientLink::send(std::string_view bytes) {
    std::optional<std::string> err;
    {
        std::lock_guard lock(write_mutex_);
        err = send_(bytes);
    }
    if (err) {
        CORVO_LOG_ERROR("FFI client send error: {}", *err);
        close();
    }
    return err;
}

// The order matters: the flag makes new sends fail first, then the host is disconnected, then the
// receiver gets its last event, and only then is the sender dropped. The disconnect callback must
// not call close on the same link, since call_once would wait for itself.
void ClientLink::close() {
    std::call_once(closed_, [this] {
        shutdown_->raise();
        (void)disconnect_();
        events_.try_send(ClientEvent{ClientEvent::Kind::disconnected, {}});
        events_.reset();
    });
}

ClientConnectionSender::ClientConnectionSender(ClientOutgoing outgoing, std::shared_ptr<ShutdownFlag> shutdown)
    : outgoing_(std::move(outgoing)), shutdown_(std::move(shutdown)) {}

std::expected<void, IoError> ClientConnectionSender::send(std::string text) {
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send called, msg len={}", text.size());
    if (shutdown_->get()) return std::unexpected(IoError{IoErrorKind::broken_pipe, "connection shutdown"});
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send queuing message");
    // link()->send returns an error text, so a filled result means failure.
    if (!outgoing_ || outgoing_.link()->send(text)) {
        CORVO_LOG_ERROR("[zuka_ipc] ClientConnectionSender::send failed: SendError {{ .. }}");
        return std::unexpected(IoError{IoErrorKind::broken_pipe, "send error: sending on a closed channel"});
    }
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionSender::send succeeded");
    return {};
}

ClientConnectionReceiver::ClientConnectionReceiver(std::shared_ptr<ClientEventQueue::Receiver> events)
    : events_(std::move(events)) {}

// A closed link shows up twice: first as the queued event, giving "disconnected", and on later
// calls as the ended queue, giving "recv error". Both are broken_pipe. Invalid UTF-8 in a message
// is replaced and does not fail the call.
boost::asio::awaitable<std::expected<std::string, IoError>> ClientConnectionReceiver::receive() {
    CORVO_LOG_DEBUG("[zuka_ipc] ClientConnectionReceiver::receive called, blocking on recv...");
    auto events = events_;
    auto ev = co_await events->recv();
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
                        corvo::base::cut_for_log(corvo::base::redact_secrets(text)));
    }
    co_return text;
}

}  // namespace zuka::ipc
