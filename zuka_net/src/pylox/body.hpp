#pragma once
// The engine binding's body: a whole chunk, a channel fed by the engine callbacks (one chunk) or by
// the backend for uploads (a few), or a stream of the caller's. Also the handles shared between the
// waiting side and the engine callbacks.

#include "pylox/error.hpp"
#include "sync/chan.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/task_set.hpp"

#include <ferrok/ferrok.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zuka_net {

using Bytes = std::string;

struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;
    static SizeHint exact(std::uint64_t n) { return {n, n}; }
    std::optional<std::uint64_t> exact_value() const {
        return upper && *upper == lower ? upper : std::nullopt;
    }
};

}  // namespace zuka_net

namespace zuka_net::pylox {

// One engine URL request; destroyed when the last holder lets go.
struct UrlRequestHandle {
    explicit UrlRequestHandle(Cronet_UrlRequest* r, std::shared_ptr<void> keep = nullptr)
        : req(r), keep(std::move(keep)) {}
    UrlRequestHandle(const UrlRequestHandle&) = delete;
    UrlRequestHandle& operator=(const UrlRequestHandle&) = delete;
    ~UrlRequestHandle() { Cronet_UrlRequest_Destroy(req); }
    Cronet_UrlRequest* req;
    // What the engine may use until the request is destroyed (its callbacks' executor).
    std::shared_ptr<void> keep;
};
using UrlRequestRef = std::shared_ptr<UrlRequestHandle>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Dropping it sets the flag and asks the engine to cancel the request, whatever its state.
class RequestStarted {
public:
    RequestStarted(UrlRequestRef r, CancelFlag f) : req_(std::move(r)), flag_(std::move(f)) {}
    RequestStarted(RequestStarted&& o) noexcept = default;
    RequestStarted& operator=(RequestStarted&& o) noexcept {
        if (this != &o) {
            release();
            req_ = std::move(o.req_);
            flag_ = std::move(o.flag_);
        }
        return *this;
    }
    ~RequestStarted() { release(); }

private:
    void release() {
        if (!req_) return;
        if (flag_) flag_->store(true);
        Cronet_UrlRequest_Cancel(req_->req);
        req_.reset();
        flag_.reset();
    }
    UrlRequestRef req_;
    CancelFlag flag_;
};

using BodyItem = std::variant<Bytes, Error>;
using BodyChan = sync::Chan<BodyItem>;

struct Frame {
    // timeout: the deadline given to next() passed first; the body is unchanged.
    enum class Kind { data, error, end, timeout } kind = Kind::end;
    Bytes data;
    std::optional<Error> error;
};

class Sender {
public:
    Sender() = default;
    explicit Sender(BodyChan::Sender tx) : tx_(std::move(tx)) {}
    explicit operator bool() const { return static_cast<bool>(tx_); }

    sync::TrySend try_send(BodyItem& item) const { return tx_.try_send(item); }
    // Waits for room; hands the chunk back when the body is gone.
    boost::asio::awaitable<std::optional<Bytes>> send_data(Bytes chunk) const;
    // Queues the error without waiting: at once when there is room, else from a task on `ex`.
    // Discarded when the body is gone.
    void send_error(Error e, boost::asio::any_io_executor ex) const;
    void reset() { tx_.reset(); }

private:
    friend boost::asio::awaitable<void> just_send_error(Sender s, Error e);
    BodyChan::Sender tx_;
};

// Takes the sender, waits for room, sends the error, drops the sender.
boost::asio::awaitable<void> just_send_error(Sender s, Error e);

// `read` awaited until `deadline`, or for as long as it takes without one; nothing when the deadline
// passed first (the read is then abandoned). The one deadlined read of the network library's bodies.
template <class T>
boost::asio::awaitable<std::optional<T>> read_before(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                     boost::asio::awaitable<T> read) {
    if (!deadline) {
        auto value = co_await std::move(read);
        co_return std::optional<T>(std::move(value));
    }
    auto waited = co_await corvo::base::before(*deadline, std::move(read));
    if (!waited) co_return std::nullopt;
    co_return std::optional<T>(std::move(*waited));
}

// The sends the engine's callbacks leave waiting for room in a body channel, owned by the binding's
// runtime. Each ends once its reader takes the item or drops the body.
corvo::base::TaskSet& pending_sends();

// The source of a Stream body: the next chunk, an error, or nothing at its end.
class BodyStream {
public:
    using Item = std::variant<Bytes, std::shared_ptr<const ErrorObject>>;
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::optional<Item>> next() = 0;
};

class Body {
public:
    struct Full {
        std::optional<Bytes> chunk;
    };
    struct Channel {
        Channel(std::optional<std::uint64_t> len, BodyChan::Receiver r) : remaining(len), rx(std::move(r)) {}
        Channel(Channel&&) noexcept = default;
        Channel& operator=(Channel&&) noexcept = default;
        // The receiving side closes first, then the guard asks the engine to cancel.
        ~Channel() {
            rx.close();
            guard.reset();
        }
        std::optional<std::uint64_t> remaining;
        BodyChan::Receiver rx;
        std::optional<RequestStarted> guard;
    };
    struct Stream {
        std::optional<std::uint64_t> remaining;
        std::unique_ptr<BodyStream> stream;
    };

    Body() : v_(Full{}) {}
    static Body full(std::optional<Bytes> chunk) { return Body(Full{std::move(chunk)}); }
    // `capacity` chunks wait in the channel before a send waits for room.
    static std::pair<Sender, Body> channel(std::optional<std::uint64_t> declared, std::size_t capacity = 1);
    // A body read from a stream of the caller's; an error item reaches the reader as an Any error.
    static Body stream(std::unique_ptr<BodyStream> s, std::optional<std::uint64_t> declared) {
        return Body(Stream{declared, std::move(s)});
    }

    boost::asio::awaitable<Frame> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // The frame next() would give at once, when it would not wait: true with `out` set. A chunk or
    // the end already queued is taken this way without a coroutine of its own.
    bool try_next(Frame& out);
    SizeHint size_hint() const;
    // Full: the chunk's length; Channel and Stream: the declared length still to come.
    std::optional<std::uint64_t> length() const;
    bool is_full() const { return std::holds_alternative<Full>(v_); }
    Full* full_form() { return std::get_if<Full>(&v_); }
    Channel* channel_form() { return std::get_if<Channel>(&v_); }

private:
    template <class T>
    explicit Body(T v) : v_(std::move(v)) {}
    std::variant<Full, Channel, Stream> v_;
};

}  // namespace zuka_net::pylox
