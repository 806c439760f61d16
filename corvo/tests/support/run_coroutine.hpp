#pragma once
// Runs a coroutine of a test to its end and hands back what it gives.

#include "corvo/base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

namespace corvo::test_support {

// On `ex` (by default the task runtime's threads). One that has not ended after a minute fails the
// test and stops the program: it may still be using the test's objects.
template <class T>
T run(boost::asio::awaitable<T> work, boost::asio::any_io_executor ex = {}) {
    if (!ex) ex = base::task_runtime().executor();
    auto done = boost::asio::co_spawn(ex, std::move(work), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish";
        std::abort();
    }
    return done.get();
}

// The same on a strand of its own over the task runtime's threads.
template <class T>
T run_on_own_strand(boost::asio::awaitable<T> work) {
    return run(std::move(work), base::own_strand(base::task_runtime().executor()));
}

}  // namespace corvo::test_support
