#pragma once
// JSON-RPC 2.0 for the IPC connections: the packet envelope, the size-limited response write,
// method tables with asynchronous and streaming methods, call processing, chunked stream
// notifications, and the client with calls that may carry metadata.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/status.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuka::rpc {

namespace bj = boost::json;
using corvo::base::IoError;

// ---- packet envelope ----

enum class PacketType { request, response };
BOOST_DESCRIBE_ENUM(PacketType, request, response)

struct Packet {
    PacketType packet_type = PacketType::request;
    std::string channel_id;
    std::optional<std::string> session_id;
    bj::value params;
};
CORVO_JSON_RECORD(Packet, (), (packet_type, channel_id, session_id, params))

std::string packet_debug(const Packet& p);  // Packet { packet_type: Request, channel_id: "c", ... }
Packet reply_packet(const Packet& request, bj::value params);

// ---- errors and responses ----

struct ErrorObject {
    std::int32_t code = 0;
    std::string message;
    std::optional<bj::value> data;

    bj::value to_value() const;
    std::string debug() const;  // ErrorObject { code: -32000, message: "m", data: None }
};

inline constexpr std::int32_t parse_error_code = -32700;
inline constexpr std::int32_t invalid_request_code = -32600;
inline constexpr std::int32_t method_not_found_code = -32601;
inline constexpr std::int32_t invalid_params_code = -32602;
inline constexpr std::int32_t internal_error_code = -32603;
inline constexpr std::int32_t oversized_request_code = -32007;
inline constexpr std::int32_t too_big_code = -32008;

ErrorObject invalid_params(std::string data);
// A message over the size bound: -32007 "Request is too big", data "Exceeded max limit of <bound>".
ErrorObject oversized_request(std::size_t max_len);
// The error response of a message over the size bound, for its id (null when it had none).
std::string oversized_request_response(const bj::value& id, std::size_t max_len);

// A result written as JSON text already: it goes into the response as it stands.
struct ResultText {
    std::string text;
};
// A call's result: a JSON value, or the compact text of one.
using MethodValue = std::variant<bj::value, ResultText>;
using MethodResult = std::expected<MethodValue, ErrorObject>;

struct MethodResponse {
    std::string text;
    std::optional<std::int32_t> error_code;  // the call's outcome: nothing on success
};

// The JSON-RPC response text of a call under a size limit.
// A result written already is taken over: the response is built around that text.
MethodResponse write_method_response(const bj::value& id, MethodResult payload, std::size_t max_len);

// ---- streams ----

struct StreamError {
    enum class Kind { already_ended, already_disposed, send_error, timeout, rpc_error } kind = Kind::send_error;
    ErrorObject error;
    std::string debug() const;  // AlreadyEnded, ..., RpcError(ErrorObject { ... })
};

// ---- the way out ----

// Where a connection's outgoing texts (replies and stream notifications) go, in the order sent.
class Outgoing {
public:
    virtual ~Outgoing() = default;
    // Takes the text, waiting for room; false once the way out is closed (the text is dropped).
    virtual boost::asio::awaitable<bool> send(std::string text) = 0;
    // Writes the text `make_text` makes at once, on the calling thread, when nothing else is being
    // written or waits; false (and `make_text` not called) otherwise.
    virtual bool write_now(const std::function<std::string()>& make_text) {
        (void)make_text;
        return false;
    }
};

// Onto a queue of texts.
std::shared_ptr<Outgoing> queue_output(corvo::base::AsyncQueue<std::string>::Sender queue);

// Writes the texts through a synchronous `write`, one at a time and in order, on the senders' own
// threads: a sender that finds no write going on and nothing waiting writes its text itself;
// otherwise the text waits (a sender waits for room while `capacity` texts wait) and whoever is
// writing writes it before letting go. `write` answers false once the way out is gone: the output
// then closes. Closing drops what waits and fails later sends; `on_closed` runs once, when the
// output closes or, at the latest, when the last owner lets it go.
class WriteThrough final : public Outgoing {
public:
    using Write = std::function<bool(const std::string& text)>;
    WriteThrough(boost::asio::any_io_executor ex, std::size_t capacity, Write write,
                 std::function<void()> on_closed = {});
    ~WriteThrough() override;
    boost::asio::awaitable<bool> send(std::string text) override;
    bool write_now(const std::function<std::string()>& make_text) override;
    void close();

private:
    using Waiting = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    // Writes what waits, holding the writer's turn, and gives the turn up once nothing waits.
    void drain();
    void drop_waiting();  // holding m_
    std::mutex m_;
    bool writing_ = false;
    bool closed_ = false;
    Waiting waiting_;
    Write write_;
    std::function<void()> on_closed_;
};

