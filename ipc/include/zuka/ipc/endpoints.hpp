#pragma once
// Transport endpoints over the IPC queues: the reader and writer of one accepted server
// connection, and the sender and receiver of one client connection with its pump thread.

#include "zuka/ipc/server_core.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace zuka::ipc {

// One-shot signal: the watcher learns that the reader holding the sending half is gone.
using DisconnectSignal = corvo::base::AsyncQueue<int>;

class ServerConnectionReader {
public:
    ServerConnectionReader(DisconnectSignal::Sender signal, Identity identity,
                           std::shared_ptr<IncomingQueue::Receiver> incoming);
    // The next message as compact JSON text; BrokenPipe "client disconnected" once the
    // connection is gone.
    boost::asio::awaitable<std::expected<std::string, IoError>> read();

private:
    DisconnectSignal::Sender signal_;
    Identity identity_;
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<IncomingQueue::Receiver> incoming_;
};

class ServerConnectionWriter {
public:
    ServerConnectionWriter(OutgoingQueue::Sender outgoing, Identity identity);
    std::expected<void, IoError> write(std::string_view message);

private:
    OutgoingQueue::Sender outgoing_;
    Identity identity_;
};

// Stops the connection's server once the reader that holds the signal's sending half is gone.
boost::asio::awaitable<void> watch_transport_disconnect(DisconnectSignal::Receiver signal,
                                                        std::function<void()> stop_server);

// ---- client connections ----

struct HostEvent {
    enum class Kind { connected, message, disconnected } kind = Kind::connected;
    std::string bytes;
};

struct ClientEvent {
    enum class Kind { disconnected, message } kind = Kind::message;
    std::string bytes;
};

using HostEventQueue = corvo::base::MpscQueue<HostEvent>;
using ClientEventQueue = corvo::base::MpscQueue<ClientEvent>;
using ClientOutgoingQueue = corvo::base::MpscQueue<std::string>;

struct ShutdownFlag {
    std::mutex m;
    bool set = false;
    bool get() {
        std::lock_guard lock(m);
        return set;
    }
    void raise() {
        std::lock_guard lock(m);
        set = true;
    }
};

using SendCallback = std::function<std::optional<std::string>(std::string_view bytes)>;
using DisconnectCallback = std::function<std::optional<std::string>()>;

// What create_browser_client returns.
struct ClientHandle {
    ClientOutgoingQueue::Sender outgoing;
    std::shared_ptr<ClientEventQueue::Receiver> events;
    std::shared_ptr<ShutdownFlag> shutdown;
};

class ClientConnectionSender {
public:
    ClientConnectionSender(ClientOutgoingQueue::Sender outgoing, std::shared_ptr<ShutdownFlag> shutdown);
    std::expected<void, IoError> send(std::string text);

private:
    ClientOutgoingQueue::Sender outgoing_;
    std::shared_ptr<ShutdownFlag> shutdown_;
};

class ClientConnectionReceiver {
public:
    explicit ClientConnectionReceiver(std::shared_ptr<ClientEventQueue::Receiver> events);
    boost::asio::awaitable<std::expected<std::string, IoError>> receive();

private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<ClientEventQueue::Receiver> events_;
};

struct ClientPumpInputs {
    ClientOutgoingQueue::Receiver outgoing;
    ClientEventQueue::Sender events;
    std::shared_ptr<ShutdownFlag> shutdown;
    SendCallback send;
    DisconnectCallback disconnect;
    std::shared_ptr<std::mutex> host_events_mutex;
    std::shared_ptr<HostEventQueue::Receiver> host_events;
};

void run_client_pump(ClientPumpInputs in);

}  // namespace zuka::ipc
