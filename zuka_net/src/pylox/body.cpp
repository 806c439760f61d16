#include "pylox/body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zuka_net::pylox {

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
    boost::asio::co_spawn(ex, just_send_error(*this, std::get<Error>(std::move(item))), boost::asio::detached);
}

std::pair<Sender, Body> Body::channel(std::optional<std::uint64_t> declared) {
    auto [tx, rx] = BodyChan::make(1);
    return {Sender(std::move(tx)), Body(Channel(declared, std::move(rx)))};
}

boost::asio::awaitable<Frame> Body::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (auto* f = std::get_if<Full>(&v_)) {
        if (!f->chunk) co_return Frame{};
        Frame out{Frame::Kind::data, std::move(*f->chunk), std::nullopt};
        f->chunk.reset();
        co_return out;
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
        if (c.remaining) *c.remaining = *c.remaining > chunk->size() ? *c.remaining - chunk->size() : 0;
        co_return Frame{Frame::Kind::data, std::move(*chunk), std::nullopt};
    }
    co_return Frame{Frame::Kind::error, {}, std::get<Error>(std::move(*item))};
}

SizeHint Body::size_hint() const {
    if (const auto* f = std::get_if<Full>(&v_)) return SizeHint::exact(f->chunk ? f->chunk->size() : 0);
    const auto& c = std::get<Channel>(v_);
    if (c.remaining) return SizeHint::exact(*c.remaining);
    return {};
}

std::optional<std::uint64_t> Body::length() const {
    if (const auto* f = std::get_if<Full>(&v_)) return f->chunk ? f->chunk->size() : 0;
    return std::get<Channel>(v_).remaining;
}

}  // namespace zuka_net::pylox