// Where stream notifications go, each as its whole JSON-RPC text: the connection's way out.
class StreamNotificationSink {
public:
    virtual ~StreamNotificationSink() = default;
    virtual boost::asio::awaitable<std::expected<void, StreamError>> send_notification(std::string text) = 0;
};

// A sink that sends notifications, as JSON texts, to the way out (waiting for room).
std::shared_ptr<StreamNotificationSink> output_sink(std::shared_ptr<Outgoing> output);
std::shared_ptr<StreamNotificationSink> queue_sink(corvo::base::AsyncQueue<std::string>::Sender queue);

struct StreamMeta {
    bool stream = true;
    std::string stream_id;
    std::uint64_t chunk_index = 0;
    std::optional<std::uint64_t> total_chunks;
    std::optional<bool> done;
};
CORVO_JSON_RECORD(StreamMeta, (), (stream, stream_id, chunk_index, total_chunks, done))
constexpr corvo::json::RecordOptions corvo_json_options(const StreamMeta*) {
    return {.naming = corvo::json::Naming::camel_case};
}

class StreamSender {
public:
    ~StreamSender();
    const std::string& id() const { return id_; }
    std::expected<void, StreamError> send(bj::value value);
    // Writes one data item straight to the sink, waiting while the sink is full: no hand-over to
    // the stream's task. `line` is the item's notification up to its end: `line_front()` and then
    // the item's JSON text, so that the text is written where it will be sent and never moved to
    // make room at its front. A stream's items go all through `send` or all through `write_line`;
    // `end` follows either, once the last write has returned.
    const std::string& line_front() const { return line_front_; }
    boost::asio::awaitable<std::expected<void, StreamError>> write_line(std::string line);
    std::expected<void, StreamError> end(std::optional<bj::value> final_value = std::nullopt);
    void cancel();

    struct Message;
    struct State;

private:
    friend std::shared_ptr<StreamSender> create_stream(boost::asio::any_io_executor,
                                                       std::shared_ptr<StreamNotificationSink>);
    StreamSender() = default;
    std::string id_;
    std::string line_front_;  // a data item's notification up to its data
    std::string meta_head_;   // a data item's meta text up to its chunk index
    std::shared_ptr<State> state_;
    std::shared_ptr<StreamNotificationSink> sink_;
    corvo::base::AsyncQueue<std::shared_ptr<Message>>::Sender queue_;
};

// The stream senders and client read loops of every connection. Each ends on its own when its
// queue or transport does; the library's shutdown ends what is left.
corvo::base::TaskSet& rpc_tasks();

// Makes a stream with a fresh id and starts its sender task on `ex`, in `rpc_tasks()`.
std::shared_ptr<StreamSender> create_stream(boost::asio::any_io_executor ex,
                                            std::shared_ptr<StreamNotificationSink> sink);

// ---- client ----

struct ClientError {
    enum class Kind { call, transport, request_timeout, parse_error, restart_needed } kind = Kind::transport;
    ErrorObject call;     // for call errors: the peer's error object
    std::string message;  // for the others
    std::string debug() const;
};

class ClientTransport {
public:
    virtual ~ClientTransport() = default;
    virtual boost::asio::awaitable<std::expected<void, IoError>> send(std::string text) = 0;
    virtual boost::asio::awaitable<std::expected<std::string, IoError>> receive() = 0;
};

class RpcClient : public std::enable_shared_from_this<RpcClient> {
public:
    // Starts the client's read loop over the transport.
    static std::shared_ptr<RpcClient> start(boost::asio::any_io_executor ex, std::shared_ptr<ClientTransport> transport);
    ~RpcClient();

