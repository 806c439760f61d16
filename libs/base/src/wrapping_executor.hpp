#pragma once
// The common part of an executor that wraps another one: queries go to the wrapped executor, and
// requirements and preferences are applied to it and wrapped again the same way. `Derived` adds
// its `execute`, its equality and `rewrap` (the same wrapper around another inner executor).
//
// Asio answers a query through an `any_io_executor` of a property whose value is a class (blocking,
// relationship) with a heap allocation, and asks for blocking each time a strand is handed a
// function and each time an executor is erased. So the wrapper answers those two from the wrapped
// executor's target where it knows it (`blocking_of`, `relationship_of`) and erases nothing on the way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <type_traits>
#include <utility>

namespace corvo::base {

namespace detail {
// The property of `ex`, read through the executors of this library and Asio's strands down to the
// io_context executor below them; a query through type erasure only for a target none of these.
boost::asio::execution::blocking_t blocking_of(const boost::asio::any_io_executor& ex);
boost::asio::execution::relationship_t relationship_of(const boost::asio::any_io_executor& ex);
// True when `ex` runs on a context of a task runtime: its threads run it until the runtime stops
// it, whatever work is counted on it.
bool runs_until_stopped(const boost::asio::any_io_executor& ex);
// The executor a traced executor wraps, or nothing when `ex` is not one.
const boost::asio::any_io_executor* traced_inner(const boost::asio::any_io_executor& ex);
}  // namespace detail

template <class Derived>
class WrappingExecutor {
public:
    explicit WrappingExecutor(boost::asio::any_io_executor inner) : inner_(std::move(inner)) {}

    template <class P>
        requires boost::asio::can_query<const boost::asio::any_io_executor&, P>::value
    decltype(auto) query(const P& p) const {
        using Result = std::decay_t<decltype(boost::asio::query(inner_, p))>;
        if constexpr (std::is_same_v<Result, boost::asio::execution::blocking_t>)
            return detail::blocking_of(inner_);
        else if constexpr (std::is_same_v<Result, boost::asio::execution::relationship_t>)
            return detail::relationship_of(inner_);
        else
            return boost::asio::query(inner_, p);
    }
    template <class P>
        requires boost::asio::can_require<const boost::asio::any_io_executor&, P>::value
    Derived require(const P& p) const {
        return self().rewrap(boost::asio::require(inner_, p));
    }
    template <class P>
        requires boost::asio::can_prefer<const boost::asio::any_io_executor&, P>::value
    Derived prefer(const P& p) const {
        return self().rewrap(boost::asio::prefer(inner_, p));
    }

    const boost::asio::any_io_executor& inner() const { return inner_; }

protected:
    boost::asio::any_io_executor inner_;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace corvo::base
