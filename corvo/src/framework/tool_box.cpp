#include "framework/tool_box.hpp"

namespace corvo::framework {

std::string ToolError::text() const { return "tool " + tool_name + " not found"; }

bool ToolBox::contains(std::string_view) const { return false; }

std::expected<std::shared_ptr<Tool>, ToolError> ToolBox::get(std::string_view name) const {
    return std::unexpected(ToolError{ToolError::Kind::tool_not_found, std::string(name)});
}

}  // namespace corvo::framework
