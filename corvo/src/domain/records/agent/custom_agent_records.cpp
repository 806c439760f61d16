#include "domain/records/agent/custom_agent_records.hpp"

namespace corvo::agent {

std::string_view mcp_relation_type_text(McpRelationType type) {
    return type == McpRelationType::Blacklist ? "blacklist" : "whitelist";
}

}  // namespace corvo::agent

namespace corvo::json {

Result<agent::McpRelationType> Codec<agent::McpRelationType>::decode(const bj::value& v, DecodeContext& ctx) {
    return detail::decode_enum_name<agent::McpRelationType>(v, ctx, EnumOptions{});
}

bj::value Codec<agent::McpRelationType>::encode(agent::McpRelationType type) {
    return bj::value(type == agent::McpRelationType::Blacklist ? "Blacklist" : "Whitelist");
}

}  // namespace corvo::json
