/*
 * Finds the v3 catalogue entry for a tool code and wraps it as a custom tool whose creation is
 * delayed until its create function is called.
 */
#include "domain/agent_v3/workflow/catalogue_tools.hpp"

#include "domain/agent_v3/tools/tool_catalogue.hpp"

namespace corvo::agent_v3::workflow {

using toolcall::ToolName;

// Codes without a v3 counterpart pass through unchanged, so a code that is already a catalogue
// code is accepted too.
ToolName catalogue_code_of(ToolName code) {
    switch (code) {
    case ToolName::search_codebase: return ToolName::SearchCodebase;
    case ToolName::apply_patch: return ToolName::ApplyPatch;
    case ToolName::run_command: return ToolName::RunCommand;
    case ToolName::stop_command: return ToolName::StopCommand;
    case ToolName::todo_write: return ToolName::TodoWrite;
    case ToolName::open_preview: return ToolName::OpenPreview;
    default: return code;
    }
}

CustomToolMaker catalogue_tool_maker(std::shared_ptr<const framework::TypeRegistry> services) {
    return [services = std::move(services)](ToolName code, const V2RunTaskConfig& run_config)
               -> std::optional<CustomTool> {
        const tools::ToolCatalogueItem* item = tools::find_v3_tool(catalogue_code_of(code));
        if (!item) return std::nullopt;
        CustomTool tool;
        tool.name = std::string(item->name);
        // Holds the run configuration by address but shares the services, so create must be called
        // while the caller's run configuration is still alive and in place.
        tool.create = [item, services, run_config = &run_config]() {
            tools::ToolCreationInput input;
            input.run_config = run_config;
            input.services = services;
            return item->create(input);
        };
        return tool;
    };
}

}  // namespace corvo::agent_v3::workflow
