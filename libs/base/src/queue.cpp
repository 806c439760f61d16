#include "corvo/base/queue.hpp"

namespace corvo::base {

ReadySignal::ReadySignal(boost::asio::any_io_executor ex) : ReadySignal(AsyncQueue<bool>::make(std::move(ex), 1)) {}

ReadySignal::ReadySignal(std::pair<AsyncQueue<bool>::Sender, AsyncQueue<bool>::Receiver> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

ReadySignal::~ReadySignal() = default;

void ReadySignal::fire() { (void)tx_.try_send(true); }

boost::asio::awaitable<bool> ReadySignal::wait() {
    auto got = co_await rx_.recv();
    co_return got.has_value();
}

void detail::fire(ReadySignal& signal) { signal.fire(); }

}  // namespace corvo::base
