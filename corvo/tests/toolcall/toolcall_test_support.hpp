#pragma once
// Running coroutines to their end on the task runtime in the tool-call tests.

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace corvo::toolcall::test {

template <class T>
T run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(base::task_runtime().io(), std::move(work), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    return fut.get();
}

inline void run(boost::asio::awaitable<void> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(base::task_runtime().io(), std::move(work), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    fut.get();
}

}  // namespace corvo::toolcall::test
