#include "domain/context_enricher/enricher_services.hpp"

namespace corvo::context_enricher {

boost::asio::awaitable<std::optional<std::vector<branding::MbRule>>> load_mask_rules(
    branding::MbConfigSource* source, std::string config_name) {
    if (!source) co_return std::nullopt;
    auto config = co_await branding::load_mask_brand_config(*source, std::move(config_name));
    if (!config) co_return std::nullopt;
    co_return branding::brand_mask_rules(config->mb_rules);
}

std::string masked(std::string_view text, const std::optional<std::vector<branding::MbRule>>& rules) {
    if (!rules) return std::string(text);
    return branding::mask_brand_text(text, *rules);
}

}  // namespace corvo::context_enricher
