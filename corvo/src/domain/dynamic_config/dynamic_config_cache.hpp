#pragma once
// The IDE's dynamic configuration, asked for with one IDE command and kept in one process-wide
// cache for 270 s. Until the cache holds a document one fetch runs at a time; callers arriving
// meanwhile share its outcome, each waiting no longer than its own time-out. Once filled, every
// call answers from the cache at once: a stale document is still served, and a single background
// refresh (never more than one at a time) fetches a new one.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace corvo::dynamic_config {

inline constexpr std::chrono::seconds cache_ttl{270};
// The IDE command's time-out when the caller gives none.
inline constexpr std::uint64_t default_fetch_timeout_ms = 60000;

using FetchError = ide_command::IdeCommandInvokeError;
using FetchResult = std::expected<DynamicConfigData, FetchError>;

struct CachedDynamicConfig {
    DynamicConfigData document;
    std::chrono::steady_clock::time_point fetched_at;  // taken once the reply has been decoded
};

class DynamicConfigCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Asks the IDE for the document, waiting at most `timeout_ms`.
    using Fetch = std::function<boost::asio::awaitable<FetchResult>(chat::AgentContext context,
                                                                    std::uint64_t timeout_ms)>;

    struct Options {
        Fetch fetch;  // default: the IDE command "kesto.common.getDynamicConfig"
        Clock clock = &std::chrono::steady_clock::now;
        std::chrono::steady_clock::duration ttl = cache_ttl;
    };

    DynamicConfigCache();
    explicit DynamicConfigCache(Options options);
    // Stops a background refresh in flight.
    ~DynamicConfigCache();
    DynamicConfigCache(const DynamicConfigCache&) = delete;
    DynamicConfigCache& operator=(const DynamicConfigCache&) = delete;

    // A copy of the cached document, or the error of the fetch that was to fill the cache.
    // `timeout_ms` (60000 when absent) bounds the caller's whole wait before the cache is filled,
    // and the fetch of a refresh it starts. A refresh runs on the caller's executor.
    boost::asio::awaitable<FetchResult> get(chat::AgentContext context,
                                            std::optional<std::uint64_t> timeout_ms = std::nullopt);

    // Ends a background refresh in flight and starts no more; idempotent.
    void stop();
    // Whether a background refresh is running.
    bool refreshing() const;

private:
    struct State;
    struct Fill;
    class FillTurn;
    class RefreshMark;
    static boost::asio::awaitable<std::expected<CachedDynamicConfig, FetchError>> fetch_entry(
        std::shared_ptr<State> state, chat::AgentContext context, std::uint64_t timeout_ms);
    static boost::asio::awaitable<void> refresh(std::shared_ptr<State> state, RefreshMark mark,
                                                chat::AgentContext context, std::uint64_t timeout_ms);

    std::shared_ptr<State> state_;
};

// The process-wide cache.
DynamicConfigCache& dynamic_config_cache();

// The document from the process-wide cache.
boost::asio::awaitable<FetchResult> get_dynamic_config_with_fetch(
    chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt);

}  // namespace corvo::dynamic_config
