/*
 * Builds HTTP clients for tests that talk to a mock server at a given base URL over plain HTTP.
 * Both public builders go through one helper, which points the two base URLs at the mock, sets
 * short time-outs and attaches a transport over a shared client cache. One builder returns a
 * finished client for a user id; the other returns a callable that makes a new client for each
 * context handed to it.
 */
#include "agent_server_client.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/runtime.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace corvo::http_test {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<http::PlainClientCache> plain_cache() {
    return std::make_shared<http::PlainClientCache>(base::task_runtime().executor(),
                                                    [] { return std::optional<std::string>(); });
}

// A client of the mock at `base` for `context` over `paths`: short time-outs, one retry.
http::HTTPClient mock_client(const chat::AgentContext& context, http::LlmApiPaths paths, const std::string& base,
                             const std::shared_ptr<http::PlainClientCache>& cache) {
    paths.base_url = base;
    paths.dcdn_base_url = base;
    http::HTTPTimeoutConfig timeouts;
    timeouts.http_response_header_timeout = 10;
    timeouts.http_sse_stream_timeout = 10;
    timeouts.max_retry_count = 1;
    http::HTTPClient client(adapter::client_context_of(context), paths, http::fixed_http_settings(false, timeouts));
    client.transport = http::plain_transport(cache);
    return client;
}

}  // namespace

http::HTTPClient agent_client(std::string base, std::string user_id) {
    // Made on the first call and kept for the life of the process, so clients from separate calls
    // share it even when their bases differ.
    static auto cache = plain_cache();
    chat::AgentContext context;
    context.user_info.user_id = std::move(user_id);
    http::HTTPClient client = mock_client(context, {}, base, cache);
    client.pacing.retry_pause = 1ms;
    client.pacing.network_retry_step = 1ms;
    return client;
}

std::function<http::HTTPClient(const chat::AgentContext&)> gateway_clients(std::string base) {
    return gateway_clients(std::move(base), http::client_api_paths(http::llm_api_paths()));
}

std::function<http::HTTPClient(const chat::AgentContext&)> gateway_clients(std::string base, http::LlmApiPaths paths) {
    // The capture owns the base and paths, so the callable can outlive the arguments. The cache is
    // made once here, not per call, so clients from one callable share it, while another call of
    // the builder starts a new one.
    return [base = std::move(base), paths = std::move(paths), cache = plain_cache()](const chat::AgentContext& context) {
        return mock_client(context, paths, base, cache);
    };
}

}  // namespace corvo::http_test
