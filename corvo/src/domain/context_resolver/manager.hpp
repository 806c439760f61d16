#pragma once
// The resolver registry (the fourteen resolvers by key, built once per process) and the
// resolution of one key under the per-resolver time limit.

#include "domain/context_resolver/context_resolver.hpp"
#include "framework/type_registry.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::context_resolver {

inline constexpr std::chrono::seconds resolver_time_limit{30};

// Keys in insertion order; a lookup compares keys byte-wise.
class ResolverRegistry {
public:
    void insert(std::shared_ptr<const ContextResolver> resolver);
    std::shared_ptr<const ContextResolver> find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string> keys() const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<const ContextResolver>>> entries_;
};

// The fourteen resolvers in table order; `external_document` and `file_diff` take their service
// from `module` (its stand-in when the module has none).
std::shared_ptr<const ResolverRegistry> build_resolver_registry(const framework::TypeRegistry* module);

// The module the process-wide registry takes its services from; start-up sets it once the domain
// module is built, before the first request.
void install_resolver_module(std::shared_ptr<const framework::TypeRegistry> module);
std::shared_ptr<const framework::TypeRegistry> resolver_module();

// The process-wide registry, built by the first call.
std::shared_ptr<const ResolverRegistry> get_resolver_registry();

struct ResolveError {
    std::string message;
};

// Looks `key` up and runs its resolver within `limit` of the resolver's start; a present result
// gets `elapsed`. Not found or over time: the logged error.
boost::asio::awaitable<std::expected<std::optional<ContextResolverResult>, ResolveError>> resolve_with_timeout(
    std::string key, ContextResolverContext context, std::shared_ptr<const ResolverRegistry> registry,
    std::chrono::nanoseconds limit = resolver_time_limit);

// With the process-wide registry.
boost::asio::awaitable<std::expected<std::optional<ContextResolverResult>, ResolveError>> resolve_with_timeout(
    std::string key, ContextResolverContext context);

// The key as a quoted string with backslash escapes.
std::string quoted_key(std::string_view key);

}  // namespace corvo::context_resolver
