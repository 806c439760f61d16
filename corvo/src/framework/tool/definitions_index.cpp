/*
 * Looks names up in one definitions map and turns lookup errors into nullopt.
 */
#include "framework/tool/definitions_index.hpp"

#include <variant>

namespace corvo::framework::tool {

std::optional<std::string> DefinitionsIndex::agent_tool_name(std::string_view called_name) const {
    const ToolDefinition* d = definitions_.find(called_name);
    if (!d) return std::nullopt;
    // Gives the name held in the tag, not the name called.
    if (const auto* a = std::get_if<tag::Agent>(&d->tag)) return a->name;
    return std::nullopt;
}

std::optional<std::string> DefinitionsIndex::resolve(std::string_view called_name) const {
    // With an empty map, a nonempty name resolves to itself.
    auto r = resolve_tool_name(definitions_, called_name);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace corvo::framework::tool
