/*
 * Builds the callables that tune the agent database from a section of the dynamic configuration.
 * The step binds the connection and the cache; run with a chat's context, it makes a fetch
 * callable for that context and passes both to the tuning. The fetch turns a failed document
 * request into its display text and otherwise hands over the section, which may be absent.
 */
#include "bootstrap/database_optimization.hpp"

#include <utility>

namespace corvo::bootstrap {

namespace {

namespace asio = boost::asio;
using Section = std::expected<std::optional<dal::SqliteOptimizationPlatformConfig>, std::string>;

asio::awaitable<Section> fetch_section(chat::AgentContext context, dynamic_config::DynamicConfigCache* cache) {
    dynamic_config::FetchResult document;
    if (cache)
        document = co_await cache->get(context);
    else
        document = co_await dynamic_config::get_dynamic_config_with_fetch(context);
    if (!document) co_return std::unexpected(document.error().display());
    co_return std::move(document->kesto_app.sqlite_optimization);
}

// The connection is held by the step's own frame for as long as the tuning runs.
asio::awaitable<bool> optimize(dal::AgentDbConnection db, dal::SqliteOptimizationFetch fetch) {
    co_return co_await dal::apply_database_optimizations(db, std::move(fetch));
}

}  // namespace

dal::SqliteOptimizationFetch sqlite_optimization_fetch(chat::AgentContext context,
                                                       dynamic_config::DynamicConfigCache* cache) {
    // The cache is captured as a plain pointer, so it must outlive every copy of this callable;
    // the context is copied for each call.
    return [context = std::move(context), cache]() { return fetch_section(context, cache); };
}

chat::DbOptimizationStep database_optimization_step(dal::AgentDbConnection db, dynamic_config::DynamicConfigCache* cache) {
    return [db = std::move(db), cache](const chat::AgentContext& context) {
        return optimize(db, sqlite_optimization_fetch(context, cache));
    };
}

}  // namespace corvo::bootstrap
