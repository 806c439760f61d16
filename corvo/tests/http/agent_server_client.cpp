#include "agent_server_client.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/runtime.hpp"

#include <memory>
#include <optional>

namespace corvo::http_test {

using namespace std::chrono_literals;

http::HTTPClient agent_client(std::string base, std::string user_id) {
    static auto cache = std::make_shared<http::PlainClientCache>(base::task_runtime().executor(),
                                                                 [] { return std::optional<std::string>(); });
    http::LlmApiPaths paths;
    paths.base_url = base;
    paths.dcdn_base_url = base;
    http::HTTPTimeoutConfig timeouts;
    timeouts.http_response_header_timeout = 10;
    timeouts.http_sse_stream_timeout = 10;
    timeouts.max_retry_count = 1;
    chat::AgentContext context;
    context.user_info.user_id = std::move(user_id);
    http::HTTPClient client(adapter::client_context_of(context), paths, http::fixed_http_settings(false, timeouts));
    client.transport = http::plain_transport(cache);
    client.pacing.retry_pause = 1ms;
    client.pacing.network_retry_step = 1ms;
    return client;
}

}  // namespace corvo::http_test
