#pragma once
// The contract of a context resolver: its registry key, and `resolve`, which turns its own copy of
// the request's context into an optional result. A resolver never fails outward: each failure is
// logged and gives no result.

#include "domain/records/context/resolver_io_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace corvo::context_resolver {

using context::ContextResolverContext;
using context::ContextResolverResult;

class ContextResolver {
public:
    virtual ~ContextResolver() = default;
    virtual std::string_view key() const = 0;
    virtual boost::asio::awaitable<std::optional<ContextResolverResult>> resolve(
        std::optional<ContextResolverContext> context) const = 0;
};

// Records the named timing mark of the current request's trace; nothing without a trace.
void add_resolver_timing_mark(std::string_view mark);

}  // namespace corvo::context_resolver
