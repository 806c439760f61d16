/*
 * Reads the HTTP client's settings and the evaluation switch out of the dynamic configuration
 * document, which each getter asks of a DynamicConfigCache when called. The two HTTP getters turn
 * the client into an agent context, bound the read with a time-out in milliseconds and hand a
 * failed read back as its display text. get_evaluation_config instead logs the failure and answers
 * false, so its callers see no error.
 */
#include "domain/dynamic_config/dynamic_settings.hpp"

#include "corvo/base/log.hpp"

namespace corvo::dynamic_config {

namespace asio = boost::asio;

namespace {

class DynamicHttpSettings final : public http::HttpSettings {
public:
    // Keeps a reference, not a share: the cache has to outlive the settings object, which callers
    // hold through a shared_ptr.
    explicit DynamicHttpSettings(DynamicConfigCache& cache) : cache_(cache) {}

    asio::awaitable<std::expected<bool, std::string>> remote_dcdn_domain(
        http::ClientContext client, std::chrono::milliseconds ide_timeout) override {
        auto context = context_of(client);
        // Negative time-outs are raised to 0 before the cast; unclamped, -5 would wrap to a huge
        // unsigned wait. 1500 ms passes through as 1500.
        std::optional<std::uint64_t> timeout =
            static_cast<std::uint64_t>(std::max<std::int64_t>(ide_timeout.count(), 0));
        auto document = co_await cache_.get(context, timeout);
        if (!document) co_return std::unexpected(document.error().display());
        co_return document->kesto_app.feature_gates.enable_remote_dcdn_domain;
    }

    asio::awaitable<std::expected<http::HTTPTimeoutConfig, std::string>> timeout_config(
        http::ClientContext client) override {
        auto context = context_of(client);
        std::optional<std::uint64_t> timeout = timeout_config_fetch_ms;
        auto document = co_await cache_.get(context, timeout);
        if (!document) co_return std::unexpected(document.error().display());
        // a document without the section gives the fallback record whole
        co_return document->kesto_app.http_timeout_config.value_or(http::HTTPTimeoutConfig{});
    }

private:
    DynamicConfigCache& cache_;
};

}  // namespace

std::shared_ptr<http::HttpSettings> dynamic_http_settings(DynamicConfigCache* cache) {
    return std::make_shared<DynamicHttpSettings>(cache ? *cache : dynamic_config_cache());
}

chat::AgentContext context_of(const http::ClientContext& client) {
    chat::AgentContext context;
    context.user_info = client.user_info;
    context.connect_session_id = client.connect_session_id;
    return context;
}

asio::awaitable<bool> get_evaluation_config(DynamicConfigCache& cache, chat::AgentContext context) {
    auto document = co_await cache.get(context);
    if (!document) {
        CORVO_LOG_WARN("[HTTPClient] get_evaluation_config error: {}", document.error().display());
        co_return false;
    }
    const auto& section = document->kesto_app.evaluation_config;
    // A missing section and a section without "enabled" both count as off.
    co_return section && section->enabled.value_or(false);
}

asio::awaitable<bool> get_evaluation_config(chat::AgentContext context) {
    co_return co_await get_evaluation_config(dynamic_config_cache(), context);
}

}  // namespace corvo::dynamic_config
