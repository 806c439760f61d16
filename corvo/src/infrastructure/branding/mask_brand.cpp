#include "infrastructure/branding/mask_brand.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace corvo::branding {

boost::asio::awaitable<MbConfig> get_mask_brand_config(MbConfigSource& source) {
    auto config = co_await source.fetch_mb_config();
    if (!config) {
        CORVO_LOG_WARN("[Branding] get_mask_brand_config: get ide dynamic config failed: {}", config.error());
        co_return MbConfig{};
    }
    CORVO_LOG_DEBUG("[Branding] get_mask_brand_config: enable={}, config_name_list={}, mb_rules_count={}",
                    config->enable, config->config_name_list, config->mb_rules.size());
    co_return std::move(*config);
}

boost::asio::awaitable<std::optional<MbConfig>> load_mask_brand_config(MbConfigSource& source,
                                                                       std::string config_name) {
    MbConfig config = co_await get_mask_brand_config(source);
    const auto& names = config.config_name_list;
    if (config.enable && !names.empty() && std::find(names.begin(), names.end(), config_name) != names.end())
        co_return config;
    co_return std::nullopt;
}

std::string apply_mb_rules(std::string text, const std::vector<MbRule>& rules) {
    for (const auto& rule : rules) {
        if (rule.umb.empty() || rule.mb.empty()) continue;
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            std::size_t at = text.find(rule.umb, pos);
            if (at == std::string::npos) break;
            out.append(text, pos, at - pos);
            out += rule.mb;
            pos = at + rule.umb.size();
        }
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

}  // namespace corvo::branding
