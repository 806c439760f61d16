#pragma once
// Blocking work with a time limit: the job runs on the blocking pool and the caller waits at most
// `limit`. A job still running when the limit passes is left to finish on its own; its result is
// dropped. The job must own everything it touches.

#include "corvo/base/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvo::context_enricher {

// Nothing when the limit passed first or the job threw.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::optional<R>> run_blocking_within(F job, std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    struct State {
        explicit State(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        std::mutex mutex;
        std::optional<R> result;
        bool done = false;
    };
    auto state = std::make_shared<State>(executor);
    state->timer.expires_after(limit);
    asio::post(base::task_runtime().blocking_pool(), [state, job = std::move(job)]() mutable {
        std::optional<R> result;
        try {
            result.emplace(job());
        } catch (...) {
        }
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
        }
        asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
    });
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(state->mutex);
    if (!state->done) co_return std::nullopt;
    co_return std::move(state->result);
}

}  // namespace corvo::context_enricher
