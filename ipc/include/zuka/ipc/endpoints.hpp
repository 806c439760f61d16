#pragma once
// Transport endpoints over the IPC queues: the reader and writer of one accepted server
// connection, and the sender and receiver of one client connection. Reads await the queue the
// host's callback fills; writes call the host's write function.

#include "zuka/ipc/server_core.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zuka::ipc {

// One-shot signal: the watcher learns that the reader holding the sending half is gone.
using DisconnectSignal = corvo::base::AsyncQueue<int>;

// A message as read: its value, or, for a message over the bound, its size and call head.
struct ReadMessage {
    bj::value value;
    std::size_t size = 0;  // the bytes the host sent
    bool refused = false;  // over the bound: `value` is null
    CallHead head;         // of a refused message
};

// What a reader logs of a message it has read and parsed (debug lines only).
void log_message_read(const Identity& identity, std::size_t size, const bj::value& value);

class ServerConnectionReader {
public:
    // `answers`, when given, learns when each message of the queue has been handed on: a message
    // read counts as handed on once the next read starts.
    ServerConnectionReader(DisconnectSignal::Sender signal, Identity identity,
                           std::shared_ptr<MessageQueue::Receiver> incoming,
                           std::shared_ptr<HostThreadAnswers> answers = nullptr);
    // The next message, parsed once (a message that is no JSON is logged and skipped); BrokenPipe
    // "client disconnected" once the connection is gone. One reader at a time.
    boost::asio::awaitable<std::expected<ReadMessage, IoError>> read_message();
    // The next message when one is queued, read as read_message reads it; nothing, without
    // waiting, when none is (the connection's end is left for read_message to report).
    std::optional<ReadMessage> try_read_message();
    // The next message that was not refused, as compact JSON text.
    boost::asio::awaitable<std::expected<std::string, IoError>> read();
    // True when the host has sent more than has been read.
    bool pending() const { return incoming_->ready(); }

private:
    // The queued message as read; nothing when it was no JSON (logged, and handed on).
    std::optional<ReadMessage> take(IncomingMessage message, bool debug);

    DisconnectSignal::Sender signal_;
    Identity identity_;
    std::shared_ptr<MessageQueue::Receiver> incoming_;
    std::shared_ptr<HostThreadAnswers> answers_;
    bool holding_ = false;  // the message returned last is with the caller
};

class ServerConnectionWriter {
public:
    ServerConnectionWriter(std::shared_ptr<ServerLink> outgoing, Identity identity);
    std::expected<void, IoError> write(std::string_view message);
    // A text this process wrote itself with the JSON writer: sent as it is. Reading such a text
    // back and writing it again gives the same bytes, so the rewrite of `write` is skipped.
    std::expected<void, IoError> write_serialized(const std::string& message);

private:
    std::expected<void, IoError> send_text(const std::string& text, bool debug);

    std::shared_ptr<ServerLink> outgoing_;
    Identity identity_;
};

// Stops the connection's server once the reader that holds the signal's sending half is gone.
boost::asio::awaitable<void> watch_transport_disconnect(DisconnectSignal::Receiver signal,
                                                        std::function<void()> stop_server);

// ---- client connections ----

struct ClientEvent {
    enum class Kind { disconnected, message } kind = Kind::message;
    std::string bytes;
};

using ClientEventQueue = corvo::base::AsyncQueue<ClientEvent>;

struct ShutdownFlag {
    std::atomic<bool> set{false};
    bool get() const { return set.load(); }
    void raise() { set.store(true); }
};

using SendCallback = std::function<std::optional<std::string>(std::string_view bytes)>;
using DisconnectCallback = std::function<std::optional<std::string>()>;

// The host side of one client connection, shared by every copy of its sending end. When the
// last copy is gone (or a write fails) the connection ends once: the flag is raised, the host
// is told, and the receiver gets the "disconnected" event.
class ClientLink {
public:
    ClientLink(SendCallback send, DisconnectCallback disconnect, ClientEventQueue::Sender events,
               std::shared_ptr<ShutdownFlag> shutdown);
    ~ClientLink();
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;

    // Writes through the host, one write at a time.
    std::optional<std::string> send(std::string_view bytes);
    void close();

private:
    std::mutex write_mutex_;
    std::once_flag closed_;
    SendCallback send_;
    DisconnectCallback disconnect_;
    ClientEventQueue::Sender events_;
    std::shared_ptr<ShutdownFlag> shutdown_;
};

// A sending end of a client connection; copies share the link.
class ClientOutgoing {
public:
    ClientOutgoing() = default;
    explicit ClientOutgoing(std::shared_ptr<ClientLink> link) : link_(std::move(link)) {}
    explicit operator bool() const { return static_cast<bool>(link_); }
    void reset() { link_.reset(); }
    const std::shared_ptr<ClientLink>& link() const { return link_; }

private:
    std::shared_ptr<ClientLink> link_;
};

// What create_browser_client returns.
struct ClientHandle {
    ClientOutgoing outgoing;
    std::shared_ptr<ClientEventQueue::Receiver> events;
    std::shared_ptr<ShutdownFlag> shutdown;
};

class ClientConnectionSender {
public:
    ClientConnectionSender(ClientOutgoing outgoing, std::shared_ptr<ShutdownFlag> shutdown);
    std::expected<void, IoError> send(std::string text);

private:
    ClientOutgoing outgoing_;
    std::shared_ptr<ShutdownFlag> shutdown_;
};

class ClientConnectionReceiver {
public:
    explicit ClientConnectionReceiver(std::shared_ptr<ClientEventQueue::Receiver> events);
    // One receiver at a time.
    boost::asio::awaitable<std::expected<std::string, IoError>> receive();

private:
    std::shared_ptr<ClientEventQueue::Receiver> events_;
};

}  // namespace zuka::ipc
