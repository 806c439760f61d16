#include "domain/agent/mcp_server_relation.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/parse.hpp>

#include <optional>
#include <vector>

namespace corvo::agent {
namespace {

std::optional<std::vector<std::string>> tool_list(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, json::text_pool(text.size()));
    if (ec || !v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v.get_array()) {
        if (!item.is_string()) return std::nullopt;
        out.emplace_back(item.get_string());
    }
    return out;
}

}  // namespace

std::expected<McpRelationType, std::string> mcp_server_type_from_str(std::string_view text) {
    if (text == "whitelist") return McpRelationType::Whitelist;
    if (text == "blacklist") return McpRelationType::Blacklist;
    return std::unexpected(std::string("Matching variant not found"));
}

std::string_view mcp_server_type_as_str(McpRelationType type) { return mcp_relation_type_text(type); }

std::expected<MCPServer, std::string> mcp_server_from_relation(dal::model::McpServerAgentRelation row) {
    auto type = mcp_server_type_from_str(row.type);
    if (!type) return std::unexpected("Failed to parse MCPServerType '" + row.type + "': " + type.error());
    MCPServer out;
    out.name = std::move(row.mcp_server_id);
    out.type_ = *type;
    out.disabled_tools = tool_list(row.disabled_tools);
    return out;
}

}  // namespace corvo::agent
