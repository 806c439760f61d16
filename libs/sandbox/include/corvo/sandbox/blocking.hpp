#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <type_traits>

namespace corvo::sandbox {

// The pool that runs file and process work so that no runtime thread blocks.
boost::asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor with f's result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        [](auto handler, F work) {
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler), home]() mutable {
                R result = work();
                boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace corvo::sandbox
