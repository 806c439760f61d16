#include "pylox/body.hpp"

namespace zuka_net::pylox {
namespace {

void count_down(std::optional<std::uint64_t>& remaining, std::size_t n) {
    if (remaining) *remaining = *remaining > n ? *remaining - n : 0;
}

}  // namespace

boost::asio::awaitable<std::optional<Bytes>> Sender::send_data(Bytes chunk) const {
    BodyItem item(std::move(chunk));  // named: g++ 12 destroys such temporaries in a co_await twice
    auto back = co_await tx_.send(std::move(item));
    if (!back) co_return std::nullopt;
    co_return std::optional<Bytes>(std::get<Bytes>(std::move(*back)));
}

boost::asio::awaitable<void> just_send_error(Sender s, Error e) {
    BodyChan::Sender tx = std::move(s.tx_);
    BodyItem item(std::move(e));
    (void)co_await tx.send(std::move(item));
}

void Sender::send_error(Error e, boost::asio::any_io_executor ex) const {
    BodyItem item(std::move(e));
    if (tx_.try_send(item) != sync::TrySend::full) return;
    pending_sends().spawn(just_send_error(*this, std::get<Error>(std::move(item))), std::move(ex));
}

corvo::base::TaskSet& pending_sends() {
    static auto* set = new corvo::base::TaskSet("[zuka_net body]");
    return *set;
}

std::pair<Sender, Body> Body::channel(std::optional<std::uint64_t> declared, std::size_t capacity) {
    auto [tx, rx] = BodyChan::make(capacity);
    return {Sender(std::move(tx)), Body(Channel(declared, std::move(rx)))};
}

boost::asio::awaitable<Frame> Body::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (auto* f = std::get_if<Full>(&v_)) {
        if (!f->chunk) co_return Frame{};
        Frame out{Frame::Kind::data, std::move(*f->chunk), std::nullopt};
        f->chunk.reset();
        co_return out;
    }
    if (auto* st = std::get_if<Stream>(&v_)) {
        // Nothing once the deadline passed; else the stream's next item, nothing at its end.
        auto read = st->stream->next();
        auto got = co_await read_before(deadline, std::move(read));
        if (!got) co_return Frame{Frame::Kind::timeout, {}, std::nullopt};
        if (!*got) co_return Frame{};
        if (auto* chunk = std::get_if<Bytes>(&**got)) {
            count_down(st->remaining, chunk->size());
            co_return Frame{Frame::Kind::data, std::move(*chunk), std::nullopt};
        }
        auto boxed_error = std::get<std::shared_ptr<const ErrorObject>>(std::move(**got));
        co_return Frame{Frame::Kind::error, {}, Error(Any{std::move(boxed_error)})};
    }
    auto& c = std::get<Channel>(v_);
    std::optional<BodyItem> item;
    if (deadline) {
        bool timed_out = false;
        item = co_await c.rx.recv_until(*deadline, timed_out);
        if (timed_out) co_return Frame{Frame::Kind::timeout, {}, std::nullopt};
    } else {
        item = co_await c.rx.recv();
    }
    if (!item) co_return Frame{};
    if (auto* chunk = std::get_if<Bytes>(&*item)) {
        count_down(c.remaining, chunk->size());
        co_return Frame{Frame::Kind::data, std::move(*chunk), std::nullopt};
    }
    co_return Frame{Frame::Kind::error, {}, std::get<Error>(std::move(*item))};
}

bool Body::try_next(Frame& out) {
    if (auto* f = std::get_if<Full>(&v_)) {
        if (!f->chunk) {
            out = Frame{};
            return true;
        }
        out = Frame{Frame::Kind::data, std::move(*f->chunk), std::nullopt};
        f->chunk.reset();
        return true;
    }
    auto* c = std::get_if<Channel>(&v_);
    if (!c) return false;
    std::optional<BodyItem> item;
    switch (c->rx.try_recv(item)) {
    case sync::TryRecv::empty: return false;
    case sync::TryRecv::closed: out = Frame{}; return true;
    case sync::TryRecv::item: break;
    }
    if (auto* chunk = std::get_if<Bytes>(&*item)) {
        count_down(c->remaining, chunk->size());
        out = Frame{Frame::Kind::data, std::move(*chunk), std::nullopt};
    } else {
        out = Frame{Frame::Kind::error, {}, std::get<Error>(std::move(*item))};
    }
    return true;
}

SizeHint Body::size_hint() const {
    if (const auto* f = std::get_if<Full>(&v_)) return SizeHint::exact(f->chunk ? f->chunk->size() : 0);
    const auto remaining = length();
    if (remaining) return SizeHint::exact(*remaining);
    return {};
}

std::optional<std::uint64_t> Body::length() const {
    if (const auto* f = std::get_if<Full>(&v_)) return f->chunk ? f->chunk->size() : 0;
    if (const auto* st = std::get_if<Stream>(&v_)) return st->remaining;
    return std::get<Channel>(v_).remaining;
}

}  // namespace zuka_net::pylox
