#pragma once
// Fetches through the host's network stack: `send` hands a request to the host table
// "BB_ZUKANET_SERVER;1.0" and registers it; the host's callbacks (BP_ZUKA_NET_TABLE slots 0 to 2)
// reach the request's event queue; dropping the guard before the completion was taken cancels the
// host request. On top: the whole response (`send_async`), the head with the body left to read
// (`send_streaming`, `NetBodyStream`), and the body as text by its charset (`decode_text`).
//
// The host's callbacks cannot be slowed down, so what a request has received and not yet read is
// bounded (`set_unread_limit`): past the bound the bridge cancels the host request and the reader
// gets E_BODY_TOO_LARGE after what it had.

#include "zuka/ipc/net_request.hpp"
#include "zuka/ipc/plugin_abi.h"

#include "corvo/base/queue.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zuka::net {

namespace detail {
struct RequestState;
}

// The receiving end of one request's events (one reader); it keeps the count of unread body bytes.
// What the host delivered before the reader looks is taken without a wait; only a reader that
// finds nothing waits, and the request's later events then go straight to it.
class NetEvents {
public:
    NetEvents() = default;
    explicit NetEvents(std::shared_ptr<detail::RequestState> state);
    NetEvents(NetEvents&& o) noexcept;
    NetEvents& operator=(NetEvents&& o) noexcept;
    ~NetEvents();
    // The next event when one has come, without waiting; nothing otherwise (`ended` once no event
    // can come any more).
    std::optional<NetEvent> try_recv(bool& ended);
    // Hands every event that has come, in order and without waiting, to `take` where it lies,
    // until `take` returns true (the rest are dropped with the reader); `ended` once no event can
    // come any more.
    using TakeFn = bool (*)(void* context, NetEvent& event);
    void take_ready(TakeFn take, void* context, bool& ended);
    // The next event, or nothing once the request has ended.
    boost::asio::awaitable<std::optional<NetEvent>> recv();
    // The same, or nothing with `timed_out` once the deadline has passed; the queue stays as it was.
    struct Timed {
        std::optional<NetEvent> event;
        bool timed_out = false;
    };
    boost::asio::awaitable<Timed> recv_until(std::chrono::steady_clock::time_point deadline);

private:
    void release();
    // With `wait_next`, a reader that finds nothing gets the queue its later events go to.
    std::optional<NetEvent> take(bool& ended, bool wait_next);
    // The waited-on queue's next event without waiting; closed once the request has ended and the
    // queue holds nothing more.
    corvo::base::RecvStatus from_queue(std::optional<NetEvent>& ev);
    std::shared_ptr<detail::RequestState> state_;
    std::optional<corvo::base::AsyncQueue<NetEvent>::Receiver> rx_;  // once the reader has waited
};

// Cancels the host request and removes its registry entry on release, unless `done` was set: a
// completion has come, and the entry went with it.
class RequestGuard {
public:
    explicit RequestGuard(std::shared_ptr<const detail::RequestState> request) : request_(std::move(request)) {}
    RequestGuard(RequestGuard&& o) noexcept : request_(std::move(o.request_)), done_(o.done_) {}
    RequestGuard& operator=(RequestGuard&&) = delete;
    ~RequestGuard();
    void set_done() { done_ = true; }
    bool done() const { return done_; }

private:
    std::shared_ptr<const detail::RequestState> request_;
    bool done_ = false;
};

struct SentRequest {
    std::string request_id;
    RequestGuard guard;
    NetEvents events;
};

// A request whose texts the caller keeps while `send` copies them for the host. Texts are taken
// as `NetRequest::create` and `push_header` take them.
struct BorrowedRequest {
    std::string_view method;
    std::string_view url;
    boost::container::small_vector<std::pair<std::string_view, std::string_view>, 12> headers;
    std::string_view body;  // empty: none
};

// Hands the request to the host's Fetch; "x-request-id" with the new id is its last header.
std::expected<SentRequest, NetError> send(NetRequest request);
std::expected<SentRequest, NetError> send(const BorrowedRequest& request);
// Asks the host to stop that request.
void cancel_fetch(const std::string& request_id);
// "req_" and a version-4 UUID.
std::string new_request_id();

// Delivers an event to the request's queue; an unknown id is logged and the event dropped.
void registry_send(const std::string& request_id, NetEvent event);
void registry_remove(const std::string& request_id);
bool registry_contains(const std::string& request_id);

// Unread body bytes a request may hold before the bridge cancels it (default 64 MiB).
void set_unread_limit(std::uint64_t bytes);
std::uint64_t unread_limit();

// BP_ZUKA_NET_TABLE slots 0 to 2.
void on_response_started(const char* request_id, std::int32_t status, const char* status_text,
                         const HostHeaderPair* headers, std::size_t count);
void on_data_received(const char* request_id, const std::uint8_t* data, std::size_t len);
void on_complete(const char* request_id, std::int32_t code);

