/*
 * Fetches the configuration document for the stored context, through the given function or else
 * the process-wide lookup, and moves its brand-masking section out; a failed fetch comes back as
 * its display text.
 */
#include "domain/dynamic_config/mb_config_source.hpp"

namespace corvo::dynamic_config {

DynamicMbConfigSource::DynamicMbConfigSource(chat::AgentContext context, Fetch fetch)
    : context_(std::move(context)), fetch_(std::move(fetch)) {}

boost::asio::awaitable<std::expected<MbConfig, std::string>> DynamicMbConfigSource::fetch_mb_config() {
    FetchResult document;
    if (fetch_)
        document = co_await fetch_(context_);
    else
        document = co_await get_dynamic_config_with_fetch(context_);
    if (!document) co_return std::unexpected(document.error().display());
    co_return std::move(document->kesto_app.mb_config);
}

}  // namespace corvo::dynamic_config
