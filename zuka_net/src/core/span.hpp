#pragma once
// Keeps a coroutine in a log span: an executor that puts the thread in the span around everything
// it runs. A coroutine started on it is in the span whenever it runs, and so is what it starts on
// its own executor; work handed to another executor is not.

#include "core/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <type_traits>
#include <utility>

namespace zuka_net::log {

class SpanExecutor {
public:
    SpanExecutor(boost::asio::any_io_executor inner, SpanRef span) : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
            Entered entered(span.get());
            std::move(f)();
        });
    }

    template <class Property>
        requires boost::asio::can_query<const boost::asio::any_io_executor&, const Property&>::value
    decltype(auto) query(const Property& p) const {
        return boost::asio::query(inner_, p);
    }
    template <class Property>
        requires boost::asio::can_require<const boost::asio::any_io_executor&, const Property&>::value
    SpanExecutor require(const Property& p) const {
        return SpanExecutor(boost::asio::require(inner_, p), span_);
    }
    template <class Property>
        requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
    SpanExecutor prefer(const Property& p) const {
        return SpanExecutor(boost::asio::prefer(inner_, p), span_);
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_ == b.span_;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

    const boost::asio::any_io_executor& inner() const { return inner_; }

private:
    boost::asio::any_io_executor inner_;
    SpanRef span_;
};

// The executor in the span.
inline boost::asio::any_io_executor in_span(boost::asio::any_io_executor ex, SpanRef span) {
    return boost::asio::any_io_executor(SpanExecutor(std::move(ex), std::move(span)));
}

// The executor without the span it may carry, for work that is not part of the span.
inline boost::asio::any_io_executor without_span(const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<SpanExecutor>()) return s->inner();
    return ex;
}

}  // namespace zuka_net::log