struct NetResponse {
    std::string request_id;
    std::int32_t status = 0;
    std::string status_text;
    HeaderList headers;
    std::string buffered;
    std::optional<RequestGuard> guard;
    std::optional<NetEvents> events;  // absent once the body has been read whole
};

// The whole response.
boost::asio::awaitable<std::expected<NetResponse, NetError>> send_async(NetRequest request);

// `send_async` for a caller that runs it inside its own task: the request is sent at construction
// and what the host delivered meanwhile is taken at once, so a response that came within Fetch (an
// in-process host) costs no wait; `wait` gathers the rest. Lives inside the "send_async" span. It
// sits in its caller's coroutine frame, so it is kept small.
class WholeResponse {
public:
    explicit WholeResponse(NetRequest request);
    explicit WholeResponse(const BorrowedRequest& request);
    WholeResponse(const WholeResponse&) = delete;
    WholeResponse& operator=(const WholeResponse&) = delete;
    bool done() const { return finished_; }
    // Until done.
    boost::asio::awaitable<void> wait();
    // Once done: the response, or the error; the request's guard is dropped here. A caller with no
    // use for the response's request id leaves it out.
    enum class IdKept : bool { no, yes };
    std::expected<NetResponse, NetError> take(IdKept id = IdKept::yes);

private:
    // Sends the request; what the host gives on this thread within Fetch is applied as it comes.
    void send(const BB_ZukaNetServerTable& table, std::shared_ptr<detail::RequestState> kept);
    // Applies what has come without waiting; true once done.
    bool take_ready();
    // Applies one event; true once done.
    bool apply(NetEvent& ev);
    // The events ended without a completion.
    void ended();
    void fail(NetError e);

    std::unique_ptr<corvo::base::Span> span_;  // "send_async", when spans are observed
    std::string_view id_;  // in the request's state, which the guard and the events keep
    std::optional<RequestGuard> guard_;
    NetEvents events_;
    NetResponse out_;
    bool started_ = false;
    bool completed_ = false;  // the completion came, and the registry entry went with it
    std::uint64_t limit_ = 0;
    std::optional<NetError> failed_;
    bool finished_ = false;
};
// The response as soon as its head has come; its body is read later.
boost::asio::awaitable<std::expected<NetResponse, NetError>> send_streaming(NetRequest request);
// Waits for the head of a sent request.
boost::asio::awaitable<std::expected<ResponseStarted, NetError>> await_start(NetEvents& events,
                                                                             const std::string& request_id,
                                                                             RequestGuard& guard);
boost::asio::awaitable<std::expected<std::string, NetError>> bytes(NetResponse response);
boost::asio::awaitable<std::expected<std::string, NetError>> text(NetResponse response);

// The body of a started response, chunk by chunk.
class NetBodyStream {
public:
    explicit NetBodyStream(NetResponse response);
    // A chunk, an error (then the end), or nothing at the end.
    boost::asio::awaitable<std::optional<std::expected<std::string, NetError>>> next();
    // The same, unless the deadline passes first (`timed_out`); the stream can be read on afterwards.
    struct Timed {
        std::optional<std::expected<std::string, NetError>> item;
        bool timed_out = false;
    };
    boost::asio::awaitable<Timed> next_until(std::chrono::steady_clock::time_point deadline);
    // `next`, with what the copy of the chunk found out about its bytes.
    struct Chunk {
        std::string bytes;
        bool ascii = false;  // every byte is below 0x80
    };
    boost::asio::awaitable<std::optional<std::expected<Chunk, NetError>>> next_chunk();
    // `next_chunk` when its answer has come: a chunk, an error or the end, without waiting;
    // nothing (and `waits`) when it would have to wait.
    std::optional<std::expected<Chunk, NetError>> ready_chunk(bool& waits);

private:
    struct TimedChunk {
        std::optional<std::expected<Chunk, NetError>> item;
        bool timed_out = false;
    };
    boost::asio::awaitable<TimedChunk> chunk_until(std::chrono::steady_clock::time_point deadline);
    // Takes one event, or the end (none); true once it decided `out`: a chunk, an error, or the end.
    bool answer(std::optional<NetEvent>& event, std::optional<std::expected<Chunk, NetError>>& out);
    std::string buffered_;
    std::optional<RequestGuard> guard_;
    std::string request_id_;
    NetEvents events_;
    bool finished_ = false;
};

// The body as UTF-8 text: by the first content-type charset that names a WHATWG encoding (a byte
// order mark wins), else UTF-8, else GB18030 when the bytes are not UTF-8. Never fails.
std::string decode_text(const HeaderList& headers, std::string_view body);

struct LabelledText {
    std::string text;
    bool replaced = false;  // a malformed sequence became U+FFFD
};

// The bytes as UTF-8 text in the encoding a WHATWG label names (UTF-8 when it names none); a byte
// order mark names the encoding whatever the label says and is left out.
LabelledText decode_labelled(std::string_view label, std::string_view bytes);

}  // namespace zuka::net
