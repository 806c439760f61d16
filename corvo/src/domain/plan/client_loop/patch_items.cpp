#include "domain/plan/client_loop/patch_items.hpp"

#include "domain/run_policy/policy_helpers.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"

#include <string>

namespace corvo::plan {

std::optional<std::vector<chat::MessagePlanItem>> split_patch_plan_item(const chat::AgentContext& context,
                                                                        const chat::MessagePlanItem& item) {
    const auto& call = item.tool_call_info;
    if (call.name != "apply_patch") return std::nullopt;
    auto sections = toolcall::split_apply_patch_call(context, call.id, call.params, call.result);
    if (!sections) return std::nullopt;
    const std::vector<std::string> folders = context.workspace_folders.value_or(std::vector<std::string>{});
    std::vector<chat::MessagePlanItem> out;
    out.reserve(sections->size());
    for (auto& section : *sections) {
        const std::string suffix = "-" + std::to_string(section.index);
        chat::MessagePlanItem part = item;
        part.id += suffix;
        part.tool_call_info.id += suffix;
        part.tool_call_info.name = std::string(toolcall::tool_name_as_str(section.tool));
        if (section.result) part.tool_call_info.result = std::move(*section.result);
        const auto paths = run_policy::extract_tool_file_paths(section.params, section.tool);
        part.tool_call_info.params = std::move(section.params);
        if (run_policy::filter_outside_workspace_files(paths, folders).empty()) {
            chat::MessageConfirmInfo confirmed;
            confirmed.confirm_status = "confirmed";
            confirmed.auto_confirm = true;
            part.confirm_info = std::move(confirmed);
        }
        out.push_back(std::move(part));
    }
    return out;
}

}  // namespace corvo::plan
