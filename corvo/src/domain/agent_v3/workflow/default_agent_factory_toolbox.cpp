#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"
#include "domain/toolcall/tool_registry.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

namespace corvo::agent_v3::workflow {

namespace ft = framework::tool;
using toolcall::ToolName;

namespace {

// The tools a custom tool list may name, in the order they are tried.
constexpr std::array<ToolName, 23> custom_tool_order = {
    ToolName::search_codebase, ToolName::Glob,     ToolName::LS,          ToolName::Grep,
    ToolName::Read,            ToolName::delete_file, ToolName::Write,    ToolName::MultiEdit,
    ToolName::edit_file_update_fc, ToolName::Edit, ToolName::apply_patch, ToolName::run_command,
    ToolName::CheckCommandStatus, ToolName::stop_command, ToolName::WebSearch, ToolName::WebFetch,
    ToolName::todo_write,      ToolName::GetDiagnostics, ToolName::open_preview, ToolName::CompactFake,
    ToolName::Complete,        ToolName::ExitPlanMode, ToolName::write_to_product_document,
};

}  // namespace

std::expected<std::shared_ptr<ft::ToolBox>, std::string> custom_toolbox(const std::vector<std::string>& names,
                                                                        const ft::ToolBox& built,
                                                                        const CustomToolMaker& maker,
                                                                        const V2RunTaskConfig& run_config,
                                                                        const AgentEnvironment& env,
                                                                        const toolcall::ToolRegistry* registry) {
    std::vector<std::string> wanted = ordered_unique(names);
    auto take = [&](const std::string& name) {
        auto it = std::find(wanted.begin(), wanted.end(), name);
        if (it == wanted.end()) return false;
        wanted.erase(it);
        return true;
    };
    auto box = std::make_shared<ft::ToolBox>();
    auto add = [&](std::shared_ptr<ft::Tool> tool) { (void)adapter::add_tool(*box, std::move(tool)); };
    if (std::find(wanted.begin(), wanted.end(), "Task") != wanted.end())
        if (auto task = built.get("Task")) {
            add(*task);
            take("Task");
        }
    if (maker)
        for (ToolName code : custom_tool_order) {
            auto tool = maker(code, run_config);
            if (!tool || std::find(wanted.begin(), wanted.end(), tool->name) == wanted.end()) continue;
            auto created = tool->create();
            if (!created) return std::unexpected(std::move(created.error()));
            if (*created && take((*created)->name())) add(std::move(*created));
        }
    if (registry)
        for (const auto& tool : registry->tools()) {
            if (take(toolcall::tool_name_as_str(tool->definition().tool)))
                add(std::make_shared<adapter::V3ToolAdapter>(tool));
        }
    if (std::find(wanted.begin(), wanted.end(), "run_mcp") != wanted.end())
        if (auto mcp = built.get("run_mcp")) {
            add(*mcp);
            take("run_mcp");
        }
    if (!wanted.empty()) {
        std::string joined;
        for (const auto& name : wanted) joined += (joined.empty() ? "" : ",") + name;
        CORVO_LOG_ERROR("Custom tools not found, not_found_tools: {}", joined);
        env.report_event("kesto_corvo_custom_tool_not_found",
                         boost::json::object{{"model_name", env.model().model_name}, {"not_found_tools", joined}});
    }
    return box;
}

}  // namespace corvo::agent_v3::workflow
