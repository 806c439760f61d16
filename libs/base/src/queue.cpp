/*
 * Derives from an executor the one used to resume work, caching it until a different executor
 * comes, and builds a ready signal from a one-slot queue: firing sends, waiting receives.
 */
#include "corvo/base/queue.hpp"

#include "wrapping_executor.hpp"

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/require.hpp>

namespace corvo::base {

boost::asio::any_io_executor ResumingExecutor::operator()(boost::asio::any_io_executor ex) {
    if (!(given_ == ex)) {
        // Never blocking is required, so work is not run inside the submitting call; continuation
        // is only a preference.
        resuming_ = boost::asio::prefer(boost::asio::require(ex, boost::asio::execution::blocking.never),
                                        boost::asio::execution::relationship.continuation);
        counted_ = !detail::runs_until_stopped(ex);
        given_ = std::move(ex);
    }
    if (!counted_) return resuming_;
    // Tracking is added per call, so the cached executor does not itself hold outstanding work.
    return boost::asio::prefer(resuming_, boost::asio::execution::outstanding_work.tracked);
}

ReadySignal::ReadySignal(boost::asio::any_io_executor ex) : ReadySignal(AsyncQueue<bool>::make(std::move(ex), 1)) {}

ReadySignal::ReadySignal(std::pair<AsyncQueue<bool>::Sender, AsyncQueue<bool>::Receiver> ends)
    : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

ReadySignal::~ReadySignal() = default;

// A send that fails is ignored.
void ReadySignal::fire() { (void)tx_.try_send(true); }

boost::asio::awaitable<bool> ReadySignal::wait() {
    auto got = co_await rx_.recv();
    // False means the receive ended without a value.
    co_return got.has_value();
}

void detail::fire(ReadySignal& signal) { signal.fire(); }

}  // namespace corvo::base
