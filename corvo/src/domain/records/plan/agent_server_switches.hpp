#pragma once
// Small helpers of agent-server calls: the DSL request header and the names of enabled entries.

#include "infrastructure/http/client.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvo::plan {

inline constexpr std::string_view dsl_header_name = "x-ide-dsl";

// A client built from `settings` whose extra request headers are exactly {"x-ide-dsl": "1"} when
// `dsl` is set and none otherwise, whatever extra headers `settings` carries.
http::HTTPClient with_dsl_header(const http::HTTPClient& settings, bool dsl);

// One named entry of a configuration list; `value` belongs to the list's owner.
struct ModelInfoEntry {
    std::string name;
    std::string value;
    bool disabled = false;
};

struct ModelInfoConfig {
    std::optional<std::vector<ModelInfoEntry>> entries;
};

// The names of the entries not disabled; empty when the record or its list is absent.
std::set<std::string> model_info_name_set(const std::optional<ModelInfoConfig>& config);

}  // namespace corvo::plan
