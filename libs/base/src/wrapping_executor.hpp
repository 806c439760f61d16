#pragma once
// The common part of an executor that wraps another one: queries go to the wrapped executor, and
// requirements and preferences are applied to it and wrapped again the same way. `Derived` adds
// its `execute`, its equality and `rewrap` (the same wrapper around another inner executor).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <utility>

namespace corvo::base {

template <class Derived>
class WrappingExecutor {
public:
    explicit WrappingExecutor(boost::asio::any_io_executor inner) : inner_(std::move(inner)) {}

    template <class P>
        requires boost::asio::can_query<const boost::asio::any_io_executor&, P>::value
    decltype(auto) query(const P& p) const {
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
