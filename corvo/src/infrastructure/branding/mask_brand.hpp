#pragma once
// Brand masking: the dynamic configuration's "mbConfig" section says per configuration name
// whether texts sent to models get product names replaced, and by which rules.

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::branding {

struct MbRule {
    std::string umb;  // text to be masked
    std::string mb;   // text that replaces it
    friend bool operator==(const MbRule&, const MbRule&) = default;
};
CORVO_JSON_RECORD(MbRule, (), (umb, mb))

struct MbConfig {
    bool enable = false;
    std::vector<std::string> config_name_list;
    std::vector<MbRule> mb_rules;
    friend bool operator==(const MbConfig&, const MbConfig&) = default;
};
CORVO_JSON_RECORD(MbConfig, (), (enable, config_name_list, mb_rules))
inline constexpr std::string_view mb_config_defaulted[] = {"enable", "config_name_list", "mb_rules"};
constexpr json::RecordOptions corvo_json_options(const MbConfig*) { return {.defaulted = mb_config_defaulted}; }

// Where the section comes from: the IDE's dynamic configuration, asked with its time-to-live
// cache. Fails with a printable reason when the IDE cannot be asked or its answer cannot be read.
class MbConfigSource {
public:
    virtual ~MbConfigSource() = default;
    virtual boost::asio::awaitable<std::expected<MbConfig, std::string>> fetch_mb_config() = 0;
};

// The section, or the default (masking off) when the configuration cannot be read (logged at warn).
boost::asio::awaitable<MbConfig> get_mask_brand_config(MbConfigSource& source);

// The section when masking is on and `config_name` is listed exactly; nothing otherwise.
boost::asio::awaitable<std::optional<MbConfig>> load_mask_brand_config(MbConfigSource& source,
                                                                       std::string config_name);

// Rule by rule in order, every occurrence of umb becomes mb; rules with an empty side are skipped.
std::string apply_mb_rules(std::string text, const std::vector<MbRule>& rules);

}  // namespace corvo::branding
