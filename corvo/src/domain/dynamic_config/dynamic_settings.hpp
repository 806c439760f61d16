#pragma once
// Settings read out of the dynamic configuration: the HTTP client's (its time-outs and the
// remote DCDN gate) and the evaluation switch. A getter never fails: when the document cannot be
// had it logs and gives its fallback.

#include "domain/records/chat/agent_context.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::dynamic_config {

// The IDE-command time-out of every read of the HTTP time-outs.
inline constexpr std::uint64_t timeout_config_fetch_ms = 200;

// The HTTP client's settings over a cache (the process-wide one when none is given).
std::shared_ptr<http::HttpSettings> dynamic_http_settings(DynamicConfigCache* cache = nullptr);

// The context the IDE is asked through on behalf of an HTTP client.
chat::AgentContext context_of(const http::ClientContext& client);

// Whether evaluation mode is on: only an "evaluationConfig" whose "enabled" is true says so.
boost::asio::awaitable<bool> get_evaluation_config(chat::AgentContext context);
boost::asio::awaitable<bool> get_evaluation_config(DynamicConfigCache& cache, chat::AgentContext context);

}  // namespace corvo::dynamic_config
