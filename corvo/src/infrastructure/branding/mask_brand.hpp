#pragma once
// Brand masking: the dynamic configuration's "mbConfig" section says per configuration name
// whether texts sent to models get product names replaced, and by which rules. Masking turns the
// product wording (`mb`) of each rule into its neutral wording (`umb`); restoring goes back.

#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::branding {

// The section's records are the dynamic configuration document's own.
using dynamic_config::MbConfig;
using dynamic_config::MbRule;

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

// The built-in rules used when a configuration has none (46, in order): the product name before
// " IDE", " AI", "'s", " Project Rules" and " Rules", then the per-user data folder names with each
// suffix, longer suffixes first, each with "/", a backslash, in backquotes and bare.
std::vector<MbRule> default_brand_pairs();

// The configured rules when there are any, else the built-in ones.
std::vector<MbRule> brand_mask_rules(const std::vector<MbRule>& configured);

// Rule by rule in order (the built-in rules when `rules` is empty), every occurrence of one side
// becomes the other, found left to right without overlap, each rule working on the result of the
// one before; a rule with an empty side is skipped. Masking turns mb into umb, restoring umb into mb.
std::string mask_brand_text(std::string_view text, const std::vector<MbRule>& rules);
std::string unmask_brand_text(std::string_view text, const std::vector<MbRule>& rules);

// Restores every string of the value at any depth; object keys, numbers, flags and null stay.
boost::json::value unmask_brand_json(const boost::json::value& value, const std::vector<MbRule>& rules);

}  // namespace corvo::branding
