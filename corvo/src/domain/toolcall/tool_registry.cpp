#include "domain/toolcall/tool_registry.hpp"

#include "domain/toolcall/tools/agent_finish.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/browser_use/browser_tools.hpp"
#include "domain/toolcall/tools/check_command_status.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/condense_shallow_memento.hpp"
#include "domain/toolcall/tools/config_tools.hpp"
#include "domain/toolcall/tools/delete_file.hpp"
#include "domain/toolcall/tools/edit_file_rename.hpp"
#include "domain/toolcall/tools/edit_file_update.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/file_search.hpp"
#include "domain/toolcall/tools/finish.hpp"
#include "domain/toolcall/tools/init_env.hpp"
#include "domain/toolcall/tools/integration_tools.hpp"
#include "domain/toolcall/tools/manage_core_memory.hpp"
#include "domain/toolcall/tools/open_preview.hpp"
#include "domain/toolcall/tools/run_mcp.hpp"
#include "domain/toolcall/tools/reply_tools.hpp"
#include "domain/toolcall/tools/run_agent.hpp"
#include "domain/toolcall/tools/run_command.hpp"
#include "domain/toolcall/tools/search_by_regex.hpp"
#include "domain/toolcall/tools/search_codebase.hpp"
#include "domain/toolcall/tools/send_to_command.hpp"
#include "domain/toolcall/tools/todo_write.hpp"
#include "domain/toolcall/tools/view_files.hpp"
#include "domain/toolcall/tools/view_folder.hpp"
#include "domain/toolcall/tools/web_search.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

#include <stdexcept>

namespace corvo::toolcall {

ToolRegistry::ToolRegistry(std::vector<SharedTool> tools) : ordered_(tools) {
    for (auto& t : tools) {
        std::string key = tool_name_as_str(t->definition().tool);
        if (t->definition().tool == ToolName::unknown) unknown_ = t;
        if (t->definition().tool == ToolName::special_get_diagnostics_after_finish) diagnostics_ = t;
        if (t->definition().tool == ToolName::run_command) tools_.insert_or_assign("RunCommand", t);
        tools_.insert_or_assign(std::move(key), std::move(t));
    }
    if (!unknown_ || !diagnostics_)
        throw std::logic_error("the tool registry lacks unknown or special_get_diagnostics_after_finish");
}

SharedTool ToolRegistry::find(std::string_view wire_name) const {
    auto it = tools_.find(std::string(wire_name));
    return it == tools_.end() ? nullptr : it->second;
}

SharedTool ToolRegistry::find(ToolName name) const {
    for (const auto& t : ordered_)
        if (t->definition().tool == name) return t;
    return nullptr;
}

std::vector<std::string> ToolRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : tools_) out.push_back(k);
    return out;
}

