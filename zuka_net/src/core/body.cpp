#include "core/body.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zuka_net {

boost::asio::awaitable<Frame> ChunkStream::next(Deadline deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!deadline) co_return co_await next();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
    auto read = next();
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    auto r = co_await (std::move(read) || std::move(wait));
    if (r.index() == 1) co_return Frame::timed_out();
    co_return std::get<0>(std::move(r));
}

boost::asio::awaitable<Frame> Body::next(Deadline deadline) {
    if (auto* f = std::get_if<Full>(&v_)) {
        if (!f->chunk) co_return Frame::end();
        Bytes b = std::move(*f->chunk);
        f->chunk.reset();
        co_return Frame::chunk(std::move(b));
    }
    if (auto* s = std::get_if<Stream>(&v_)) {
        std::optional<std::string> fault;
        Frame frame;
        try {
            frame = co_await s->stream->next(deadline);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;  // cancellation, not a fault
            fault = e.what();
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = std::string();
        }
        if (fault) {
            v_ = Full{};
            co_return Frame::fail(Error::make<PanicError>(*fault));
        }
        if (frame.kind == Frame::Kind::data && s->remaining)
            *s->remaining = *s->remaining > frame.data.size() ? *s->remaining - frame.data.size() : 0;
        co_return frame;
    }
    auto& e = std::get<Engine>(v_);
    pylox::Frame f = co_await e.body.next(deadline);
    switch (f.kind) {
    case pylox::Frame::Kind::data: co_return Frame::chunk(std::move(f.data));
    case pylox::Frame::Kind::error: co_return Frame::fail(pylox::boxed(std::move(*f.error)));
    case pylox::Frame::Kind::timeout: co_return Frame::timed_out();
    case pylox::Frame::Kind::end: break;
    }
    co_return Frame::end();
}

bool Body::try_next(Frame& out) {
    if (auto* f = std::get_if<Full>(&v_)) {
        if (!f->chunk) {
            out = Frame::end();
            return true;
        }
        Bytes b = std::move(*f->chunk);
        f->chunk.reset();
        out = Frame::chunk(std::move(b));
        return true;
    }
    if (auto* s = std::get_if<Stream>(&v_)) {
        std::optional<std::string> fault;
        bool ready = false;
        try {
            ready = s->stream->try_next(out);
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = std::string();
        }
        if (fault) {
            v_ = Full{};
            out = Frame::fail(Error::make<PanicError>(*fault));
            return true;
        }
        if (ready && out.kind == Frame::Kind::data && s->remaining)
            *s->remaining = *s->remaining > out.data.size() ? *s->remaining - out.data.size() : 0;
        return ready;
    }
    auto& e = std::get<Engine>(v_);
    pylox::Frame f;
    if (!e.body.try_next(f)) return false;
    switch (f.kind) {
    case pylox::Frame::Kind::data: out = Frame::chunk(std::move(f.data)); break;
    case pylox::Frame::Kind::error: out = Frame::fail(pylox::boxed(std::move(*f.error))); break;
    case pylox::Frame::Kind::timeout: out = Frame::timed_out(); break;
    case pylox::Frame::Kind::end: out = Frame::end(); break;
    }
    return true;
}

SizeHint Body::size_hint() const {
    if (const auto* f = std::get_if<Full>(&v_)) return SizeHint::exact(f->chunk ? f->chunk->size() : 0);
    if (const auto* s = std::get_if<Stream>(&v_)) return s->remaining ? SizeHint::exact(*s->remaining) : SizeHint{};
    return std::get<Engine>(v_).body.size_hint();
}

std::optional<Body> Body::try_clone() const {
    if (const auto* f = std::get_if<Full>(&v_)) return Body(Full{f->chunk});
    return std::nullopt;
}

const std::optional<Bytes>* Body::full_chunk() const {
    const auto* f = std::get_if<Full>(&v_);
    return f ? &f->chunk : nullptr;
}

std::optional<Bytes> Body::take_full_chunk() {
    auto* f = std::get_if<Full>(&v_);
    if (!f) return std::nullopt;
    auto out = std::move(f->chunk);
    f->chunk.reset();
    return out;
}

std::optional<std::uint64_t> Body::declared_length() const {
    if (const auto* s = std::get_if<Stream>(&v_)) return s->remaining;
    return exact_length();
}

Request clone_request(const Request& r) {
    Request out;
    out.method = r.method;
    out.uri = r.uri;
    out.version = r.version;
    out.headers = r.headers;
    out.extensions = r.extensions;
    return out;
}

}  // namespace zuka_net
