#pragma once
// A coroutine run inside a span of its own, giving back what it gives.

#include "corvo/base/trace.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace corvo::plan {

namespace in_span_detail {
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
}  // namespace in_span_detail

// Runs `work` inside the span `name`: the spans it opens, on whichever thread it resumes, are its
// children.
template <class T>
boost::asio::awaitable<T> in_span(std::string name, boost::asio::awaitable<T> work) {
    base::Span span(name);
    std::optional<T> out;
    co_await base::in_trace(span, in_span_detail::keep_result(std::move(work), out));
    co_return std::move(*out);
}

}  // namespace corvo::plan
