/*
 * Holds the process-wide resolver registry and the module it is built from. Start-up stores the
 * module in a mutex-guarded slot, and the first request for the registry reads that slot and
 * builds the table once. The module must therefore be installed first: a later install changes the
 * slot but not the registry already built.
 */
#include "domain/context_resolver/manager.hpp"
#include "domain/context_resolver/resolvers.hpp"

#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/serialize.hpp>

#include <mutex>

namespace corvo::context_resolver {

namespace asio = boost::asio;

void add_resolver_timing_mark(std::string_view mark) {
    auto trace = base::current_span_trace_id();
    // Without a current trace there is nothing to attach the mark to, so it is dropped.
    if (!trace || trace->empty()) return;
    telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, mark);
}

// Duplicates are not checked: find returns the first entry with a key, though size and keys count
// both.
void ResolverRegistry::insert(std::shared_ptr<const ContextResolver> resolver) {
    // The key is copied before the pointer is moved, as the order of evaluating arguments is not
    // fixed.
    std::string key(resolver->key());
    entries_.emplace_back(std::move(key), std::move(resolver));
}

std::shared_ptr<const ContextResolver> ResolverRegistry::find(std::string_view key) const {
    for (const auto& [k, r] : entries_)
        if (k == key) return r;
    return nullptr;
}

std::vector<std::string> ResolverRegistry::keys() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

namespace {

std::mutex& module_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const framework::TypeRegistry>& module_slot() {
    static std::shared_ptr<const framework::TypeRegistry> slot;
    return slot;
}

}  // namespace

void install_resolver_module(std::shared_ptr<const framework::TypeRegistry> module) {
    std::lock_guard lock(module_mutex());
    module_slot() = std::move(module);
}

// Returns a copy of the pointer, so the caller's module stays alive if the slot is replaced.
std::shared_ptr<const framework::TypeRegistry> resolver_module() {
    std::lock_guard lock(module_mutex());
    return module_slot();
}

std::shared_ptr<const ResolverRegistry> get_resolver_registry() {
    static std::once_flag once;
    static std::shared_ptr<const ResolverRegistry> registry;
    // Concurrent first callers wait for the one build; if it throws, the next call tries again.
    std::call_once(once, [] {
        auto module = resolver_module();
        registry = build_resolver_registry(module.get());
    });
    return registry;
}

std::string quoted_key(std::string_view key) { return boost::json::serialize(boost::json::value(key)); }

asio::awaitable<std::expected<std::optional<ContextResolverResult>, ResolveError>> resolve_with_timeout(
    std::string key, ContextResolverContext context) {
    co_return co_await resolve_with_timeout(std::move(key), std::move(context), get_resolver_registry(),
                                            resolver_time_limit);
}

}  // namespace corvo::context_resolver
