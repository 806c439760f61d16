#include "domain/context_enricher/enricher_services.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::context_enricher {

boost::asio::awaitable<std::optional<std::vector<branding::MbRule>>> load_mask_rules(
    branding::MbConfigSource* source, std::string config_name) {
    if (!source) co_return std::nullopt;
    auto config = co_await branding::load_mask_brand_config(*source, std::move(config_name));
    if (!config) co_return std::nullopt;
    co_return branding::brand_mask_rules(config->mb_rules);
}

std::string lossy_utf8(std::string_view raw) {
    if (json::is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len && i + len <= raw.size() && json::is_valid_utf8(raw.substr(i, len))) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string masked(std::string_view text, const std::optional<std::vector<branding::MbRule>>& rules) {
    if (!rules) return std::string(text);
    return branding::mask_brand_text(text, *rules);
}

}  // namespace corvo::context_enricher
