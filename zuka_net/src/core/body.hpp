#pragma once
// The HTTP client's body: one in-memory chunk, a stream of chunks with an optional declared length,
// or an engine body. Requests and responses carry one.

#include "core/error.hpp"
#include "core/http.hpp"
#include "pylox/body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <expected>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace zuka_net {

struct Frame {
    // timeout: the deadline given to next() passed first; the body is unchanged.
    enum class Kind { data, error, end, timeout } kind = Kind::end;
    Bytes data;
    std::optional<Error> error;
    static Frame chunk(Bytes b) { return {Kind::data, std::move(b), std::nullopt}; }
    static Frame fail(Error e) { return {Kind::error, {}, std::move(e)}; }
    static Frame end() { return {}; }
    static Frame timed_out() { return {Kind::timeout, {}, std::nullopt}; }
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A source of chunks. An exception thrown by next() is a fault of the stream: the body turns it
// into a PanicError and ends.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    virtual boost::asio::awaitable<Frame> next() = 0;
    // The next frame, or a timeout frame once the deadline passes. Streams that wait on a channel
    // override it to wait on the channel and a timer at once; this one races next() with a timer.
    virtual boost::asio::awaitable<Frame> next(Deadline deadline);
    // The frame next() would give without waiting, when there is one: true with `out` set. Streams
    // that can tell override it; the default always waits.
    virtual bool try_next(Frame& out) {
        (void)out;
        return false;
    }
};

class Body {
public:
    Body() : v_(Full{}) {}
    static Body empty() { return Body(); }
    static Body full(Bytes b) { return Body(Full{std::move(b)}); }
    static Body wrap_stream(std::unique_ptr<ChunkStream> s, std::optional<std::uint64_t> length) {
        return Body(Stream{std::move(s), length});
    }
    static Body engine(pylox::Body b) { return Body(Engine{std::move(b)}); }

    boost::asio::awaitable<Frame> next(Deadline deadline = std::nullopt);
    // The frame next() would give at once, when it would not wait: true with `out` set. Readers try
    // it first, so that a chunk already received costs no coroutine frames on the way up.
    bool try_next(Frame& out);
    SizeHint size_hint() const;
    std::optional<std::uint64_t> exact_length() const { return size_hint().exact_value(); }

    bool is_full() const { return std::holds_alternative<Full>(v_); }
    bool is_stream() const { return std::holds_alternative<Stream>(v_); }
    bool is_engine() const { return std::holds_alternative<Engine>(v_); }
    // A copy of a Full body (same bytes); nothing for other forms.
    std::optional<Body> try_clone() const;
    // The chunk of a Full body.
    const std::optional<Bytes>* full_chunk() const;
    std::optional<Bytes> take_full_chunk();
    std::optional<std::uint64_t> declared_length() const;

private:
    struct Full {
        std::optional<Bytes> chunk;
    };
    struct Stream {
        std::unique_ptr<ChunkStream> stream;
        std::optional<std::uint64_t> remaining;
    };
    struct Engine {
        pylox::Body body;
    };
    template <class T>
    explicit Body(T v) : v_(std::move(v)) {}
    std::variant<Full, Stream, Engine> v_;
};

struct Request {
    std::string method = "GET";
    boost::urls::url uri;
    Version version = Version::http11;
    HeaderMap headers;
    Extensions extensions;
    Body body;
};

// Method, URI, version, headers and extensions; an empty body.
Request clone_request(const Request& r);

struct Response {
    ResponseHead head;
    Body body;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zuka_net
