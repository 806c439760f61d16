#pragma once
// The entry of the context resolvers: runs the resolvers of the asked keys side by side on the
// caller's task, each bounded by its own time limit, and returns the present results in key order.
// Cancelling the call cancels every resolver still pending.

#include "domain/context_resolver/manager.hpp"

#include <vector>

namespace corvo::context_resolver {

boost::asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params);

// Over the given registry and limit (tests).
boost::asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(
    context::ContextCollectorParams params, std::shared_ptr<const ResolverRegistry> registry,
    std::chrono::nanoseconds limit = resolver_time_limit);

}  // namespace corvo::context_resolver
