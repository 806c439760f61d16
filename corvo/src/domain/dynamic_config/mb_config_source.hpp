#pragma once
// The brand-masking section read from the IDE's dynamic configuration for one request.

#include "domain/records/chat/agent_context.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include <functional>

namespace corvo::dynamic_config {

class DynamicMbConfigSource final : public branding::MbConfigSource {
public:
    using Fetch = std::function<boost::asio::awaitable<FetchResult>(const chat::AgentContext&)>;

    // Without `fetch`, the process-wide cached configuration is asked.
    explicit DynamicMbConfigSource(chat::AgentContext context, Fetch fetch = {});

    boost::asio::awaitable<std::expected<MbConfig, std::string>> fetch_mb_config() override;

private:
    chat::AgentContext context_;
    Fetch fetch_;
};

}  // namespace corvo::dynamic_config
