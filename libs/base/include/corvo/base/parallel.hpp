#pragma once
// Concurrent operations awaited as one group (asio's parallel groups), made safe on any executor.
//
// This Boost's group keeps using its operations and the caller's cancellation slot after it has
// started the last operation. When that operation completes on another thread first, the caller
// resumes there and may have freed both while the start still runs. The group is therefore
// awaited on a strand its operations also run on: their completions then queue behind the start.
//
//   auto strand = base::group_strand(co_await asio::this_coro::executor);
//   ... ops.push_back(asio::co_spawn(strand, work(...), asio::deferred)) ...
//   auto group = asio::experimental::make_parallel_group(std::move(ops));
//   auto [order, errors, results] =
//       co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvo/base/runtime.hpp"

namespace corvo::base {

// The caller's strand when it runs on one, else a new strand over the caller's threads.
inline boost::asio::any_io_executor group_strand(const boost::asio::any_io_executor& ex) {
    if (auto strand = strand_of(ex)) return *strand;
    return own_strand(ex);
}

// Awaits `work` on `strand`. A caller already on it awaits in place and keeps its cancellation.
// A caller elsewhere hands no cancellation over: this Boost's hand-over to another strand can run
// after the work has ended and freed what it targets; such a caller's group runs to its end.
template <typename T>
boost::asio::awaitable<T> await_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> work) {
    auto here = co_await boost::asio::this_coro::executor;
    if (here == strand) co_return co_await std::move(work);
    auto uncancelled = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    co_return co_await boost::asio::co_spawn(strand, std::move(work), uncancelled);
}

}  // namespace corvo::base
