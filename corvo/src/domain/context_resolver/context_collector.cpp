#include "domain/context_resolver/context_collector.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <set>

namespace corvo::context_resolver {

namespace asio = boost::asio;

namespace {

std::string key_list_text(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += quoted_key(keys[i]);
    }
    return out + "]";
}

asio::awaitable<std::optional<ContextResolverResult>> run_unit(std::string key, ContextResolverContext context,
                                                               std::shared_ptr<const ResolverRegistry> registry,
                                                               std::chrono::nanoseconds limit) {
    CORVO_LOG_INFO("context resolver {} start", quoted_key(key));
    auto outcome = co_await resolve_with_timeout(key, std::move(context), std::move(registry), limit);
    if (!outcome) {
        CORVO_LOG_ERROR("context resolver error {}", outcome.error().message);
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("context resolver {} finished", quoted_key(key));
    co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params,
                                                                     std::shared_ptr<const ResolverRegistry> registry,
                                                                     std::chrono::nanoseconds limit) {
    std::vector<std::string> keys;
    std::set<std::string, std::less<>> seen;
    for (auto& key : params.required_context_ids)
        if (seen.insert(key).second) keys.push_back(key);
    CORVO_LOG_INFO("resolved_contexts ids: {}", key_list_text(keys));
    add_resolver_timing_mark("rs_06_resolvers_begin");
    std::vector<ContextResolverResult> out;
    if (keys.empty()) co_return out;

    auto ex = co_await asio::this_coro::executor;
    using Unit = decltype(asio::co_spawn(ex, run_unit({}, {}, {}, {}), asio::deferred));
    std::vector<Unit> units;
    units.reserve(keys.size());
    for (auto& key : keys) units.push_back(asio::co_spawn(ex, run_unit(key, params.context, registry, limit), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(units));
    auto [order, exceptions, results] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (exceptions[i]) {
            try {
                std::rethrow_exception(exceptions[i]);
            } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::operation_aborted)
                    CORVO_LOG_ERROR("context resolver error {}", e.what());
            } catch (const std::exception& e) {
                CORVO_LOG_ERROR("context resolver error {}", e.what());
            } catch (...) {
                CORVO_LOG_ERROR("context resolver error unknown failure");
            }
            continue;
        }
        if (results[i]) out.push_back(std::move(*results[i]));
    }
    co_return out;
}

asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params) {
    co_return co_await collect_contexts(std::move(params), get_resolver_registry(), resolver_time_limit);
}

}  // namespace corvo::context_resolver