std::expected<std::vector<SharedTool>, ToolcallError> build_registry_tools() {
    std::vector<SharedTool> tools;
    auto add = [&tools]<class T>(std::in_place_type_t<T>, ToolName name) -> std::expected<void, ToolcallError> {
        auto d = build_tool_definition(name);
        if (!d) return std::unexpected(std::move(d.error()));
        tools.push_back(std::make_shared<T>(std::move(*d)));
        return {};
    };
    std::expected<void, ToolcallError> steps[] = {
        add(std::in_place_type<UnknownTool>, ToolName::unknown),
        add(std::in_place_type<BaseTool>, ToolName::open_project),
        add(std::in_place_type<StopCommandTool>, ToolName::stop_command),
        add(std::in_place_type<RunCommandTool>, ToolName::run_command),
        add(std::in_place_type<CheckCommandStatusTool>, ToolName::check_command_status),
        add(std::in_place_type<DeleteFileTool>, ToolName::delete_file),
        add(std::in_place_type<EditFileRenameTool>, ToolName::edit_file_rename),
        add(std::in_place_type<FileSearchTool>, ToolName::file_search),
        add(std::in_place_type<DiagnosticsAfterFinishTool>, ToolName::special_get_diagnostics_after_finish),
        add(std::in_place_type<EditFileUpdateFcTool>, ToolName::edit_file_update_fc),
        add(std::in_place_type<EditFileUpdateFcTool>, ToolName::edit_product_document_update_fc),
        add(std::in_place_type<EditFileFastApplyTool>, ToolName::edit_file_fast_apply),
        add(std::in_place_type<EditFileFastApplyTool>, ToolName::edit_product_document_fast_apply),
        add(std::in_place_type<ShowDiffTool>, ToolName::show_diff),
        add(std::in_place_type<ShowDiffFcTool>, ToolName::show_diff_fc),
        add(std::in_place_type<ApplyPatchTool>, ToolName::apply_patch),
        add(std::in_place_type<EditFileUpdateTool>, ToolName::edit_file_update),
        add(std::in_place_type<ViewFilesTool>, ToolName::view_files),
        add(std::in_place_type<ViewFolderTool>, ToolName::view_folder),
        add(std::in_place_type<SearchByRegexTool>, ToolName::search_by_regex),
        add(std::in_place_type<EditFileUpdateTool>, ToolName::edit_product_document_update),
        // The agent tools.
        add(std::in_place_type<TodoWriteTool>, ToolName::todo_write),
        add(std::in_place_type<FinishTool>, ToolName::finish),
        add(std::in_place_type<AgentFinishTool>, ToolName::agent_finish),
        add(std::in_place_type<RunAgentTool>, ToolName::run_agent),
        add(std::in_place_type<ResponseToUserTool>, ToolName::response_to_user),
        add(std::in_place_type<NoNeedExecuteTool>, ToolName::no_need_execute),
        add(std::in_place_type<CondenseShallowMementoTool>, ToolName::condense_shallow_memento),
        add(std::in_place_type<ManageCoreMemoryTool>, ToolName::manage_core_memory),
        // Offered by the agent kinds; their work is not built yet.
        add(std::in_place_type<SearchCodebaseTool>, ToolName::search_codebase),
        add(std::in_place_type<WebSearchTool>, ToolName::web_search),
        add(std::in_place_type<WebSearchTool>, ToolName::WebSearch),
        // The tools the IDE carries out.
        add(std::in_place_type<RunMcpTool>, ToolName::run_mcp),
        add(std::in_place_type<OpenPreviewTool>, ToolName::open_preview),
        add(std::in_place_type<GetPreviewConsoleLogsTool>, ToolName::get_preview_console_logs),
        add(std::in_place_type<SendToCommandTool>, ToolName::send_to_command),
        add(std::in_place_type<InitEnvTool>, ToolName::init_env),
        add(std::in_place_type<DeployToRemoteTool>, ToolName::deploy_to_remote),
        add(std::in_place_type<SupabaseGetProjectTool>, ToolName::supabase_get_project),
        add(std::in_place_type<SupabaseGetTablesTool>, ToolName::supabase_get_tables),
        add(std::in_place_type<SupabaseApplyMigrationTool>, ToolName::supabase_apply_migration),
        add(std::in_place_type<StripeGetConfigTool>, ToolName::stripe_get_config),
        add(std::in_place_type<GetLLMConfigTool>, ToolName::get_llm_config),
        add(std::in_place_type<BrowserTool>, ToolName::browser_navigate),
        add(std::in_place_type<BrowserTool>, ToolName::browser_navigate_back),
        add(std::in_place_type<BrowserTool>, ToolName::browser_tabs),
        add(std::in_place_type<BrowserTool>, ToolName::browser_snapshot),
        add(std::in_place_type<BrowserTool>, ToolName::browser_take_screenshot),
        add(std::in_place_type<BrowserTool>, ToolName::browser_click),
        add(std::in_place_type<BrowserTool>, ToolName::browser_hover),
        add(std::in_place_type<BrowserTool>, ToolName::browser_type),
        add(std::in_place_type<BrowserTool>, ToolName::browser_select_option),
        add(std::in_place_type<BrowserTool>, ToolName::browser_press_key),
        add(std::in_place_type<BrowserTool>, ToolName::browser_get_attribute),
        add(std::in_place_type<BrowserTool>, ToolName::browser_scroll),
        add(std::in_place_type<BrowserTool>, ToolName::browser_console_messages),
        add(std::in_place_type<BrowserTool>, ToolName::browser_network_requests),
        add(std::in_place_type<BrowserTool>, ToolName::browser_wait_for),
    };
    for (auto& s : steps)
        if (!s) return std::unexpected(std::move(s.error()));
    auto writers = make_stream_write_tools();
    if (!writers) return std::unexpected(std::move(writers.error()));
    for (auto& w : *writers) tools.push_back(std::move(w));
    return tools;
}

std::expected<std::shared_ptr<const ToolRegistry>, ToolcallError> tool_registry() {
    static const std::expected<std::shared_ptr<const ToolRegistry>, ToolcallError> registry =
        []() -> std::expected<std::shared_ptr<const ToolRegistry>, ToolcallError> {
        auto tools = build_registry_tools();
        if (!tools) return std::unexpected(std::move(tools.error()));
        return std::make_shared<const ToolRegistry>(std::move(*tools));
    }();
    return registry;
}

}  // namespace corvo::toolcall
