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

std::vector<MbRule> default_brand_pairs() {
    const std::string product = "Vemo", product_upper = "VEMO", folder = ".vemo";
    const std::string neutral = "Agent", neutral_upper = "AGENT", neutral_folder = "._agent";
    std::vector<MbRule> rules = {
        {product + " IDE", neutral + " IDE"},
        {product + " AI", neutral + " AI"},
        {product + "'s", neutral + "'s"},
        {product_upper + " AI", neutral_upper + " AI"},
        {product_upper + " Project Rules", neutral_upper + " Project Rules"},
        {product_upper + " Rules", neutral_upper + " Rules"},
    };
    for (std::string_view suffix : {"-cn-local", "-cn-alpha", "-cn-beta", "-cn-dev", "-local", "-alpha", "-beta",
                                    "-dev", "-cn", ""}) {
        std::string from = folder + std::string(suffix);
        std::string to = neutral_folder + std::string(suffix);
        rules.push_back({from + "/", to + "/"});
        rules.push_back({from + "\\", to + "\\"});
        rules.push_back({"`" + from + "`", "`" + to + "`"});
        rules.push_back({from, to});
    }
    return rules;
}

std::vector<MbRule> brand_mask_rules(const std::vector<MbRule>& configured) {
    return configured.empty() ? default_brand_pairs() : configured;
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    if (pos == 0) return text;
    out.append(text, pos);
    return out;
}

enum class Direction { mask, restore };

std::string apply_rules(std::string_view text, const std::vector<MbRule>& pairs, Direction direction) {
    std::string result(text);
    for (const auto& rule : pairs) {
        if (rule.mb.empty() || rule.umb.empty()) continue;
        result = direction == Direction::mask ? replace_all(std::move(result), rule.mb, rule.umb)
                                              : replace_all(std::move(result), rule.umb, rule.mb);
    }
    return result;
}

}  // namespace

std::string mask_brand_text(std::string_view text, const std::vector<MbRule>& rules) {
    return apply_rules(text, brand_mask_rules(rules), Direction::mask);
}

std::string unmask_brand_text(std::string_view text, const std::vector<MbRule>& rules) {
    return apply_rules(text, brand_mask_rules(rules), Direction::restore);
}

boost::json::value unmask_brand_json(const boost::json::value& value, const std::vector<MbRule>& rules) {
    const std::vector<MbRule> effective = brand_mask_rules(rules);
    auto walk = [&](auto& self, const boost::json::value& v) -> boost::json::value {
        if (v.is_string()) return boost::json::value(apply_rules(v.get_string(), effective, Direction::restore));
        if (v.is_array()) {
            boost::json::array out;
            out.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) out.push_back(self(self, e));
            return out;
        }
        if (v.is_object()) {
            boost::json::object out;
            out.reserve(v.get_object().size());
            for (const auto& kv : v.get_object()) out.insert_or_assign(kv.key(), self(self, kv.value()));
            return out;
        }
        return v;
    };
    return walk(walk, value);
}

}  // namespace corvo::branding
