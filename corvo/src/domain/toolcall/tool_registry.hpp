#pragma once
// The process-wide, immutable map from wire name to tool, built once on first use. It holds the
// tools of the tool-call layer itself: `unknown`, `open_project`, `stop_command`, `run_command`
// (also under the key `RunCommand`) and `special_get_diagnostics_after_finish`, and the legacy
// tools; a tool whose work is not built yet answers every call with a failed result.

#include "domain/toolcall/base_tool.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::toolcall {

class ToolRegistry {
public:
    explicit ToolRegistry(std::vector<SharedTool> tools);
    SharedTool find(std::string_view wire_name) const;
    // The first tool of that name, in registry order.
    SharedTool find(ToolName name) const;
    // Every tool once, in registry order.
    const std::vector<SharedTool>& tools() const { return ordered_; }
    const SharedTool& unknown() const { return unknown_; }
    const SharedTool& diagnostics_after_finish() const { return diagnostics_; }
    std::vector<std::string> names() const;

private:
    std::unordered_map<std::string, SharedTool> tools_;
    std::vector<SharedTool> ordered_;
    SharedTool unknown_;
    SharedTool diagnostics_;
};

// The registry, or the system error of a built-in tool prompt that is missing or unreadable
// (logged once; the registry is then never built).
std::expected<std::shared_ptr<const ToolRegistry>, ToolcallError> tool_registry();

// The tools the registry is built from, each with its definition.
std::expected<std::vector<SharedTool>, ToolcallError> build_registry_tools();

}  // namespace corvo::toolcall
