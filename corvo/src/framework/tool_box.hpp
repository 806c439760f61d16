#pragma once
// The tool box of the agent framework: tools registered by name. No tool is registered yet, so
// every look-up fails with ToolNotFound.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::framework {

struct ToolError {
    enum class Kind { tool_not_found } kind = Kind::tool_not_found;
    std::string tool_name;

    std::string text() const;  // "tool <name> not found"
};

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string_view name() const = 0;
};

class ToolBox {
public:
    bool contains(std::string_view name) const;
    std::expected<std::shared_ptr<Tool>, ToolError> get(std::string_view name) const;
};

}  // namespace corvo::framework
