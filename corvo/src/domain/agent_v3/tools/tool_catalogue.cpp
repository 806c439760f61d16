#include "domain/agent_v3/tools/tool_catalogue.hpp"

#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/toolcall/tool_definition.hpp"

#include <array>

namespace corvo::agent_v3::tools {

namespace {

using Made = std::expected<std::shared_ptr<framework::tool::Tool>, std::string>;

template <class T>
const T* service(const ToolCreationInput& input) {
    return input.services ? input.services->try_get_global<T>() : nullptr;
}

std::expected<toolcall::ToolDefinition, std::string> definition_of(toolcall::ToolName code) {
    auto definition = toolcall::build_tool_definition(code);
    if (!definition) return std::unexpected(definition.error().display());
    return std::move(*definition);
}

Made make_write(const ToolCreationInput& input) {
    const auto* environment = service<WriteToolEnvironmentFactory>(input);
    if (!environment || !*environment) return std::unexpected("Write needs the file environment of its run");
    auto definition = definition_of(toolcall::ToolName::Write);
    if (!definition) return std::unexpected(definition.error());
    return framework::tool::make_tool<WriteTool>(definition->description, definition->parameters, *environment);
}

Made make_exit_plan_mode(const ToolCreationInput& input) {
    const auto* environment = service<PlanDocumentEnvironmentFactory>(input);
    const auto* plan_files = service<std::shared_ptr<plan::PlanFileRegistry>>(input);
    if (!environment || !*environment || !plan_files || !*plan_files)
        return std::unexpected("ExitPlanMode needs the plan document environment and the plan file registry");
    auto definition = definition_of(toolcall::ToolName::ExitPlanMode);
    if (!definition) return std::unexpected(definition.error());
    return framework::tool::make_tool<ExitPlanModeTool>(definition->description, definition->parameters, *environment,
                                                        **plan_files);
}

const std::array<ToolCatalogueItem, 2> catalogue = {{
    {write_tool_name, toolcall::ToolName::Write, make_write},
    {exit_plan_mode_tool_name, toolcall::ToolName::ExitPlanMode, make_exit_plan_mode},
}};

}  // namespace

std::span<const ToolCatalogueItem> v3_tool_catalogue() { return catalogue; }

const ToolCatalogueItem* find_v3_tool(toolcall::ToolName code) {
    for (const auto& item : catalogue)
        if (item.code == code) return &item;
    return nullptr;
}

}  // namespace corvo::agent_v3::tools
