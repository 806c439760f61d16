/*
 * Reads a body frame by frame, whichever of its three forms it holds, and hands the caller the
 * same Frame type for each. An in-memory chunk comes out once and is followed by the end, a stream
 * is read through its ChunkStream while its declared length is counted down, and an engine frame
 * is converted. Both read calls change the variant's state, so the size queries describe what is
 * left, not what the body began with.
 */
#include "core/body.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zuka_net {
namespace {

// The reset matters: a moved-from optional still holds a value, so without it the second read
// would give an empty data frame instead of the end.
Frame take_chunk(std::optional<Bytes>& chunk) {
    if (!chunk) return Frame::end();
    Bytes b = std::move(*chunk);
    chunk.reset();
    return Frame::chunk(std::move(b));
}

// What a stream of declared length still owes after a frame.
void count_read(std::optional<std::uint64_t>& remaining, const Frame& frame) {
    // Clamped at zero, since the subtraction is unsigned: with 10 owed, a frame of 4 leaves 6, and
    // a frame of 8 after that leaves 0 rather than wrapping.
    if (frame.kind == Frame::Kind::data && remaining)
        *remaining = *remaining > frame.data.size() ? *remaining - frame.data.size() : 0;
}

Frame from_engine(pylox::Frame f) {
    switch (f.kind) {
    case pylox::Frame::Kind::data: return Frame::chunk(std::move(f.data));
    // An error frame must carry its error, as the optional is dereferenced unchecked.
    case pylox::Frame::Kind::error: return Frame::fail(pylox::boxed(std::move(*f.error)));
    case pylox::Frame::Kind::timeout: return Frame::timed_out();
    case pylox::Frame::Kind::end: break;
    }
    return Frame::end();
}

}  // namespace

boost::asio::awaitable<Frame> ChunkStream::next(Deadline deadline) {
    auto read = next();
    auto frame = co_await pylox::read_before(deadline, std::move(read));
    if (!frame) co_return Frame::timed_out();
    co_return std::move(*frame);
}

boost::asio::awaitable<Frame> Body::next(Deadline deadline) {
    if (auto* f = std::get_if<Full>(&v_)) co_return take_chunk(f->chunk);
    if (auto* s = std::get_if<Stream>(&v_)) {
        // An optional, so that the empty text set for an exception of unknown type still counts as
        // a fault.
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
            // Destroys the stream and leaves `s` dangling, so the function must return without
            // touching it. The next read finds a Full body without a chunk and gives the end.
            v_ = Full{};
            co_return Frame::fail(Error::make<PanicError>(*fault));
        }
        count_read(s->remaining, frame);
        co_return frame;
    }
    auto& e = std::get<Engine>(v_);
    pylox::Frame f = co_await e.body.next(deadline);
    co_return from_engine(std::move(f));
}

bool Body::try_next(Frame& out) {
    if (auto* f = std::get_if<Full>(&v_)) {
        out = take_chunk(f->chunk);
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
        // Counted only when a frame was delivered; otherwise `out` may still hold an earlier
        // frame.
        if (ready) count_read(s->remaining, out);
        return ready;
    }
    auto& e = std::get<Engine>(v_);
    pylox::Frame f;
    if (!e.body.try_next(f)) return false;
    out = from_engine(std::move(f));
    return true;
}

SizeHint Body::size_hint() const {
    if (const auto* f = std::get_if<Full>(&v_)) return SizeHint::exact(f->chunk ? f->chunk->size() : 0);
    if (const auto* s = std::get_if<Stream>(&v_)) return s->remaining ? SizeHint::exact(*s->remaining) : SizeHint{};
    return std::get<Engine>(v_).body.size_hint();
}

std::optional<Body> Body::try_clone() const {
    // Copies the optional as it stands: a body whose chunk was already taken clones to one that is
    // at its end.
    if (const auto* f = std::get_if<Full>(&v_)) return Body(Full{f->chunk});
    return std::nullopt;
}

// Null means another form; a pointer to an empty optional means a Full body without a chunk. The
// pointer is into the variant, so it must not outlive a change of form.
const std::optional<Bytes>* Body::full_chunk() const {
    const auto* f = std::get_if<Full>(&v_);
    return f ? &f->chunk : nullptr;
}

// Here an empty result covers both cases, another form and a chunk already taken.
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
