#include "domain/records/plan/agent_server_switches.hpp"

namespace corvo::plan {

http::HTTPClient with_dsl_header(const http::HTTPClient& settings, bool dsl) {
    http::HTTPClient client = settings;
    client.preset_headers.reset();
    if (dsl) {
        http::HeaderMap headers;
        headers.insert(std::string(dsl_header_name), "1");
        client.preset_headers = std::move(headers);
    }
    return client;
}

std::set<std::string> model_info_name_set(const std::optional<ModelInfoConfig>& config) {
    std::set<std::string> names;
    if (!config || !config->entries) return names;
    for (const auto& entry : *config->entries)
        if (!entry.disabled) names.insert(entry.name);
    return names;
}

}  // namespace corvo::plan