    // A call: params and meta are written as given (left out when absent).
    boost::asio::awaitable<std::expected<bj::value, ClientError>> method_call_with_meta(
        std::string method, std::optional<bj::value> params, std::optional<bj::value> meta,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    boost::asio::awaitable<std::expected<bj::value, ClientError>> request(
        std::string method, std::optional<bj::value> params,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return method_call_with_meta(std::move(method), std::move(params), std::nullopt, timeout);
    }

    // Decodes the result into T.
    template <class T>
    boost::asio::awaitable<std::expected<T, ClientError>> request_as(
        std::string method, std::optional<bj::value> params,
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        auto r = co_await request(std::move(method), std::move(params), timeout);
        if (!r) co_return std::unexpected(std::move(r.error()));
        auto t = corvo::json::from_value<T>(*r);
        if (!t) co_return std::unexpected(ClientError{ClientError::Kind::parse_error, {}, t.error().message});
        co_return std::move(*t);
    }

    // A message read and parsed by the connection's own reader, handed over instead of sent as
    // text through the transport: taken as the read loop takes what it receives, in the order
    // handed over; one that is no object ends the client as it ends the read loop. Nothing once
    // the client has ended.
    void deliver(const bj::value& message);

    // Notifications whose method equals `method` go to `handler`.
    void subscribe_to_method(std::string method, std::function<void(bj::value params)> handler);
    bool has_subscription(std::string_view method) const;

    bool connected() const { return alive_->load(); }

    struct Pending;

private:
    RpcClient(boost::asio::any_io_executor ex, std::shared_ptr<ClientTransport> t);
    static boost::asio::awaitable<void> read_loop(std::weak_ptr<RpcClient> self, std::shared_ptr<ClientTransport> t,
                                                  std::shared_ptr<std::atomic<bool>> alive,
                                                  std::shared_ptr<struct ClientShared> shared);
    boost::asio::any_io_executor ex_;
    std::shared_ptr<ClientTransport> transport_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::shared_ptr<struct ClientShared> shared_;
    std::atomic<std::uint64_t> next_id_{0};
};

// ---- server ----

struct Extensions {
    std::shared_ptr<RpcClient> client;  // the connection's own client
    // Inside an async method: writes `result_text` (the JSON text of the method's result) as the
    // call's reply at once, when the way out is free; the method's own result is then not written.
    // False, and the text left as it was, when it cannot (the caller returns the result instead).
    std::function<bool(std::string& result_text)> answer_now = {};
    // The call runs on a context its thread runs until the call has ended: work the method starts
    // for the call may run to its end inside the call instead of as a task of its own.
    bool runs_to_end_here = false;
};

using AsyncMethod = std::function<boost::asio::awaitable<MethodResult>(bj::value params, Extensions ext)>;

struct StreamingOutcome {
    MethodResult result;
    std::function<void()> after_reply;  // runs once the call's reply is queued
};
using StreamingMethod = std::function<boost::asio::awaitable<StreamingOutcome>(
    bj::value params, std::shared_ptr<StreamNotificationSink> sink, std::size_t max_response_size, Extensions ext)>;

class Methods {
public:
    std::expected<void, std::string> register_async(std::string name, AsyncMethod m);
    std::expected<void, std::string> register_streaming(std::string name, StreamingMethod m);
    const AsyncMethod* find_async(std::string_view name) const;
    const StreamingMethod* find_streaming(std::string_view name) const;

private:
    std::map<std::string, AsyncMethod, std::less<>> async_;
    std::map<std::string, StreamingMethod, std::less<>> streaming_;
};

// Processes one incoming message (a call or a notification) and sends the reply, if any. The
// parsed form takes the params out of the message and hands them on without a copy.
boost::asio::awaitable<void> process_parsed_message(bj::value message, std::shared_ptr<const Methods> methods,
                                             Extensions ext, std::shared_ptr<Outgoing> responses,
                                             std::size_t max_response_size);
boost::asio::awaitable<void> process_message(std::string text, std::shared_ptr<const Methods> methods, Extensions ext,
                                             std::shared_ptr<Outgoing> responses, std::size_t max_response_size);

}  // namespace zuka::rpc

CORVO_JSON_RECORD_EXTERN(zuka::rpc::Packet);
