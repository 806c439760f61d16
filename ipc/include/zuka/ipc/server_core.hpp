#pragma once
// The IPC server core. The host bridge hands over each connection the host opens, with the queue
// its callback fills with the messages of that connection; `accept` awaits the next one. A
// connection's reader parses each message (repairing broken surrogate escapes once) and its
// writer hands outgoing values to the host's send function. Nothing here owns a thread: every
// wait is an await on a queue the host's callbacks feed.

#include "corvo/base/queue.hpp"
#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zuka::ipc {

namespace bj = boost::json;
using corvo::base::IoError;
using corvo::base::IoErrorKind;

using Identity = std::array<std::uint8_t, 8>;
Identity identity_of(std::uint64_t conn_id);
std::uint64_t conn_id_of(const Identity& identity);
std::string identity_text(const Identity& identity);  // [7, 0, 0, 0, 0, 0, 0, 0]

// One message the host sent. A message over the size bound is not kept: only its size and the
// head of its call (read from its text without building the rest) go on, so that it is answered.
struct IncomingMessage;

// The bytes the host sent on one connection, in order; it ends once the host has disconnected
// and what came before is read.
using MessageQueue = corvo::base::AsyncQueue<IncomingMessage>;

// What a message's top-level members say about it: its "id" (a number, text or null; nothing when
// absent or of another type) and whether its "method" is a text. Read in one pass that keeps no
// other value, so it costs no memory however long the message is; a text that is no JSON gives
// what came before the fault.
struct CallHead {
    std::optional<bj::value> id;
    bool has_method = false;
};
CallHead read_call_head(std::string_view text);

struct IncomingMessage {
    std::string bytes;
    std::size_t refused_size = 0;  // not 0: the message was over the bound and `bytes` is empty
    CallHead head;                 // of a refused message
};

// The longest message a connection takes (CORVO_IPC_MAX_MESSAGE_BYTES, default 64 MiB; read once).
std::size_t max_message_bytes();

// Some messages of a connection may be answered on the host's own thread, inside the callback
// that brings them, instead of through the connection's queue and a thread of the runtime. The
// connection's owner installs the answer; the callback offers it a message only while every
// message before on the connection has been handed on by the reader, so the connection's order
// holds. A message that comes within `burst_gap` of the end of an answer given here goes through
// the queue as well: the host is sending a burst, which goes to the connection's reader while
// this thread takes the host's next messages. One answer runs at a time; a message offered
// meanwhile goes through the queue.
class HostThreadAnswers {
public:
    static constexpr std::chrono::microseconds burst_gap{5};

    // True: the message was answered here; false: it is left as it was, for the queue.
    using Answer = std::function<bool(IncomingMessage& message)>;

    void install(Answer answer);
    // Waits for an answer under way; no message is offered afterwards.
    void remove();
    // From the host's callback: true when the message was answered.
    bool try_answer(IncomingMessage& message);

    // A message went onto the queue; the reader has handed on one message of the queue.
    void queued() { unread_.fetch_add(1); }
    void handed_on() { unread_.fetch_sub(1); }

private:
    std::mutex m_;
    Answer answer_;
    std::atomic<std::size_t> unread_{0};
    // When the last answer given here ended, in steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> last_answer_end_{0};
};

struct FfiConnection {
    std::uint64_t id = 0;
    std::shared_ptr<MessageQueue::Receiver> messages;
    std::shared_ptr<HostThreadAnswers> answers;
};

// The next connection the host opened, or nothing once the bridge has closed the server.
using AcceptFn = std::function<boost::asio::awaitable<std::optional<FfiConnection>>()>;
using SendFn = std::function<std::optional<std::string>(std::uint64_t conn_id, const std::string& bytes)>;

// What the writers of a server's connections send through; `stopped` once the server is gone.
struct ServerLink {
    SendFn send;
    std::atomic<bool> stopped{false};
};

struct AcceptedConnection {
    Identity identity{};
    std::shared_ptr<MessageQueue::Receiver> incoming;
    std::shared_ptr<ServerLink> outgoing;
    std::shared_ptr<HostThreadAnswers> answers;  // none: every message goes through the queue
};

class IpcServer {
public:
    static std::shared_ptr<IpcServer> create();
    ~IpcServer();

    // Takes the host's functions. Called once, before accept.
    void start(AcceptFn accept_fn, SendFn send_fn);

    // The next new connection; BrokenPipe "server shutdown" once the bridge has closed the server
    // (later calls then wait for good).
    boost::asio::awaitable<std::expected<AcceptedConnection, IoError>> accept();

private:
    IpcServer();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zuka::ipc
