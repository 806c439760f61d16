#include "domain/toolcall/tool_name.hpp"

#include <unordered_map>

namespace corvo::toolcall {

namespace {

constexpr std::array<std::string_view, tool_name_count> wire_names = {
    "view_file", "view_files", "delete_file", "write_to_file", "edit_file_rename", "edit_file_update",
    "edit_file_update_fc", "edit_file_fast_apply", "edit_file_search_replace", "apply_patch", "show_diff",
    "show_diff_fc", "view_folder", "search_by_keyword", "search_by_regex", "file_search", "search_codebase",
    "todo_write", "open_preview", "run_command", "check_command_status", "stop_command", "init_env",
    "send_to_command", "finish", "agent_finish", "special_get_diagnostics_after_finish", "web_search",
    "response_to_user", "no_need_execute", "run_mcp", "run_agent", "condense_shallow_memento", "manage_core_memory",
    "write_refactor_output", "open_project", "unknown", "write_to_product_document", "edit_product_document_update",
    "edit_product_document_update_fc", "edit_product_document_fast_apply", "deploy_to_remote",
    "supabase_get_project", "supabase_apply_migration", "supabase_get_tables", "get_llm_config",
    "get_preview_console_logs", "stripe_get_config", "ExitPlanMode", "WebFetch", "Glob", "LS", "Grep", "Read",
    "Edit", "MultiEdit", "GetDiagnostics", "Write", "CompactFake", "CheckCommandStatus", "WebSearch", "RunCommand",
    "OpenPreview", "SearchCodebase", "StopCommand", "TodoWrite", "DeleteFile", "Task", "ApplyPatch", "SearchReplace",
    "Complete", "Skill", "Knowledge", "AskUserQuestion", "browser_navigate", "browser_navigate_back",
    "browser_tabs", "browser_snapshot", "browser_take_screenshot", "browser_click", "browser_hover", "browser_type",
    "browser_select_option", "browser_press_key", "browser_get_attribute", "browser_scroll",
    "browser_console_messages", "browser_network_requests", "browser_lock", "browser_unlock", "browser_wait_for",
    "NotifyUser",
};

const std::unordered_map<std::string_view, ToolName>& by_text() {
    static const auto table = [] {
        std::unordered_map<std::string_view, ToolName> m;
        for (std::size_t i = 0; i < wire_names.size(); ++i) m.emplace(wire_names[i], static_cast<ToolName>(i));
        return m;
    }();
    return table;
}

}  // namespace

const std::array<ToolName, tool_name_count>& all_tool_names() {
    static const auto values = [] {
        std::array<ToolName, tool_name_count> a{};
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<ToolName>(i);
        return a;
    }();
    return values;
}

std::string_view tool_name_text(ToolName name) {
    auto i = static_cast<std::size_t>(name);
    return i < wire_names.size() ? wire_names[i] : wire_names[static_cast<std::size_t>(ToolName::unknown)];
}

ToolName parse_tool_name(std::string_view text) {
    const auto& table = by_text();
    auto it = table.find(text);
    return it == table.end() ? ToolName::unknown : it->second;
}

}  // namespace corvo::toolcall

namespace corvo::json {

Result<toolcall::ToolName> Codec<toolcall::ToolName>::decode(const bj::value& v, DecodeContext& ctx) {
    static const std::array<std::string_view, toolcall::tool_name_count> names = [] {
        std::array<std::string_view, toolcall::tool_name_count> a{};
        for (auto n : toolcall::all_tool_names()) a[static_cast<std::size_t>(n)] = toolcall::tool_name_text(n);
        return a;
    }();
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "enum ToolName"));
    std::string_view text = v.get_string();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<toolcall::ToolName>(i);
    return std::unexpected(ctx.error("unknown variant `" + std::string(text) + "`, expected " + one_of(names)));
}

}  // namespace corvo::json
