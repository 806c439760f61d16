/*
 * Keeps the tools in a vector that is searched linearly by name, which a small set of tools allows
 * without a second index.
 */
#include "framework/tool_box.hpp"

#include <algorithm>

namespace corvo::framework {

std::string ToolError::text() const {
    if (kind == Kind::call_failed) return message;
    return "tool " + tool_name + " not found";
}

void ToolBox::register_tool(std::shared_ptr<Tool> tool) {
    auto same = std::ranges::find_if(tools_, [&](const auto& t) { return t->name() == tool->name(); });
    // Replacing in place keeps the earlier tool's position and keeps names unique, so the first
    // match in get is the sole one.
    if (same != tools_.end())
        *same = std::move(tool);
    else
        tools_.push_back(std::move(tool));
}

bool ToolBox::contains(std::string_view name) const {
    return std::ranges::any_of(tools_, [&](const auto& t) { return t->name() == name; });
}

std::expected<std::shared_ptr<Tool>, ToolError> ToolBox::get(std::string_view name) const {
    auto it = std::ranges::find_if(tools_, [&](const auto& t) { return t->name() == name; });
    if (it != tools_.end()) return *it;
    return std::unexpected(ToolError{ToolError::Kind::tool_not_found, std::string(name), {}});
}

}  // namespace corvo::framework
