#include "domain/agent/custom_agent_records.hpp"

namespace corvo::agent {

std::string_view mcp_relation_type_text(McpRelationType type) {
    return type == McpRelationType::Blacklist ? "blacklist" : "whitelist";
}

}  // namespace corvo::agent

namespace corvo::json {

Result<agent::McpRelationType> Codec<agent::McpRelationType>::decode(const bj::value& v, DecodeContext& ctx) {
    std::string_view name;
    const bj::value* unit = nullptr;
    if (v.is_string()) {
        name = v.get_string();
    } else if (v.is_object()) {
        const auto& o = v.get_object();
        if (o.size() != 1) return std::unexpected(invalid_value(ctx, v, "map with a single key"));
        name = o.begin()->key();
        unit = &o.begin()->value();
    } else {
        return std::unexpected(invalid_type(ctx, v, "string or map"));
    }
    agent::McpRelationType type;
    if (name == "Whitelist") type = agent::McpRelationType::Whitelist;
    else if (name == "Blacklist") type = agent::McpRelationType::Blacklist;
    else
        return std::unexpected(
            ctx.error("unknown variant `" + std::string(name) + "`, expected `Whitelist` or `Blacklist`"));
    if (unit && !unit->is_null()) return std::unexpected(invalid_type(ctx, *unit, "unit variant"));
    return type;
}

bj::value Codec<agent::McpRelationType>::encode(agent::McpRelationType type) {
    return bj::value(type == agent::McpRelationType::Blacklist ? "Blacklist" : "Whitelist");
}

}  // namespace corvo::json
