#pragma once
// The run context's view of an agent's tools, answered from the agent's definitions map.

#include "framework/agent/context.hpp"
#include "framework/tool/tool_box.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvo::framework::tool {

class DefinitionsIndex final : public agent::ToolIndex {
public:
    explicit DefinitionsIndex(DefinitionsMap definitions) : definitions_(std::move(definitions)) {}

    std::optional<std::string> agent_tool_name(std::string_view called_name) const override;
    std::optional<std::string> resolve(std::string_view called_name) const override;

    const DefinitionsMap& definitions() const { return definitions_; }

private:
    DefinitionsMap definitions_;
};

}  // namespace corvo::framework::tool
